// Exact message sequences against SIPp peers: busy, ringing, early media, CANCEL crossing 200,
// REFER with NOTIFY, refused malformed requests, registrars that rewrite the Contact or ask to
// come back later, and a presence subscription.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <thread>

#include "sipp_fixture.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

TEST_F(SippTest, BusyAnswerEndsTheCallWithTheReceived486) {
  const uint16_t port = startServer("uas_busy.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  const auto events = eventsOf(call);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().state, InviteState::Calling);
  EXPECT_EQ(events.front().source, EventSource::SentMessage);
  EXPECT_EQ(events.front().statusCode, static_cast<int>(SipMethod::Invite));
  EXPECT_EQ(events.back().state, InviteState::Disconnected);
  EXPECT_EQ(events.back().source, EventSource::ReceivedMessage);
  EXPECT_EQ(events.back().statusCode, 486);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  // Once the application has seen the end, the id reports an ended session.
  CallInfo info;
  EXPECT_TRUE(m_log.waitFor([&] { return getCallInfo(call, &info) == kErrSessionTerminated; }));
  EXPECT_EQ(errorText(kErrSessionTerminated), "INVITE session already terminated");
}

TEST_F(SippTest, RingingWithoutSdpThenAnswerReachesConfirmed) {
  // Read the call inside the callback, as the telephony layer does for its ringback decision.
  // Shared with the hook, which may still run after this test body (during TearDown).
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<CallEvent, CallInfo>> events;
  };
  auto record = std::make_shared<Seen>();
  m_log.setCallHook([record](int id, const CallEvent &event) {
    CallInfo info;
    const Status status = getCallInfo(id, &info);
    std::lock_guard lock(record->mutex);
    if (status == kSuccess) record->events.emplace_back(event, info);
  });
  std::mutex &mutex = record->mutex;
  std::vector<std::pair<CallEvent, CallInfo>> &seen = record->events;
  const uint16_t port = startServer("uas_ring_answer.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1].first.state, InviteState::Early);
    EXPECT_EQ(seen[1].first.statusCode, 180);
    EXPECT_FALSE(seen[1].first.hasBody);
    EXPECT_EQ(seen[1].second.role, CallRole::Caller);
    EXPECT_EQ(seen[1].second.mediaStatus, MediaStatus::None);
    EXPECT_EQ(seen[2].first.state, InviteState::Connecting);
    EXPECT_EQ(seen[3].first.state, InviteState::Confirmed);
  }
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.mediaStatus, MediaStatus::Active);
  EXPECT_EQ(info.remoteInfo, "<" + uriAt(port) + ">");
  EXPECT_EQ(info.localInfo, "\"Alice Example\" <sip:alice@127.0.0.1>");
  EXPECT_EQ(info.stateText, "CONFIRMED");
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  EXPECT_EQ(eventsOf(call).back().statusCode, static_cast<int>(SipMethod::Bye));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

TEST_F(SippTest, DestroyEndsAnEstablishedCallWithBye) {
  const uint16_t port = startServer("uas_ring_answer.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  ASSERT_EQ(destroy(), kSuccess);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

TEST_F(SippTest, UnregistrationWhenTheAccountIsDeleted) {
  const uint16_t port = startServer("uas_register.xml");
  AccountConfig config;
  config.id = "sip:carol@127.0.0.1";
  config.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  config.credentials.push_back({"*", "digest", "carol", 0, "unused"});
  int account = -1;
  ASSERT_EQ(addAccount(config, false, &account), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 200);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(account, &info), kSuccess);
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(info.online);
  ASSERT_EQ(deleteAccount(account), kSuccess);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_EQ(m_log.registrations().size(), 1u);  // nothing reported after the deletion
}

AccountConfig registeringAccount(uint16_t port, int expires = 300) {
  AccountConfig config;
  config.id = "sip:carol@127.0.0.1";
  config.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  config.regTimeout = expires;
  config.credentials.push_back({"*", "digest", "carol", 0, "wrong"});
  return config;
}

TEST_F(SippTest, RefusedCredentialsGiveOneOutcomeFromTwoRegisters) {
  const uint16_t port = startServer("uas_register_wrong_password.xml");
  int account = -1;
  ASSERT_EQ(addAccount(registeringAccount(port), false, &account), kSuccess);
  // The registrar fails the scenario when a third REGISTER comes within five seconds.
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  const auto registrations = m_log.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations.front().second.statusCode, 401);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(account, &info), kSuccess);
  EXPECT_EQ(info.status, 401);
  EXPECT_FALSE(info.online);
}

TEST_F(SippTest, OnlineFollowsTheOutcomeOfTheLastRefresh) {
  const uint16_t port = startServer("uas_register_refresh_refused.xml");
  int account = -1;
  ASSERT_EQ(addAccount(registeringAccount(port, 2), false, &account), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == 1; }));
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(account, &info), kSuccess);
  EXPECT_TRUE(info.online);
  // The refresh comes before the two granted seconds run out, and is refused.
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == 2; }));
  EXPECT_EQ(m_log.registrations().back().second.statusCode, 403);
  ASSERT_EQ(getAccountInfo(account, &info), kSuccess);
  EXPECT_EQ(info.status, 403);
  EXPECT_FALSE(info.online);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_EQ(m_log.registrations().size(), 2u);
}

TEST_F(SippTest, RefreshComesBeforeTheExpiryGrantedWhateverTheContactsForm) {
  // Grants: 4 s to a rewritten Contact (the only one), 3 s to ours among another device's
  // (3600 s), then the 300 s asked for. SIPp fails when a refresh comes too late.
  const uint16_t port = startServer("uas_register_rewritten_contact.xml");
  int account = -1;
  ASSERT_EQ(addAccount(registeringAccount(port), false, &account), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() >= 3; },
                            std::chrono::seconds(15)));
  // (When SIPp has ended, its closed connection makes us try again: later outcomes fail.)
  const auto events = m_log.registrations();
  std::vector<uint32_t> granted;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].second.statusCode, 200);
    granted.push_back(events[i].second.expires);
  }
  EXPECT_EQ(granted, (std::vector<uint32_t>{4, 3, 300}));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

TEST_F(SippTest, ServiceUnavailableIsTriedAgainAfterItsRetryAfter) {
  const uint16_t port = startServer("uas_register_retry_after.xml");
  int account = -1;
  ASSERT_EQ(addAccount(registeringAccount(port), false, &account), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == 1; }));
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 503);
  // (SIPp closes its connection once done: a failure and a new attempt may follow at once.)
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() >= 2; },
                            std::chrono::seconds(6)));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - refused).count();
  std::printf("registered %.2f s after the 503\n", waited);
  EXPECT_EQ(m_log.registrations()[1].second.statusCode, 200);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

// A registrar that grants a second and refuses each refresh with "503, Retry-After: 0": the
// successes in between do not start the back-off over, so the waits after the refusals grow
// (at least 1, 2, 4 s) where they would otherwise stay at a second for ever.
TEST_F(SippTest, RegistrarRefusingEachRefreshGetsGrowingWaits) {
  const uint16_t port = startServer("uas_register_flapping.xml");
  int account = -1;
  ASSERT_EQ(addAccount(registeringAccount(port, 1), false, &account), kSuccess);
  // When each outcome was seen: 200, 503, 200, 503, ... (four rounds).
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (size_t count = 1; count <= 8; ++count) {
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() >= count; },
                              std::chrono::seconds(15)))
        << m_sipp->output();
    seen.push_back(std::chrono::steady_clock::now());
  }
  const auto events = m_log.registrations();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(events[i].second.statusCode, i % 2 == 0 ? 200 : 503) << i;
  const double shortest[] = {1.0, 2.0, 4.0};
  for (size_t round = 0; round < 3; ++round) {
    const double waited =
        std::chrono::duration<double>(seen[2 * round + 2] - seen[2 * round + 1]).count();
    std::printf("registered %.2f s after refusal %zu\n", waited, round + 1);
    // (Less a little: the refusal may reach this thread late.)
    EXPECT_GE(waited, shortest[round] * 0.85) << round;
  }
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

TEST_F(SippTest, EarlyMediaThenBareRingingKeepsMediaActive) {
  const uint16_t port = startServer("uas_early_media.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] {
    int early = 0;
    for (const auto &event : eventsOf(call)) early += event.state == InviteState::Early;
    return early == 2;
  }));
  auto events = eventsOf(call);
  EXPECT_EQ(events[1].statusCode, 183);
  EXPECT_TRUE(events[1].hasBody);
  EXPECT_EQ(events[2].statusCode, 180);
  EXPECT_FALSE(events[2].hasBody);
  EXPECT_GE(m_log.mediaEvents(call), 1);
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.mediaStatus, MediaStatus::Active);
  // The peer hangs up with BYE.
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  events = eventsOf(call);
  EXPECT_EQ(events.back().source, EventSource::ReceivedMessage);
  EXPECT_EQ(events.back().statusCode, static_cast<int>(SipMethod::Bye));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

TEST_F(SippTest, CancelCrossingTheAnswerEndsWithAckAndBye) {
  const uint16_t port = startServer("uas_cancel_crossing.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Early));
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  EXPECT_EQ(eventsOf(call).back().statusCode, static_cast<int>(SipMethod::Cancel));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_EQ(hangupCall(call), kErrSessionTerminated);
}

TEST_F(SippTest, BlindTransferSendsReferAndFollowsTheNotifications) {
  const uint16_t port = startServer("uas_refer.xml");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  EXPECT_EQ(transfer(call, "not a uri"), kErrSipInvalidUri);
  ASSERT_EQ(transfer(call, "sip:target@example.invalid"), kSuccess);
  // The transferor ends the call once the peer reports success.
  ASSERT_TRUE(m_log.waitFor([&] {
    const auto transfers = m_log.transfers();
    return !transfers.empty() && transfers.back().final && transfers.back().statusCode == 200;
  }, std::chrono::seconds(15))) << m_sipp->output();
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected, std::chrono::seconds(15)));
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

// Each way a transfer ends after its REFER went out reaches the application once, as a final
// status: the peer's final NOTIFY, the REFER's refusal, or no NOTIFY within the (here shortened)
// wait. Progress NOTIFYs come before it.
TEST_F(SippTest, TransferOutcomesReachTheApplicationOnce) {
  // SIPp's NOTIFYs follow its 202 at once; 3 s leaves a loaded machine room for them.
  sipstack::destroy();
  ASSERT_EQ(startStack(m_log, &m_tcpPort, &m_udpPort, "sipstack-test/1.0", 3000), kSuccess);
  AccountConfig account;
  account.id = "\"Alice Example\" <sip:alice@127.0.0.1>";
  ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
  using Outcome = std::pair<int, bool>;  // status code, final
  const struct {
    const char *name;
    const char *scenario;
    std::vector<std::string> extra;
    std::vector<Outcome> expected;
  } cases[] = {
      {"target busy", "uas_refer_failed.xml", {"-key", "final", "486 Busy Here"}, {{100, false}, {486, true}}},
      {"REFER declined", "uas_refer_declined.xml", {}, {{603, true}}},
      {"no NOTIFY", "uas_refer_silent.xml", {}, {{408, true}}},
      {"transferred", "uas_refer.xml", {}, {{100, false}, {200, true}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_log.transfers().size();
    auto outcomes = [&] {
      std::vector<Outcome> out;
      const auto all = m_log.transfers();
      for (size_t i = before; i < all.size(); ++i) out.emplace_back(all[i].statusCode, all[i].final);
      return out;
    };
    const uint16_t port = startServer(c.scenario, c.extra);
    const size_t callsBefore = m_log.calls().size();
    int call = -1;
    ASSERT_EQ(makeCall(m_account, uriAt(port), &call), kSuccess);
    ASSERT_TRUE(m_log.waitFor([&] {
      const auto calls = m_log.calls();
      for (size_t i = callsBefore; i < calls.size(); ++i) {
        if (calls[i].callId == call && calls[i].event.state == InviteState::Confirmed) return true;
      }
      return false;
    }));
    ASSERT_EQ(transfer(call, "sip:target@example.invalid"), kSuccess);
    ASSERT_TRUE(m_log.waitFor([&] {
      const auto out = outcomes();
      return !out.empty() && out.back().second;
    }, std::chrono::seconds(15))) << m_sipp->output();
    // The call is still there: ending it (or bringing it back) is the application's choice.
    CallInfo info;
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_EQ(info.state, InviteState::Confirmed);
    ASSERT_EQ(hangupCall(call), kSuccess);
    EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcomes(), c.expected);
  }
}

TEST_F(SippTest, MalformedRequestsGetErrorRepliesAndNeverReachTheApplication) {
  startClient("uac_malformed.xml");
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_TRUE(m_log.incoming().empty());
  EXPECT_EQ(callCount(), 0);
}

TEST_F(SippTest, PresenceSubscriptionReportsOpenClosedAndNote) {
  const uint16_t port = startServer("uas_presence.xml");
  BuddyConfig buddy;
  buddy.uri = "sip:buddy@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  int id = -1;
  ASSERT_EQ(addBuddy(buddy, &id), kSuccess);
  EXPECT_EQ(id, 0);
  std::vector<std::string> texts;
  ASSERT_TRUE(m_log.waitFor(
      [&] {
        BuddyInfo info;
        if (getBuddyInfo(id, &info) == kSuccess &&
            (texts.empty() || texts.back() != info.statusText))
          texts.push_back(info.statusText);
        return !texts.empty() && texts.back() == "In a meeting & busy";
      },
      std::chrono::seconds(10)));
  // The state before the first NOTIFY ("?") is seen only when the look comes before it: the
  // server sends it right after accepting the subscription.
  if (texts.front() == "?") texts.erase(texts.begin());
  EXPECT_EQ(texts, (std::vector<std::string>{"Online", "Offline", "In a meeting & busy"}));
  ASSERT_EQ(deleteBuddy(id), kSuccess);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
  EXPECT_FALSE(isBuddyValid(id));
  EXPECT_EQ(deleteBuddy(id), kSuccess);
  EXPECT_EQ(deleteBuddy(256), kErrInvalidArgument);
}

TEST_F(SippTest, PresenceSubscriptionIsRefreshedBeforeItExpires) {
  const uint16_t port = startServer("uas_presence_refresh.xml");
  BuddyConfig buddy;
  buddy.uri = "sip:buddy@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  int id = -1;
  ASSERT_EQ(addBuddy(buddy, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] {
    BuddyInfo info;
    return getBuddyInfo(id, &info) == kSuccess && info.statusText == "Online";
  }));
  // The server granted two seconds; the refresh must come before they run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  BuddyInfo info;
  ASSERT_EQ(getBuddyInfo(id, &info), kSuccess);
  EXPECT_EQ(info.subStateName, "ACTIVE");
  ASSERT_EQ(deleteBuddy(id), kSuccess);
  EXPECT_EQ(finishSipp(), 0) << m_sipp->output();
}

}  // namespace
