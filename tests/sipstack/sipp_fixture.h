// A test fixture with our stack running on loopback and one SIPp peer at a time.
#pragma once

#include <gtest/gtest.h>

#include "peer_process.h"
#include "sipstack/sip_stack.h"
#include "stack_fixture.h"
#include "support/temp_dir.h"

namespace sipstacktest {

class SippTest : public AliceStackTest {
 protected:
  void TearDown() override {
    AliceStackTest::TearDown();
    if (m_sipp) m_sipp->stop();
  }

  // Starts SIPp with a server scenario (and `extra` arguments); returns its SIP port.
  uint16_t startServer(const std::string &scenario, const std::vector<std::string> &extra = {}) {
    uint16_t port = 0;
    bool listening = false;
    m_sipp = startSippServer(scenario, m_dir.path(), &port, &listening, extra);
    EXPECT_TRUE(listening) << m_sipp->output();
    return port;
  }
  // Starts SIPp running one call of a client scenario against our TCP transport.
  void startClient(const std::string &scenario, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = sippCommand(scenarioPath(scenario), freePort());
    argv.insert(argv.end(), {"-t", "t1", "-m", "1", "-timeout", "20", "-timeout_error", "-nostdin"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1:" + std::to_string(m_tcpPort));
    m_sipp = std::make_unique<PeerProcess>(argv, m_dir / "sipp.log", m_dir.path());
  }
  // Starts the stack again with `settings` (alice's account as before), recording its log.
  void restartStack(const sipstack::StackConfig &settings) {
    sipstack::destroy();
    ASSERT_EQ(startStack(m_log, settings, &m_tcpPort, &m_udpPort, true), sipstack::kSuccess);
    sipstack::AccountConfig account;
    account.id = "\"Alice Example\" <sip:alice@127.0.0.1>";
    ASSERT_EQ(sipstack::addAccount(account, true, &m_account), sipstack::kSuccess);
  }
  int finishSipp() {
    const int code = m_sipp->waitExit(std::chrono::seconds(20));
    return code;
  }
  std::string uriAt(uint16_t port) {
    return "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  }
  std::vector<sipstack::CallEvent> eventsOf(int callId) {
    std::vector<sipstack::CallEvent> events;
    for (const auto &record : m_log.calls()) {
      if (record.callId == callId) events.push_back(record.event);
    }
    return events;
  }

  testsupport::TempDir m_dir;
  std::unique_ptr<PeerProcess> m_sipp;
};

}  // namespace sipstacktest
