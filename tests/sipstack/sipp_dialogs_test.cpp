// Calls that live through what a hosted PBX does to them, against SIPp peers: requests inside
// the dialog (UPDATE, unknown methods), Allow and Supported on our INVITEs and answers, session
// timers in either refresher role with their refusals and 422s, refused holds, and the end of a
// call whose media stops.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sipp_fixture.h"

using namespace sipstack;
using namespace sipstacktest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

bool endedByOurBye(const std::vector<CallEvent> &events) {
  return !events.empty() && events.back().state == InviteState::Disconnected &&
         events.back().source == EventSource::SentMessage &&
         events.back().statusCode == static_cast<int>(SipMethod::Bye);
}

bool endedByPeerBye(const std::vector<CallEvent> &events) {
  return !events.empty() && events.back().state == InviteState::Disconnected &&
         events.back().source == EventSource::ReceivedMessage &&
         events.back().statusCode == static_cast<int>(SipMethod::Bye);
}

// A call with a session timer, run by one SIPp scenario until one side ends it.
struct TimerCase {
  const char *name;
  const char *scenario;
  bool sippCalls;
  bool endedByUs;
  double minSeconds, maxSeconds;  // how long the call lasted once confirmed
  const char *logLine;            // our reason for ending it
  const char *alsoLogged = "";    // another line the call must have logged
};

class SippDialogTest : public SippTest {
 protected:
  // Waits for `callId` (any call when kInvalidId) to reach `state` in an event recorded after
  // the first `from` ones: call ids are reused from one case to the next.
  bool waitState(size_t from, int callId, InviteState state,
                 milliseconds timeout = std::chrono::seconds(15)) {
    return m_log.waitFor([&] {
      const auto calls = m_log.calls();
      for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].event.state == state && (callId == kInvalidId || calls[i].callId == callId))
          return true;
      }
      return false;
    }, timeout);
  }
  std::vector<CallEvent> eventsSince(size_t from, int callId) {
    std::vector<CallEvent> events;
    const auto calls = m_log.calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].callId == callId) events.push_back(calls[i].event);
    }
    return events;
  }
  // The call SIPp places, answered with the provisional codes and then 200.
  int answerIncoming(size_t incomingBefore, const std::vector<int> &codes) {
    EXPECT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() > incomingBefore; }))
        << m_sipp->output();
    if (m_log.incoming().size() <= incomingBefore) return -1;
    const int call = m_log.incoming()[incomingBefore].second;
    for (int code : codes) EXPECT_EQ(answerCall(call, code), kSuccess) << code;
    return call;
  }
  // A call with SIPp running `scenario`: SIPp places it (we answer with `answers`) or we call
  // SIPp. The call's id, -1 when it did not come.
  int startCall(const char *scenario, bool sippCalls, const std::vector<int> &answers) {
    if (sippCalls) {
      const size_t incomingBefore = m_log.incoming().size();
      startClient(scenario);
      return answerIncoming(incomingBefore, answers);
    }
    int call = -1;
    EXPECT_EQ(makeCall(m_account, uriAt(startServer(scenario)), &call), kSuccess);
    return call;
  }
  void restartWithMediaTimeout(unsigned ms,
                               unsigned sessionMinSeconds = StackConfig{}.sessionMinSeconds) {
    StackConfig settings;
    settings.userAgent = "sipstack-test/1.0";
    settings.mediaTimeoutMs = ms;
    settings.sessionMinSeconds = sessionMinSeconds;
    restartStack(settings);
  }
  // Runs each case with our minimum session interval at `minimumSeconds`.
  void runTimerCases(unsigned minimumSeconds, const std::vector<TimerCase> &cases) {
    restartWithMediaTimeout(0, minimumSeconds);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const size_t eventsBefore = m_log.calls().size();
      const int call = startCall(c.scenario, c.sippCalls, {200});
      ASSERT_GE(call, 0);
      ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
      const auto start = steady_clock::now();
      ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
      const double lasted = std::chrono::duration<double>(steady_clock::now() - start).count();
      std::cout << c.name << ": call lasted " << lasted << " s\n";
      EXPECT_GE(lasted, c.minSeconds);
      EXPECT_LE(lasted, c.maxSeconds);
      const auto events = eventsSince(eventsBefore, call);
      EXPECT_TRUE(c.endedByUs ? endedByOurBye(events) : endedByPeerBye(events));
      for (const char *line : {c.logLine, c.alsoLogged}) {
        if (*line) {
          EXPECT_TRUE(logged(line)) << line;
        }
      }
      EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
    }
  }
  bool logged(const std::string &text) {
    for (const auto &line : m_log.logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// UPDATE without SDP gets 200, UPDATE with an offer 200 with our answer (applied to the media),
// an unknown method 405 with Allow, in-dialog OPTIONS 200; whichever side placed the call.
// The scenarios also check Allow and Supported on our INVITE and on 180, 183 and 200.
TEST_F(SippDialogTest, RequestsInsideTheCallAreAnsweredInBothDirections) {
  const struct {
    const char *name;
    const char *scenario;
    bool sippCalls;
  } cases[] = {
      {"we call, SIPp sends UPDATE", "uas_update.xml", false},
      {"SIPp calls and sends UPDATE", "uac_update.xml", true},
  };
  // The SDP of each call as it ends (the id stays readable during its DISCONNECTED callback).
  struct Ended {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sdp;  // ours, the peer's
  };
  auto ended = std::make_shared<Ended>();
  m_log.setCallHook([ended](int id, const CallEvent &event) {
    CallInfo info;
    if (event.state != InviteState::Disconnected || getCallInfo(id, &info) != kSuccess) return;
    std::lock_guard lock(ended->mutex);
    ended->sdp.emplace_back(info.localSdp, info.remoteSdp);
  });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t eventsBefore = m_log.calls().size();
    const int call = startCall(c.scenario, c.sippCalls, {180, 183, 200});
    ASSERT_GE(call, 0);
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
    EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
    EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
    // The UPDATE's offer (PCMU, a new version) was answered and taken like a re-INVITE's.
    std::lock_guard lock(ended->mutex);
    ASSERT_FALSE(ended->sdp.empty());
    EXPECT_NE(ended->sdp.back().second.find("2353687638"), std::string::npos) << ended->sdp.back().second;
    EXPECT_NE(ended->sdp.back().first.find("RTP/AVP 0"), std::string::npos) << ended->sdp.back().first;
  }
}

// Session timers with Session-Expires of 4 s (our minimum shortened to 2 s): the side the
// refresher parameter names refreshes at half the interval, each refresh naming the interval
// and the refresher; a session nobody refreshed, or whose refresh timed out or got 408 or 481,
// ends with our BYE; other refusals are tried again until the session expires (RFC 4028,
// section 10), and a 422 at once with its Min-SE.
TEST_F(SippDialogTest, SessionTimersFollowTheRefresherRole) {
  runTimerCases(2, {
      // Two refreshes (1.5 s, 3 s) keep the session; it ends 4 - 4/3 s after the last.
      {"SIPp refreshes with UPDATE, then stops", "uac_timer_peer_refreshes.xml", true, true, 5.0, 8.0,
       "no session refresh within 4 s"},
      {"we refresh with UPDATE", "uac_timer_we_refresh.xml", true, false, 3.5, 8.0, ""},
      {"we refresh with re-INVITE", "uas_timer_we_reinvite.xml", false, false, 3.5, 8.0, ""},
      {"SIPp is the refresher and never refreshes", "uas_timer_peer_silent.xml", false, true, 2.3, 4.0,
       "no session refresh within 4 s"},
      {"our refresh is refused 481", "uac_timer_refresh_refused.xml", true, true, 1.5, 3.0,
       "session refresh failed (481)"},
      // Refreshed at 2 s, tried again at 2.33 and 2.5 s; the session expires at 2.67 s.
      {"our re-INVITE refresh is refused 500 each time", "uas_timer_reinvite_refused.xml", false, true, 2.4, 5.0,
       "no session refresh within 4 s", "session refresh refused (500), trying again"},
      {"our re-INVITE refresh gets 408", "uas_timer_reinvite_timeout.xml", false, true, 1.5, 3.0,
       "session refresh failed (408)"},
      {"our UPDATE refresh is refused 500 once", "uac_timer_refresh_retried.xml", true, false, 2.0, 8.0, "",
       "session refresh refused (500), trying again"},
      {"our UPDATE refresh gets 422 with Min-SE 6", "uac_timer_refresh_422.xml", true, false, 1.5, 8.0, ""},
      {"a caller without session timers whose proxy asked for 1 s", "uac_timer_small_without_support.xml", true,
       false, 0.5, 8.0, "", "raised to 2 s"},
  });
}

// With our minimum at 6 s: the refresher role stays with the side that was given it, the
// refresher ends the call only when its refresh fails (never while the refresh waits for its
// answer), and a 2xx granting less than our minimum is refreshed when the peer expects it.
TEST_F(SippDialogTest, SessionTimerRolesHoldThroughRefreshes) {
  runTimerCases(6, {
      // The re-INVITE at 3.5 s keeps SIPp the refresher; 6 - 2 s after it the session ends.
      {"SIPp refreshes with a re-INVITE, then stops", "uac_timer_peer_reinvites.xml", true, true,
       7.0, 10.0, "no session refresh within 6 s"},
      // Our refresh at 3 s answered at 5 s, SIPp's BYE at 6 s.
      {"our UPDATE refresh is answered late", "uac_timer_slow_refresh_answer.xml", true, false,
       5.5, 9.0, ""},
      {"our re-INVITE refresh is answered late", "uas_timer_slow_reinvite_answer.xml", false, false,
       5.5, 9.0, ""},
      // 2 s granted: the refresh comes at 1 s, naming 2 s; SIPp ends the call on it.
      {"the 2xx grants 2 s", "uas_timer_short_grant.xml", false, false, 0.5, 6.0, ""},
  });
}

// A hold the peer refuses (488) leaves the call as it was (RFC 3261, section 14.1): the
// application hears of the refusal, the media stay active, and our refresh re-INVITE offers
// what was last agreed (not sendonly) and names the interval, so the call lives on; whether
// the refresh comes due after the refusal or while the hold waits for its answer (it then goes
// once the hold is refused).
TEST_F(SippDialogTest, RefusedHoldLeavesTheCallAsAgreed) {
  restartWithMediaTimeout(0, 2);
  // Session-Expires 12 s: the refresh is due at 6 s and the session expires at 8 s; SIPp
  // refuses the hold 2 s after it came.
  const struct {
    const char *name;
    int holdAfterMs;
  } cases[] = {
      {"refused before the refresh is due", 500},
      {"refresh due while the hold waits", 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t eventsBefore = m_log.calls().size();
    const size_t refusalsBefore = m_log.offerRefusals().size();
    int call = -1;
    ASSERT_EQ(makeCall(m_account, uriAt(startServer("uas_timer_refresh_after_refused_hold.xml", {"-key", "se", "12"})),
                       &call),
              kSuccess);
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
    std::this_thread::sleep_for(milliseconds(c.holdAfterMs));
    ASSERT_EQ(setHold(call), kSuccess);
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.offerRefusals().size() > refusalsBefore; })) << m_sipp->output();
    EXPECT_EQ(m_log.offerRefusals().back(), std::make_pair(call, 488));
    CallInfo info;
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_EQ(info.mediaStatus, MediaStatus::Active);
    EXPECT_EQ(info.localSdp.find("sendonly"), std::string::npos) << info.localSdp;
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
    EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
    EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
    EXPECT_TRUE(logged("hold refused (488 Not Acceptable Here)"));
  }
}

// The peer refreshes; our hold's re-INVITE names the interval with the peer as the refresher,
// and the peer's 2xx has no Session-Expires: the session has no timer any more (RFC 4028,
// section 7.2), so we do not end the call when the old interval runs out.
TEST_F(SippDialogTest, AnswerWithoutSessionExpiresTurnsTheTimerOff) {
  restartWithMediaTimeout(0, 2);
  const size_t eventsBefore = m_log.calls().size();
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(startServer("uas_timer_answer_without_se.xml")), &call), kSuccess);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
  ASSERT_EQ(setHold(call), kSuccess);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_FALSE(logged("no session refresh"));
}

// A 422 to our INVITE is asked again, in a new session, with the Min-SE it names (RFC 4028,
// section 7.3); the call comes up with that interval and us as the refresher.
TEST_F(SippDialogTest, InviteRefused422IsAskedAgainWithItsMinSe) {
  restartWithMediaTimeout(0, 2);
  const size_t eventsBefore = m_log.calls().size();
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(startServer("uas_invite_422.xml", {"-m", "2"})), &call), kSuccess);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  std::vector<std::string> invites;
  for (const auto &text : m_log.sentMessages()) {
    if (text.rfind("INVITE sip:", 0) == 0) invites.push_back(text);
  }
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[0].find("Session-Expires:"), std::string::npos) << invites[0];
  EXPECT_NE(invites[1].find("Session-Expires: 8;refresher=uac\r\n"), std::string::npos) << invites[1];
  EXPECT_NE(invites[1].find("Min-SE: 8\r\n"), std::string::npos) << invites[1];
  EXPECT_TRUE(logged("422 to our INVITE, asking again for a session of 8 s"));
}

// A re-INVITE of ours refused with a final failure (488, 500, 422 and then 488) leaves no offer
// open: the peer's next offer, an UPDATE with SDP, is answered 200 and taken (not 491), each
// time. The refused holds reach the application; the refused resume of a call that the first
// refusal left active changes nothing it needs to hear of.
TEST_F(SippDialogTest, RefusedReinviteLeavesNoOfferOpen) {
  const size_t eventsBefore = m_log.calls().size();
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(startServer("uas_reinvite_refused_then_update.xml")), &call),
            kSuccess);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
  const struct {
    const char *name;
    std::function<Status()> reinvite;
  } rounds[] = {
      {"hold refused 488", [&] { return setHold(call); }},
      {"resume refused 500", [&] { return reinvite(call, kCallUnhold); }},
      {"hold refused 422, then 488", [&] { return setHold(call); }},
  };
  for (const auto &r : rounds) {
    SCOPED_TRACE(r.name);
    const int before = m_log.mediaEvents(call);
    ASSERT_EQ(r.reinvite(), kSuccess);
    // The UPDATE's offer was answered and taken.
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) > before; })) << m_sipp->output();
  }
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_EQ(m_log.offerRefusals(), (std::vector<std::pair<int, int>>{{call, 488}, {call, 488}}));
}

// Our hold crossed by the peer's re-INVITE (RFC 3261, section 14.1): the peer's gets 491 while
// ours waits; ours, answered 491 and then 500 with Retry-After, goes again after each pause
// and is in force once answered; nothing counts as refused.
TEST_F(SippDialogTest, HoldCrossedByThePeersReinviteGoesAgain) {
  const size_t eventsBefore = m_log.calls().size();
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(startServer("uas_reinvite_glare.xml")), &call), kSuccess);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
  ASSERT_EQ(setHold(call), kSuccess);
  EXPECT_TRUE(m_log.waitFor([&] {
    CallInfo info;
    return getCallInfo(call, &info) == kSuccess && info.mediaStatus == MediaStatus::LocalHold;
  })) << m_sipp->output();
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_TRUE(m_log.offerRefusals().empty());
}

// A Session-Expires below our minimum is refused 422 with our Min-SE, before any call exists.
TEST_F(SippDialogTest, SessionIntervalBelowOurMinimumIsRefused) {
  StackConfig settings;
  settings.userAgent = "sipstack-test/1.0";
  settings.sessionMinSeconds = 2;
  restartStack(settings);
  startClient("uac_timer_too_small.xml");
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_TRUE(m_log.incoming().empty());
  EXPECT_EQ(callCount(), 0);
}

// With the media time-out shortened to 1 s: a peer that answers and then sends nothing (no
// RTP, no BYE) is hung up with BYE and the reason logged, also after it refused our hold (the
// audio stayed active); a peer whose RTP keeps coming and a held call are not.
TEST_F(SippDialogTest, CallWithoutMediaEndsAfterTheTimeout) {
  restartWithMediaTimeout(1000);
  const struct {
    const char *name;
    const char *scenario;
    std::vector<std::string> sippArgs;
    bool hold;
    bool ends;
  } cases[] = {
      {"peer vanishes", "uas_answer_vanish.xml", {}, false, true},
      {"peer echoes our RTP", "uas_answer_vanish.xml", {"-rtp_echo"}, false, false},
      {"call on hold", "uas_answer_vanish.xml", {}, true, false},
      {"peer refuses our hold and vanishes", "uas_hold_refused.xml", {}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t eventsBefore = m_log.calls().size();
    const size_t linesBefore = m_log.logLines().size();
    int call = -1;
    ASSERT_EQ(makeCall(m_account, uriAt(startServer(c.scenario, c.sippArgs)), &call), kSuccess);
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
    const auto start = steady_clock::now();
    if (c.hold) {
      // The hold's answer: taken (a media change) or refused.
      const int before = m_log.mediaEvents(call);
      const size_t refusalsBefore = m_log.offerRefusals().size();
      ASSERT_EQ(setHold(call), kSuccess);
      ASSERT_TRUE(m_log.waitFor([&] {
        return m_log.mediaEvents(call) > before || m_log.offerRefusals().size() > refusalsBefore;
      }));
    }
    if (c.ends) {
      ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected));
      const double lasted = std::chrono::duration<double>(steady_clock::now() - start).count();
      std::cout << c.name << ": ended after " << lasted << " s\n";
      EXPECT_GE(lasted, 0.9);
      EXPECT_LE(lasted, 5.0);
      EXPECT_TRUE(endedByOurBye(eventsSince(eventsBefore, call)));
      const auto lines = m_log.logLines();
      bool said = false;
      for (size_t i = linesBefore; i < lines.size(); ++i)
        said = said || lines[i].find("no RTP for 1 s while the audio is active") != std::string::npos;
      EXPECT_TRUE(said);
    } else {
      std::this_thread::sleep_for(milliseconds(3500));
      CallInfo info;
      ASSERT_EQ(getCallInfo(call, &info), kSuccess);
      EXPECT_EQ(info.state, InviteState::Confirmed);
      ASSERT_EQ(hangupCall(call), kSuccess);
      ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected));
    }
    EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  }
}

// With the media time-out shortened to 1 s, a peer holds the call (SIPp echoes our RTP only
// while it is active) in each of the ways peers do, for 2.5 s: the call shows RemoteHold, our
// answer sends it nothing, the time-out does not end it, and the peer's resume makes it Active.
TEST_F(SippDialogTest, EveryFormOfThePeersHoldOutlastsTheMediaTimeout) {
  restartWithMediaTimeout(1000);
  const struct {
    const char *name;
    const char *address, *port, *attribute;
    const char *answerHas;  // in our answer to the hold
  } cases[] = {
      {"0.0.0.0 without direction", "0.0.0.0", "7078", "a=ptime:20", "a=recvonly"},
      {"0.0.0.0 with sendonly", "0.0.0.0", "7078", "a=sendonly", "a=recvonly"},
      {"0.0.0.0 with inactive", "0.0.0.0", "7078", "a=inactive", "a=inactive"},
      {"port 0", "127.0.0.1", "0", "a=ptime:20", "m=audio 0 "},
      {"inactive", "127.0.0.1", "7078", "a=inactive", "a=inactive"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t eventsBefore = m_log.calls().size();
    const size_t incomingBefore = m_log.incoming().size();
    startClient("uac_peer_hold.xml", {"-rtp_echo", "-key", "hold_ip", c.address, "-key", "hold_port",
                                      c.port, "-key", "hold_attr", c.attribute});
    const int call = answerIncoming(incomingBefore, {200});
    ASSERT_GE(call, 0);
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
    const auto mediaIs = [call](MediaStatus status) {
      CallInfo info;
      return getCallInfo(call, &info) == kSuccess && info.mediaStatus == status;
    };
    // The peer's hold (each media change is a callback, which wakes the wait).
    EXPECT_TRUE(m_log.waitFor([&] { return mediaIs(MediaStatus::RemoteHold); })) << m_sipp->output();
    CallInfo info;
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_NE(info.localSdp.find(c.answerHas), std::string::npos) << info.localSdp;
    // Held 2.5 s, then resumed: the call is still up and active again.
    EXPECT_TRUE(m_log.waitFor([&] { return mediaIs(MediaStatus::Active); }, std::chrono::seconds(10)))
        << m_sipp->output();
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_EQ(info.state, InviteState::Confirmed);
    ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected)) << m_sipp->output();
    EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
    EXPECT_FALSE(logged("no RTP for 1 s"));
    EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  }
}

// Linphone with AVPF, ICE and rtcp-mux on calls us (no fallback to RTP/AVP): the 200 answers in
// RTP/AVPF with a=rtcp-mux and without feedback or ICE attributes; its re-offers in RTP/AVP and
// RTP/AVPF again are answered in their profile and one in RTP/SAVP gets 488 while the call goes
// on. SIPp checks each answer.
TEST_F(SippDialogTest, AnAvpfOfferIsAnsweredInItsProfileAndSoAreItsReoffers) {
  const size_t eventsBefore = m_log.calls().size();
  const size_t incomingBefore = m_log.incoming().size();
  startClient("uac_offer_profiles.xml", {"-rtp_echo"});
  const int call = answerIncoming(incomingBefore, {200});
  ASSERT_GE(call, 0);
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Confirmed)) << m_sipp->output();
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_NE(info.localSdp.find(" RTP/AVPF "), std::string::npos) << info.localSdp;
  ASSERT_TRUE(waitState(eventsBefore, call, InviteState::Disconnected, std::chrono::seconds(20)))
      << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsSince(eventsBefore, call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

// Behind NAT (a registrar whose Via shows 192.0.2.10:40000) every Contact of the account's
// dialogs carries that public address, not only the INVITE's: the 200 to the peer's UPDATE
// (which makes it the peer's remote target), the REFER of a transfer, our own refresh UPDATE,
// our hold's re-INVITE and a presence SUBSCRIBE. SIPp checks each; the call information shows
// the same Contact.
TEST_F(SippDialogTest, BehindNatEveryContactOfTheAccountsDialogsIsThePublicOne) {
  StackConfig settings;
  settings.userAgent = "sipstack-test/1.0";
  settings.sessionMinSeconds = 2;
  settings.mediaTimeoutMs = 0;
  restartStack(settings);
  uint16_t registrarPort = 0;
  bool listening = false;
  auto registrar = startSippServer("uas_register_nat.xml", m_dir.path(), &registrarPort, &listening);
  ASSERT_TRUE(listening) << registrar->output();
  AccountConfig config;
  config.id = "sip:carol@127.0.0.1";
  config.regUri = "sip:127.0.0.1:" + std::to_string(registrarPort) + ";transport=tcp";
  config.regTimeout = 300;
  int carol = -1;
  ASSERT_EQ(addAccount(config, true, &carol), kSuccess);  // the default: buddies subscribe with it
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); })) << registrar->output();
  ASSERT_EQ(m_log.registrations().front().second.statusCode, 200) << registrar->output();

  int call = -1;
  ASSERT_EQ(makeCall(carol, uriAt(startServer("uas_nat_contact.xml")), &call), kSuccess);
  ASSERT_TRUE(waitState(0, call, InviteState::Confirmed)) << m_sipp->output();
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_NE(info.localContact.find("sip:carol@192.0.2.10:40000"), std::string::npos) << info.localContact;
  // Our answer to SIPp's 200, then to its UPDATE: the transfer goes out after that.
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) >= 2; })) << m_sipp->output();
  ASSERT_EQ(transfer(call, "sip:target@example.invalid"), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] {
    const auto transfers = m_log.transfers();
    return !transfers.empty() && transfers.back().final;
  })) << m_sipp->output();
  EXPECT_EQ(m_log.transfers().back().statusCode, 200);
  // Our hold once we answered SIPp's second UPDATE (after our refresh): SIPp ends the call
  // once the hold came.
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) >= 3; })) << m_sipp->output();
  ASSERT_EQ(setHold(call), kSuccess);
  ASSERT_TRUE(waitState(0, call, InviteState::Disconnected)) << m_sipp->output();
  EXPECT_TRUE(endedByPeerBye(eventsOf(call)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();

  const uint16_t presencePort = startServer("uas_presence_nat.xml");
  BuddyConfig buddy;
  buddy.uri = "sip:buddy@127.0.0.1:" + std::to_string(presencePort) + ";transport=tcp";
  int buddyId = -1;
  ASSERT_EQ(addBuddy(buddy, &buddyId), kSuccess);
  EXPECT_TRUE(m_log.waitFor([&] {
    BuddyInfo info;
    return getBuddyInfo(buddyId, &info) == kSuccess && info.status == BuddyStatus::Online;
  })) << m_sipp->output();
  ASSERT_EQ(deleteBuddy(buddyId), kSuccess);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  ASSERT_EQ(deleteAccount(carol), kSuccess);
  EXPECT_EQ(registrar->waitExit(std::chrono::seconds(10)), 0) << registrar->output();
}

}  // namespace
