// A test fixture with our stack running on loopback and alice's account as the default.
#pragma once

#include <gtest/gtest.h>

#include "peer_process.h"
#include "sipstack/sip_stack.h"

namespace sipstacktest {

class AliceStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(startStack(m_log, &m_tcpPort, &m_udpPort), sipstack::kSuccess);
    sipstack::AccountConfig account;
    account.id = "\"Alice Example\" <sip:alice@127.0.0.1>";
    ASSERT_EQ(sipstack::addAccount(account, true, &m_account), sipstack::kSuccess);
  }
  void TearDown() override { sipstack::destroy(); }

  EventLog m_log;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  int m_account = -1;
};

}  // namespace sipstacktest
