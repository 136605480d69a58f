// RTCP of a real call with baresip: baresip takes our sender reports (it says so in the
// X-RTP-Stat header of the BYE it sends when it quits, filled from the RTCP it received: none
// without our reports), and its own RTCP, sent to our port above RTP, leaves the call alone.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "peer_process.h"
#include "platform/audio/wav_file.h"
#include "stack_fixture.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

constexpr int kBaresipSeconds = 12;  // baresip quits (and hangs up) this long after it starts

class RtcpBaresipTest : public AliceStackTest {
 protected:
  testsupport::TempDir m_dir;
};

}  // namespace

TEST_F(RtcpBaresipTest, BaresipReceivesOurReportsThroughoutTheCall) {
  const uint16_t port = freePort(2);  // SIP, and TLS on the next port
  const int rtpBase = freePort(41);
  const auto dir = m_dir.path() / "bob";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(platform::audio::writeWavFile((dir / "tone.wav").string(), {8000, std::vector<int16_t>(8000 * 30, 0)}), 0);
  std::ofstream(dir / "config") << "poll_method epoll\n"
                                << "sip_listen 127.0.0.1:" << port << "\n"
                                << "module_path /usr/lib/baresip/modules\n"
                                << "module g711.so\nmodule aufile.so\nmodule account.so\nmodule menu.so\n"
                                << "audio_player aufile," << (dir / "out.wav").string() << "\n"
                                << "audio_source aufile," << (dir / "tone.wav").string() << "\n"
                                << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n"
                                << "rtp_stats yes\n";
  std::ofstream(dir / "accounts") << "<sip:bob@127.0.0.1;transport=tcp>;regint=0;answermode=auto\n";
  // -s traces SIP, so the log shows the BYE baresip sends when it quits.
  PeerProcess baresip({"baresip", "-f", dir.string(), "-n", "127.0.0.1", "-s", "-t", std::to_string(kBaresipSeconds)},
                      dir / "log.txt", dir);
  ASSERT_TRUE(waitListening(port)) << baresip.output();

  int call = -1;
  ASSERT_EQ(makeCall(m_account, "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp", &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed)) << baresip.output();
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected, std::chrono::seconds(kBaresipSeconds + 10)))
      << baresip.output();
  // The call lasted until baresip quit: its RTCP did not end it early.
  const std::string out = baresip.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(X-RTP-Stat: [^\r\n]*PR=(\d+);PS=(\d+);PL=(-?\d+),(-?\d+);)")))
      << "no X-RTP-Stat (no RTCP of ours reached baresip):\n"
      << out;
  EXPECT_GT(std::stoi(m[1]), 100);  // what it received of our RTP, as of our last SR
  EXPECT_GT(std::stoi(m[2]), 100);  // what it sent, as our last report block says we received it
  EXPECT_EQ(std::stoi(m[4]), 0);    // what we reported lost of its RTP
}
