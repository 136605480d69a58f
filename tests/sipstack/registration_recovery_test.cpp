// Registration through a registrar's bad moments, in real time with the stack's own schedules:
// kamailio (TCP, digest, record-route) restarted at several ages of the binding, closing each
// connection after its 200, and closing connections that have been idle.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <thread>

#include "peer_process.h"
#include "raw_sip_peer.h"
#include "registrar_helpers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kPassword = "s3cret-Pw";

class RegistrationRecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_kamailio) m_kamailio->stop();
  }

  // kamailio as the registrar on `port` (a free one when 0) with the configuration's `defines`.
  uint16_t startRegistrar(uint16_t port = 0, const std::vector<std::string> &defines = {}) {
    m_kamailio = startKamailioRegistrar(m_dir.path(), kPassword, &port, defines);
    EXPECT_TRUE(m_kamailio) << kamailioOutput(m_dir.path());
    return port;
  }

  int registerAliceOverTcp(uint16_t port) {
    AccountConfig alice;
    alice.id = "sip:alice@127.0.0.1";
    alice.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
    alice.credentials.push_back({"*", "digest", "alice", 0, kPassword});
    int id = -1;
    EXPECT_EQ(addAccount(alice, true, &id), kSuccess);
    return id;
  }

  // Over `span`, the share of 50 ms samples in which `bound` held.
  static double shareOfTime(Clock::duration span, const std::function<bool()> &bound) {
    const auto end = Clock::now() + span;
    int samples = 0, held = 0;
    while (Clock::now() < end) {
      ++samples;
      held += bound();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return samples ? static_cast<double>(held) / samples : 0;
  }

  testsupport::TempDir m_dir;
  std::unique_ptr<PeerProcess> m_kamailio;
};

bool online(int id) {
  AccountInfo info;
  return getAccountInfo(id, &info) == kSuccess && info.online;
}

struct RestartCase {
  const char *name;
  int bindingAgeS;
};

const RestartCase kRestartCases[] = {
    {"the binding 5 s old", 5},
    {"the binding 20 s old", 20},
    {"the binding 70 s old", 70},
};

// kamailio restarted (its location table empty, our connection closed) at any age of the
// binding: registered again within 10 s of its being up, and a call through it reaches us.
TEST_F(RegistrationRecoveryTest, RegistrarRestartedAtAnyAgeOfTheBindingHasUsBackWithinTenSeconds) {
  const auto run = [this](const RestartCase &c) {
    EventLog log;
    const QuietStackEnd stackEnd;
    ASSERT_EQ(startStack(log, StackConfig{}, nullptr, nullptr), kSuccess);
    const uint16_t port = startRegistrar();
    const int id = registerAliceOverTcp(port);
    ASSERT_TRUE(log.waitFor([&] { return log.registrations().size() == 1; }));
    ASSERT_EQ(log.registrations().back().second.statusCode, 200) << kamailioOutput(m_dir.path());
    const auto bound = Clock::now();
    // The connection to the registrar has the kernel's keep-alive.
    const auto sockets = testsupport::runCommand(
        {"ss", "-tnoH", "state", "established", "dport", "=", ":" + std::to_string(port)});
    EXPECT_NE(sockets.out.find("keepalive"), std::string::npos) << sockets.out;

    std::this_thread::sleep_until(bound + std::chrono::seconds(c.bindingAgeS));
    m_kamailio->stop();
    m_kamailio.reset();
    const size_t before = log.registrations().size();
    startRegistrar(port);
    const auto up = Clock::now();
    const bool back = log.waitFor(
        [&] {
          const auto codes = outcomeCodes(log);
          return codes.size() > before && codes.back() == 200;
        },
        std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - up).count();
    std::printf("%s: registered again %.1f s after kamailio was up\n", c.name, seconds);
    ASSERT_TRUE(back) << ::testing::PrintToString(outcomeCodes(log));
    EXPECT_LE(seconds, 10.0);
    EXPECT_TRUE(online(id));

    // A call for alice through the restarted registrar reaches us.
    auto caller = RawSipSocket::open(RawSipSocket::Kind::Udp, port);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller->send(
        carolsInvite(*caller, port, std::string("restart-") + std::to_string(c.bindingAgeS))));
    ASSERT_TRUE(log.waitFor([&] { return !log.incoming().empty(); }))
        << kamailioOutput(m_dir.path());
    EXPECT_EQ(log.incoming().front().first, id);
    ASSERT_EQ(hangupCall(log.incoming().front().second, 486), kSuccess);
    EXPECT_EQ(finalResponse(*caller).statusCode(), 486);
  };
  for (const RestartCase &c : kRestartCases) {
    SCOPED_TRACE(c.name);
    run(c);
    if (m_kamailio) m_kamailio->stop();
  }
}

// kamailio closing each TCP connection right after its 200 (as a load balancer may): registered
// again at once, then 1, 2, 4, 8 s later, each with one REGISTER answering the nonce of the first
// registration's challenge (still good to kamailio); every outcome a success, the status
// registered throughout.
TEST_F(RegistrationRecoveryTest,
       RegistrarClosingAfterEach200GetsBoundedRegistersAndTheStatusStaysTrue) {
  EventLog log;
  const QuietStackEnd stackEnd;
  ASSERT_EQ(startStack(log, StackConfig{}, nullptr, nullptr, true), kSuccess);
  const uint16_t port = startRegistrar(0, {"CLOSE_AFTER_BINDING"});
  const int id = registerAliceOverTcp(port);
  ASSERT_TRUE(log.waitFor([&] { return !log.registrations().empty(); }));
  const double registered = shareOfTime(std::chrono::seconds(30), [&] { return online(id); });
  const size_t registers = sentRequests(log, "REGISTER");
  const std::vector<int> codes = outcomeCodes(log);
  std::printf("%zu REGISTERs in 30 s, outcomes %s, registered %.0f %% of the time\n", registers,
              ::testing::PrintToString(codes).c_str(), registered * 100);
  EXPECT_LE(registers, 12u);
  size_t withoutCredentials = 0;
  for (const std::string &text : log.sentMessages())
    withoutCredentials += text.rfind("REGISTER ", 0) == 0 &&
                          text.find("\r\nAuthorization: ") == std::string::npos;
  EXPECT_EQ(withoutCredentials, 1u) << "only the first REGISTER goes without the last nonce";
  EXPECT_GE(codes.size(), 4u) << "the closed connections were registered again";
  for (int code : codes) EXPECT_EQ(code, 200);
  EXPECT_GE(registered, 0.95);
  const std::vector<int> waits = retryWaits(log);
  ASSERT_GE(waits.size(), 4u);
  // Each wait is spread up to a quarter above its step, and logged in whole seconds: a 4 s step
  // spread by the full quarter is logged as 5.
  const int steps[] = {0, 1, 2, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(waits[i], steps[i]) << "wait " << i << " of " << ::testing::PrintToString(waits);
    EXPECT_LE(waits[i], steps[i] + steps[i] / 4) << "wait " << i << " of " << ::testing::PrintToString(waits);
  }
}

// kamailio closing TCP connections that have been idle (after 11 s, the shortest it does; 25 s
// in the field, the stable time shortened from 20 s to 8 s with it): each close registered again
// at once, so that a connection carries a binding nearly all the time, as behind NAT it must.
TEST_F(RegistrationRecoveryTest, RegistrarClosingIdleConnectionsKeepsUsBound) {
  EventLog log;
  const QuietStackEnd stackEnd;
  StackConfig config;
  config.registrationStableMs = 8000;
  ASSERT_EQ(startStack(log, config, nullptr, nullptr, true), kSuccess);
  const uint16_t port = startRegistrar(0, {"TCP_IDLE_S=3"});
  const int id = registerAliceOverTcp(port);
  ASSERT_TRUE(log.waitFor([&] { return !log.registrations().empty(); }));
  const double bound = shareOfTime(
      std::chrono::seconds(45), [&] { return online(id) && establishedConnectionsTo(port) > 0; });
  const std::vector<int> waits = retryWaits(log);
  const size_t registers = sentRequests(log, "REGISTER");
  std::printf("bound %.1f %% of 45 s, %zu REGISTERs, waits %s\n", bound * 100, registers,
              ::testing::PrintToString(waits).c_str());
  EXPECT_GE(waits.size(), 3u) << "kamailio closed idle connections";
  for (int wait : waits) EXPECT_EQ(wait, 0);
  for (int code : outcomeCodes(log)) EXPECT_EQ(code, 200);
  EXPECT_GE(bound, 0.95);
}

}  // namespace
