// Calls from a real Linphone (linphonec) with AVPF, rtcp-mux and ICE on: answered in RTP/AVPF.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "peer_process.h"
#include "stack_fixture.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

class LinphoneAvpfTest : public AliceStackTest {
 protected:
  void TearDown() override {
    AliceStackTest::TearDown();
    if (m_linphone) m_linphone->stop();
  }

  // linphonec calling alice on our TCP transport, with AVPF (RFC 4585), rtcp-mux and ICE (host
  // candidates only: no STUN server). It listens on loopback TCP only and needs a home of its own
  // (without a writable database path it never sets up its transports). The call is typed in
  // once its listening point exists.
  void startLinphoneCalling() {
    std::filesystem::create_directories(m_dir / "home/.local/share/linphone");
    std::ofstream rc(m_dir / "linphonerc");
    rc << "[sip]\nbind_address=127.0.0.1\nsip_port=0\nsip_tcp_port=" << freePort()
       << "\nsip_tls_port=0\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\ninc_timeout=60\n"
       << "[rtp]\naudio_rtp_port=" << freePort(2) << "\navpf=1\nrtcp_mux=1\n"
       << "[net]\nauto_net_state_mon=0\nnat_policy_ref=icepolicy\n"
       << "[nat_policy_0]\nref=icepolicy\nprotocols=ice\n"
       << "[sound]\necho_cancellation=0\n";
    rc.close();
    const std::string target = "sip:alice@127.0.0.1:" + std::to_string(m_tcpPort) + ";transport=tcp";
    const std::string script =
        "mkfifo commands; "
        "(exec 3>commands; until grep -q 'Creating listening point' linphone.log 2>/dev/null; do sleep 0.1; done; "
        "echo 'call " + target + "' >&3; sleep 300) & "
        "HOME=\"$PWD/home\" exec linphonec -c linphonerc -d 6 -l linphone.log < commands";
    m_linphone = std::make_unique<PeerProcess>(std::vector<std::string>{"sh", "-c", script},
                                               m_dir / "linphonec.out", m_dir.path());
  }
  std::string linphoneLog() const {
    std::ifstream in(m_dir / "linphone.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir m_dir;
  std::unique_ptr<PeerProcess> m_linphone;
};

TEST_F(LinphoneAvpfTest, ItsAvpfOfferIsAnsweredInRtpAvpfWithRtcpMux) {
  KALMI_REQUIRE_PREREQUISITE(std::filesystem::exists("/usr/bin/linphonec"), "linphonec (linphone-cli)");
  startLinphoneCalling();
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }, std::chrono::seconds(20)))
      << m_linphone->output();
  const int call = m_log.incoming().front().second;
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_NE(info.remoteSdp.find(" RTP/AVPF "), std::string::npos) << info.remoteSdp;
  EXPECT_NE(info.remoteSdp.find("a=rtcp-mux"), std::string::npos) << info.remoteSdp;
  EXPECT_NE(info.remoteSdp.find("a=rtcp-fb"), std::string::npos) << info.remoteSdp;
  ASSERT_EQ(answerCall(call, 200), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed, std::chrono::seconds(10))) << m_linphone->output();
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_NE(info.localSdp.find(" RTP/AVPF "), std::string::npos) << info.localSdp;
  EXPECT_NE(info.localSdp.find("a=rtcp-mux"), std::string::npos) << info.localSdp;
  EXPECT_EQ(info.localSdp.find("a=rtcp-fb"), std::string::npos) << info.localSdp;
  EXPECT_EQ(info.mediaStatus, MediaStatus::Active);
  // The first offer was answered: Linphone did not have to try again in RTP/AVP.
  EXPECT_EQ(m_log.incoming().size(), 1u);
  ASSERT_EQ(hangupCall(call, 603), kSuccess);
  EXPECT_TRUE(m_log.waitCallState(call, InviteState::Disconnected, std::chrono::seconds(10)));
  const std::string log = linphoneLog();
  EXPECT_EQ(log.find("488 Not Acceptable"), std::string::npos);
}

}  // namespace
