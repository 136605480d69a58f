// How our re-INVITEs end against a scripted peer on a plain TCP socket: a 2xx moving the remote
// target (the ACK follows it), a 500 with Retry-After in its various forms, answers we cannot
// use (a new offer, else BYE, and the application hears of it), a peer that only ever says 100
// (CANCEL after a bounded wait; the call goes on, or ends when its session expired), and a
// resume pressed while a hold waits to go again behind the peer's offer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "raw_sip_peer.h"
#include "sipstack/sip_stack.h"
#include "stack_fixture.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Now in the milliseconds libre's timers count: whole ones of the wall clock. A timer of N ms ends
// once this count has gone up by N, which on any other clock, or unrounded, may be up to 1 ms less.
int64_t timerMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sdp(const std::string &media, const std::string &attributes = "a=rtpmap:0 PCMU/8000\r\n",
                int version = 3) {
  return "v=0\r\no=- 2 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media + "\r\n" + attributes;
}
const std::string kAnswer = sdp("m=audio 40002 RTP/AVP 0");
const std::string kHoldAnswer = sdp("m=audio 40002 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\na=recvonly\r\n");

std::string requestLine(const SipText &message) { return message.text.substr(0, message.text.find("\r\n")); }
bool offersHold(const SipText &invite) { return invite.body().find("a=sendonly") != std::string::npos; }

class ReinviteAnswersTest : public AliceStackTest {
 protected:
  // The stack again with `settings`, its log recorded.
  void restart(StackConfig settings) {
    destroy();
    ASSERT_EQ(startStack(m_log, settings, &m_tcpPort, &m_udpPort, true), kSuccess);
    AccountConfig account;
    account.id = "sip:alice@127.0.0.1";
    ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
  }
  std::string address(const RawSipSocket &peer) const { return "127.0.0.1:" + std::to_string(peer.port()); }

  // A response to `request` inside the dialog (the peer's tag added to a To without one), with
  // `headers` (complete lines) and `body` as SDP.
  static std::string response(const SipText &request, const std::string &statusLine,
                              const std::string &headers, const std::string &body = {}) {
    std::string to = request.header("To");
    if (to.find(";tag=") == std::string::npos) to += ";tag=peer";
    return statusLine + "\r\nVia: " + request.header("Via") + "\r\nFrom: " + request.header("From") +
           "\r\nTo: " + to + "\r\nCall-ID: " + request.header("Call-ID") +
           "\r\nCSeq: " + request.header("CSeq") + "\r\n" + headers +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string contactOf(const RawSipSocket &peer) const {
    return "Contact: <sip:bob@" + address(peer) + ";transport=tcp>\r\n";
  }
  // A request of the peer's in the call's dialog (`invite` is our INVITE), sent over `peer`.
  bool sendPeerRequest(RawSipSocket &peer, const std::string &method, int cseq, const std::string &body,
                       const std::string &branch) {
    std::string target = m_invite.header("Contact");
    target = target.substr(target.find('<') + 1, target.find('>') - target.find('<') - 1);
    return peer.send(method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/TCP " + address(peer) +
                     ";branch=" + branch + "\r\nFrom: " + m_invite.header("To") +
                     ";tag=peer\r\nTo: " + m_invite.header("From") +
                     "\r\nCall-ID: " + m_invite.header("Call-ID") + "\r\nCSeq: " + std::to_string(cseq) +
                     " " + (method == "ACK" ? std::string("ACK") : method) + "\r\nMax-Forwards: 70\r\n" +
                     contactOf(peer) + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Places a call to `peer`, answers it (`headers` in the 200) and takes the ACK.
  int establish(RawSipSocket &peer, const std::string &headers = {}) {
    int id = -1;
    m_firstRefusal = m_log.offerRefusals().size();
    EXPECT_EQ(makeCall(m_account, "sip:bob@" + address(peer) + ";transport=tcp", &id), kSuccess);
    EXPECT_TRUE(peer.accept(seconds(10)));
    m_invite = peer.receive();
    EXPECT_EQ(m_invite.method(), "INVITE") << m_invite.text;
    EXPECT_TRUE(peer.send(response(m_invite, "SIP/2.0 200 OK", contactOf(peer) + headers,
                                   sdp("m=audio 40002 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n", 2))));
    EXPECT_EQ(peer.receive().method(), "ACK");
    EXPECT_TRUE(m_log.waitCallState(id, InviteState::Confirmed));
    return id;
  }
  MediaStatus mediaStatus(int id) {
    CallInfo info;
    EXPECT_EQ(getCallInfo(id, &info), kSuccess);
    return info.mediaStatus;
  }
  std::vector<std::pair<int, int>> refusals() {
    const auto all = m_log.offerRefusals();
    return {all.begin() + static_cast<long>(std::min(m_firstRefusal, all.size())), all.end()};
  }
  bool waitLog(const std::string &text) {
    return m_log.waitFor([&] {
      for (const std::string &line : m_log.logLines())
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // The next request on `peer`, past copies of a 2xx sent again until our ACK came.
  static SipText nextRequest(RawSipSocket &peer) {
    SipText message = peer.receive();
    while (!message.text.empty() && !message.isRequest()) message = peer.receive();
    return message;
  }
  // Puts call `id` on hold; the re-INVITE that offers it, taken from `peer`, in *hold.
  void holdOffered(int id, RawSipSocket &peer, SipText *hold) {
    ASSERT_EQ(setHold(id), kSuccess);
    *hold = peer.receive();
    ASSERT_EQ(hold->method(), "INVITE") << hold->text;
  }
  // Answers `offer` 200 with `answer` and takes the ACK.
  void answerOffer(RawSipSocket &peer, const SipText &offer, const std::string &answer) {
    ASSERT_TRUE(peer.send(response(offer, "SIP/2.0 200 OK", contactOf(peer), answer)));
    const SipText ack = peer.receive();
    ASSERT_EQ(ack.method(), "ACK") << ack.text;
  }
  // A hold of call `id` that offers hold and is taken: the call is held locally.
  void holdTaken(int id, RawSipSocket &peer) {
    SipText hold;
    ASSERT_NO_FATAL_FAILURE(holdOffered(id, peer, &hold));
    EXPECT_TRUE(offersHold(hold));
    ASSERT_NO_FATAL_FAILURE(answerOffer(peer, hold, kHoldAnswer));
    ASSERT_TRUE(m_log.waitFor([&] { return mediaStatus(id) == MediaStatus::LocalHold; }));
  }
  // Expects `bye` to be the BYE ending call `id`, and answers it.
  void byeTaken(int id, RawSipSocket &peer, const SipText &bye) {
    ASSERT_EQ(bye.method(), "BYE") << bye.text;
    ASSERT_TRUE(peer.send(response(bye, "SIP/2.0 200 OK", "")));
    ASSERT_TRUE(m_log.waitCallState(id, InviteState::Disconnected));
  }
  // Hangs up and expects the BYE as the next request on `peer`.
  void hangupExpectingBye(int id, RawSipSocket &peer) {
    ASSERT_EQ(hangupCall(id), kSuccess);
    byeTaken(id, peer, nextRequest(peer));
  }

  SipText m_invite;
  size_t m_firstRefusal = 0;
};

// The 2xx to our hold moves the remote target (a B2BUA moving the leg): the ACK goes to the new
// target, as the BYE after it does; the old one hears neither.
TEST_F(ReinviteAnswersTest, AckOfTheAnswerGoesToTheTargetItNames) {
  auto peer = RawSipSocket::listen();
  auto moved = RawSipSocket::listen();
  ASSERT_TRUE(peer && moved);
  const int id = establish(*peer);
  SipText hold;
  ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
  ASSERT_TRUE(
      peer->send(response(hold, "SIP/2.0 200 OK",
                          "Contact: <sip:moved@" + address(*moved) + ";transport=tcp>\r\n", kHoldAnswer)));
  ASSERT_TRUE(moved->accept(seconds(10))) << "the ACK went to the old target";
  const SipText ack = moved->receive();
  ASSERT_EQ(ack.method(), "ACK") << ack.text;
  EXPECT_EQ(requestLine(ack).rfind("ACK sip:moved@" + address(*moved), 0), 0u) << requestLine(ack);
  EXPECT_EQ(ack.header("CSeq"), hold.header("CSeq").substr(0, hold.header("CSeq").find(' ')) + " ACK");
  ASSERT_TRUE(m_log.waitFor([&] { return mediaStatus(id) == MediaStatus::LocalHold; }));
  ASSERT_EQ(hangupCall(id), kSuccess);
  const SipText bye = moved->receive();
  ASSERT_EQ(bye.method(), "BYE") << bye.text;
  EXPECT_EQ(requestLine(bye).rfind("BYE sip:moved@", 0), 0u);
  ASSERT_TRUE(moved->send(response(bye, "SIP/2.0 200 OK", "")));
  EXPECT_TRUE(peer->receive(milliseconds(300)).text.empty()) << "the old target heard more";
}

// A 500 with Retry-After: our hold goes again no earlier than the seconds it names, whatever
// comment or parameters follow them.
TEST_F(ReinviteAnswersTest, RetryAfterIsWaitedWithCommentsAndParameters) {
  const struct {
    const char *name;
    const char *value;
  } cases[] = {
      {"plain", "1"},
      {"comment", "1 (busy)"},
      {"parameter", "1;duration=3600"},
      {"comment and parameter", "1 (I'm in a meeting) ;duration=60"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = RawSipSocket::listen();
    ASSERT_TRUE(peer);
    const int id = establish(*peer);
    SipText hold;
    ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
    const int64_t refusedAt = timerMs();
    ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 500 Server Internal Error",
                                    std::string("Retry-After: ") + c.value + "\r\n")));
    ASSERT_EQ(peer->receive().method(), "ACK");
    const SipText again = peer->receive();
    const int64_t waited = timerMs() - refusedAt;
    ASSERT_EQ(again.method(), "INVITE") << again.text;
    EXPECT_TRUE(offersHold(again));
    EXPECT_GE(waited, 1000) << "tried again too soon";
    ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, again, kHoldAnswer));
    ASSERT_TRUE(m_log.waitFor([&] { return mediaStatus(id) == MediaStatus::LocalHold; }));
    EXPECT_TRUE(refusals().empty());
    hangupExpectingBye(id, *peer);
  }
}

// A 2xx to our hold whose answer we cannot use: acknowledged, the call stays as agreed (media
// active, not held, the media watch on), the application hears that the hold did not take, and
// the call is offered again as agreed; should that answer be unusable too, the call ends.
TEST_F(ReinviteAnswersTest, UnusableAnswerIsFollowedByANewOfferOrBye) {
  const struct {
    const char *name;
    std::string answer;
    bool secondUnusable;
  } cases[] = {
      {"codec not offered", sdp("m=audio 40002 RTP/AVP 3", "a=rtpmap:3 GSM/8000\r\na=recvonly\r\n"), false},
      {"stream refused with port 0", sdp("m=audio 0 RTP/AVP 0"), false},
      {"codec not offered, again in the new answer",
       sdp("m=audio 40002 RTP/AVP 3", "a=rtpmap:3 GSM/8000\r\na=recvonly\r\n"), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = RawSipSocket::listen();
    ASSERT_TRUE(peer);
    const int id = establish(*peer);
    ASSERT_EQ(mediaStatus(id), MediaStatus::Active);
    SipText hold;
    ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
    ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, hold, c.answer));
    const SipText offer = peer->receive();
    ASSERT_EQ(offer.method(), "INVITE") << "no new offer after the unusable answer: " << offer.text;
    EXPECT_FALSE(offersHold(offer)) << offer.body();
    EXPECT_NE(offer.body().find("m=audio"), std::string::npos);
    ASSERT_TRUE(m_log.waitFor([&] { return !refusals().empty(); }));
    EXPECT_EQ(refusals().front(), std::make_pair(id, 488));
    EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
    if (c.secondUnusable) {
      ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, offer, c.answer));
      ASSERT_NO_FATAL_FAILURE(byeTaken(id, *peer, peer->receive()));
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, offer, kAnswer));
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(id) >= 2; }));
    EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
    // The hold still works afterwards.
    ASSERT_NO_FATAL_FAILURE(holdTaken(id, *peer));
    hangupExpectingBye(id, *peer);
  }
}

// A media time-out still watches a call whose hold answer was unusable: the stream stays as
// agreed (active), so a peer that sends no RTP is found out.
TEST_F(ReinviteAnswersTest, MediaWatchGoesOnAfterAnUnusableAnswer) {
  StackConfig settings;
  settings.mediaTimeoutMs = 3000;
  restart(settings);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  const int id = establish(*peer);
  SipText hold;
  ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
  ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, hold, sdp("m=audio 0 RTP/AVP 0")));
  const SipText offer = peer->receive();
  ASSERT_EQ(offer.method(), "INVITE") << offer.text;
  ASSERT_NO_FATAL_FAILURE(answerOffer(*peer, offer, kAnswer));
  // No RTP from the peer at all: the media watch ends the call.
  ASSERT_NO_FATAL_FAILURE(byeTaken(id, *peer, peer->receive(seconds(10))));
  ASSERT_TRUE(waitLog("no RTP for"));
}

// Our hold answered 100 and nothing more: after the bounded wait it is cancelled and counts as
// refused (408); the call goes on as agreed, the peer's own offer is answered (not 491), and
// the next hold goes out.
TEST_F(ReinviteAnswersTest, ReinviteAnsweredOnlyWithTryingIsCancelled) {
  StackConfig settings;
  settings.reinviteAnswerTimeoutMs = 1000;
  restart(settings);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  const int id = establish(*peer);
  SipText hold;
  ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
  ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 100 Trying", "")));
  const SipText cancel = peer->receive();
  ASSERT_EQ(cancel.method(), "CANCEL") << "the hold was never given up: " << cancel.text;
  EXPECT_EQ(cancel.header("Via"), hold.header("Via"));
  ASSERT_TRUE(peer->send(response(cancel, "SIP/2.0 200 OK", "")));
  ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 487 Request Terminated", "")));
  EXPECT_EQ(peer->receive().method(), "ACK");
  ASSERT_TRUE(m_log.waitFor([&] { return !refusals().empty(); }));
  EXPECT_EQ(refusals().front(), std::make_pair(id, 408));
  EXPECT_EQ(mediaStatus(id), MediaStatus::Active);

  // The peer's offer is taken now.
  ASSERT_TRUE(sendPeerRequest(*peer, "INVITE", 1,
                              sdp("m=audio 40004 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n", 4), "z9hG4bKpeer1"));
  const SipText taken = peer->receive();
  ASSERT_EQ(taken.statusCode(), 200) << taken.text;
  ASSERT_TRUE(sendPeerRequest(*peer, "ACK", 1, "", "z9hG4bKpeer1ack"));

  ASSERT_NO_FATAL_FAILURE(holdTaken(id, *peer));
  hangupExpectingBye(id, *peer);
}

// The CANCEL of our given-up hold crosses the peer's 200: the 200 is acknowledged, and as the
// peer now believes the hold, the call is offered again as agreed (not held).
TEST_F(ReinviteAnswersTest, AnswerAfterTheCancelIsFollowedByTheAgreedOffer) {
  StackConfig settings;
  settings.reinviteAnswerTimeoutMs = 1000;
  restart(settings);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  const int id = establish(*peer);
  SipText hold;
  ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
  ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 100 Trying", "")));
  const SipText cancel = peer->receive();
  ASSERT_EQ(cancel.method(), "CANCEL") << cancel.text;
  ASSERT_TRUE(m_log.waitFor([&] { return !refusals().empty(); }));
  ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 200 OK", contactOf(*peer), kHoldAnswer)));
  ASSERT_TRUE(peer->send(response(cancel, "SIP/2.0 200 OK", "")));
  const SipText ack = nextRequest(*peer);
  ASSERT_EQ(ack.method(), "ACK") << ack.text;
  const SipText offer = nextRequest(*peer);
  ASSERT_EQ(offer.method(), "INVITE") << offer.text;
  EXPECT_FALSE(offersHold(offer)) << offer.body();
  ASSERT_TRUE(peer->send(response(offer, "SIP/2.0 200 OK", contactOf(*peer), kAnswer)));
  EXPECT_EQ(nextRequest(*peer).method(), "ACK");
  EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
  hangupExpectingBye(id, *peer);
}

// The peer's re-INVITE without SDP gets our offer in the 200; its ACK answers with SDP we cannot
// use: the call stays as agreed and is offered again in a re-INVITE of ours.
TEST_F(ReinviteAnswersTest, UnusableAnswerInTheAckIsFollowedByANewOffer) {
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  const int id = establish(*peer);
  ASSERT_TRUE(sendPeerRequest(*peer, "INVITE", 1, "", "z9hG4bKask1"));
  const SipText ours = peer->receive();
  ASSERT_EQ(ours.statusCode(), 200) << ours.text;
  ASSERT_NE(ours.body().find("m=audio"), std::string::npos);
  ASSERT_TRUE(sendPeerRequest(*peer, "ACK", 1, sdp("m=audio 40002 RTP/AVP 3", "a=rtpmap:3 GSM/8000\r\n", 4),
                              "z9hG4bKask1ack"));
  const SipText offer = nextRequest(*peer);
  ASSERT_EQ(offer.method(), "INVITE") << offer.text;
  EXPECT_FALSE(offersHold(offer)) << offer.body();
  EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
  ASSERT_TRUE(peer->send(response(offer, "SIP/2.0 200 OK", contactOf(*peer), kAnswer)));
  EXPECT_EQ(nextRequest(*peer).method(), "ACK");
  EXPECT_TRUE(refusals().empty()) << "no hold or resume of ours was refused";
  hangupExpectingBye(id, *peer);
}

// A session refresh of ours (re-INVITE: the peer allows no UPDATE) answered only with 100: once
// given up, a session past its expiry ends with BYE.
TEST_F(ReinviteAnswersTest, RefreshAnsweredOnlyWithTryingEndsAnExpiredSession) {
  StackConfig settings;
  settings.sessionMinSeconds = 2;
  settings.reinviteAnswerTimeoutMs = 2000;
  restart(settings);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  // We refresh every 2 s; the session expires 2.7 s after the last refresh.
  const int id = establish(*peer, "Session-Expires: 4;refresher=uac\r\n");
  const SipText refresh = peer->receive(seconds(5));
  ASSERT_EQ(refresh.method(), "INVITE") << refresh.text;
  EXPECT_EQ(refresh.header("Session-Expires"), "4;refresher=uac");
  ASSERT_TRUE(peer->send(response(refresh, "SIP/2.0 100 Trying", "")));
  const SipText cancel = peer->receive();
  ASSERT_EQ(cancel.method(), "CANCEL") << cancel.text;
  ASSERT_TRUE(peer->send(response(cancel, "SIP/2.0 200 OK", "")));
  ASSERT_NO_FATAL_FAILURE(byeTaken(id, *peer, nextRequest(*peer)));
}

// Our session refresh by UPDATE refused 500 with "Retry-After: 1 (busy)": the next try waits
// that second (not half of what is left before the expiry, 0.67 s here), and its 200 keeps the
// call.
TEST_F(ReinviteAnswersTest, RefreshUpdateRefusedWithRetryAfterWaitsThatLong) {
  StackConfig settings;
  settings.sessionMinSeconds = 2;
  restart(settings);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  // We refresh at 4 s; the session expires 5.3 s after the last refresh.
  const int id = establish(*peer, "Session-Expires: 8;refresher=uac\r\nAllow: INVITE, ACK, BYE, UPDATE\r\n");
  const SipText refresh = peer->receive(seconds(8));
  ASSERT_EQ(refresh.method(), "UPDATE") << refresh.text;
  const int64_t refusedAt = timerMs();
  ASSERT_TRUE(
      peer->send(response(refresh, "SIP/2.0 500 Server Internal Error", "Retry-After: 1 (busy)\r\n")));
  const SipText again = peer->receive(seconds(5));
  const int64_t waited = timerMs() - refusedAt;
  ASSERT_EQ(again.method(), "UPDATE") << again.text;
  EXPECT_GE(waited, 1000) << "tried again too soon";
  ASSERT_TRUE(peer->send(
      response(again, "SIP/2.0 200 OK", contactOf(*peer) + "Session-Expires: 8;refresher=uac\r\n")));
  EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
  hangupExpectingBye(id, *peer);
}

// Our hold crossed by the peer's (491) waits to go again; the user resumes meanwhile, and the
// peer's re-INVITE without SDP takes the turn. The resume, pressed last, is what stands: no
// hold goes out after the peer's offer is settled.
TEST_F(ReinviteAnswersTest, ResumeQueuedAcrossGlareAndAPeerOfferWins) {
  restart(StackConfig{});
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  const int id = establish(*peer);
  SipText hold;
  ASSERT_NO_FATAL_FAILURE(holdOffered(id, *peer, &hold));
  ASSERT_TRUE(peer->send(response(hold, "SIP/2.0 491 Request Pending", "")));
  EXPECT_EQ(peer->receive().method(), "ACK");
  ASSERT_EQ(reinvite(id, kCallUnhold), kSuccess);

  ASSERT_TRUE(sendPeerRequest(*peer, "INVITE", 1, "", "z9hG4bKpeerask"));
  const SipText ours = peer->receive();
  ASSERT_EQ(ours.statusCode(), 200) << ours.text;
  EXPECT_FALSE(offersHold(ours)) << ours.body();
  // Our retry comes due while our offer in that 2xx waits for the ACK.
  ASSERT_TRUE(waitLog("waits behind the peer's offer"));
  const int mediaBefore = m_log.mediaEvents(id);
  ASSERT_TRUE(sendPeerRequest(*peer, "ACK", 1, kAnswer, "z9hG4bKpeeraskack"));
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(id) > mediaBefore; }));
  EXPECT_EQ(mediaStatus(id), MediaStatus::Active);
  hangupExpectingBye(id, *peer);
  EXPECT_TRUE(refusals().empty());
}

}  // namespace
