// Registration with digest authentication against a kamailio registrar, and a registrar that
// never answers.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "peer_process.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

constexpr const char *kPassword = "s3cret-Pw";

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(startStack(m_log, nullptr, nullptr), kSuccess);
  }
  void TearDown() override {
    destroy();
    if (m_kamailio) m_kamailio->stop();
  }

  // Starts kamailio on a free port; returns the port.
  uint16_t startRegistrar() {
    const uint16_t port = freePort();
    std::ifstream in(std::string(KALMI_SOURCE_DIR) +
                     "/tests/sipstack/kamailio/registrar.cfg.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(port));
    cfg = std::regex_replace(cfg, std::regex("@PASSWORD@"), kPassword);
    std::ofstream(m_dir / "kamailio.cfg") << cfg;
    m_kamailio = std::make_unique<PeerProcess>(
        std::vector<std::string>{"kamailio", "-f", (m_dir / "kamailio.cfg").string(), "-DD", "-E",
                                 "-L", "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y",
                                 m_dir.path().string(), "-w", m_dir.path().string(), "-m", "32",
                                 "-M", "8"},
        m_dir / "kamailio.log", m_dir.path());
    EXPECT_TRUE(waitListening(port)) << m_kamailio->output();
    return port;
  }

  AccountConfig account(uint16_t port, const std::string &transport, const std::string &password) {
    AccountConfig config;
    config.id = "sip:alice@127.0.0.1";
    config.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=" + transport;
    config.regTimeout = 300;
    config.credentials.push_back({"*", "digest", "alice", 0, password});
    return config;
  }

  testsupport::TempDir m_dir;
  EventLog m_log;
  std::unique_ptr<PeerProcess> m_kamailio;
};

TEST_F(RegistrationTest, DigestRegistrationSucceedsOverTcpAndUdp) {
  const uint16_t port = startRegistrar();
  for (const char *transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    const size_t before = m_log.registrations().size();
    int id = -1;
    ASSERT_EQ(addAccount(account(port, transport, kPassword), true, &id), kSuccess);
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() > before; }));
    const auto event = m_log.registrations().back();
    EXPECT_EQ(event.first, id);
    EXPECT_EQ(event.second.statusCode, 200) << m_kamailio->output();
    AccountInfo info;
    ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
    EXPECT_EQ(info.status, 200);
    EXPECT_GT(info.expires, 0);
    ASSERT_EQ(deleteAccount(id), kSuccess);
  }
}

TEST_F(RegistrationTest, WrongPasswordIsRefusedWithOneEvent) {
  const uint16_t port = startRegistrar();
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", "wrong"), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto events = m_log.registrations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().second.statusCode, 401);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
  EXPECT_EQ(info.status, 401);
  EXPECT_FALSE(info.online);
}

TEST_F(RegistrationTest, RegistrarGoneGivesTransportFailureOverTcp) {
  const uint16_t port = freePort();  // nobody listens there
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", kPassword), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 503);
}

TEST_F(RegistrationTest, SilentRegistrarGivesTimeout) {
  // A UDP socket that swallows every request: the transaction times out.
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  int id = -1;
  ASSERT_EQ(addAccount(account(ntohs(addr.sin_port), "udp", kPassword), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); },
                            std::chrono::seconds(45)));
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 408);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
  EXPECT_EQ(info.status, 408);
  close(sink);
}

}  // namespace
