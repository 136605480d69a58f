// End to end in the real web view: the default page registers to kamailio and calls baresip; the
// call's events reach the page. Then logind announces a sleep and a wake: the telephony goes
// down (and lets the sleep go ahead) and comes back with a new registration at kamailio.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "logind_mock.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "x11_tools.h"

namespace {

using apptest::RunNode;
using apptest::SoftphoneInstall;
using sipstacktest::PeerProcess;

const char *const Password = "s3cret-Pw";

size_t occurrences(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class SoftphoneCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(std::getenv("DISPLAY") && *std::getenv("DISPLAY"), "an X display (Xvfb)");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"node", "--version"}).exitCode == 0, "node");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"baresip", "-h"}).exitCode != -1, "baresip");
    KALMI_REQUIRE_PREREQUISITE(platformtest::logindMockAvailable(), "dbus-daemon, busctl, python3-dbusmock");
  }

  bool waitPage(const std::string &expression, const std::string &want, std::string *last = nullptr) {
    return apptest::WaitPage(m_devtools, expression, want, last);
  }
  std::string page(const std::string &expression) { return RunNode("page_driver.js", {m_devtools, expression}).out; }

  std::string m_devtools;
};

TEST_F(SoftphoneCallTest, DefaultPageRegistersCallsAndComesBackAfterSleep) {
  testsupport::TempDir dir;
  testsupport::PulseServer pulse({"Speaker"});
  ASSERT_TRUE(pulse.ok());
  platformtest::LogindMock logind(dir.path());
  ASSERT_TRUE(logind.ready());

  // baresip answers calls for 200; kamailio registers alice and hands calls for 200 to baresip.
  const uint16_t baresipPort = sipstacktest::freePort(2);
  const uint16_t kamailioPort = sipstacktest::freePort();
  const int rtpBase = sipstacktest::freePort();
  std::filesystem::create_directories(dir / "baresip");
  platform::audio::MonoSound sound;
  sound.sampleRate = 8000;
  for (int i = 0; i < 8000 * 30; ++i) sound.samples.push_back(static_cast<int16_t>((i % 20 < 10) ? 3000 : -3000));
  const std::string source = (dir / "baresip" / "source.wav").string();
  ASSERT_EQ(platform::audio::writeWavFile(source, sound), 0);
  std::ofstream(dir / "baresip" / "config")
      << "poll_method epoll\nsip_listen 127.0.0.1:" << baresipPort << "\n"
      << "module_path /usr/lib/baresip/modules\n"
      << "module g711.so\nmodule aufile.so\nmodule pulse.so\nmodule account.so\nmodule menu.so\n"
      << "audio_player pulse,Speaker\n"
      << "audio_source aufile," << source << "\n"
      << "audio_alert aufile," << source << "\n"
      << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
  std::ofstream(dir / "baresip" / "accounts") << "<sip:200@127.0.0.1;transport=tcp>;regint=0;answermode=auto\n";
  PeerProcess baresip({"baresip", "-f", (dir / "baresip").string(), "-n", "127.0.0.1"}, dir / "baresip.log",
                      dir / "baresip");
  ASSERT_TRUE(sipstacktest::waitListening(baresipPort)) << baresip.output();

  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/core/app/kamailio_proxy.cfg.in");
  std::stringstream cfg;
  cfg << in.rdbuf();
  std::string text = std::regex_replace(cfg.str(), std::regex("@PORT@"), std::to_string(kamailioPort));
  text = std::regex_replace(text, std::regex("@BARESIP@"), std::to_string(baresipPort));
  text = std::regex_replace(text, std::regex("@PASSWORD@"), Password);
  std::ofstream(dir / "kamailio.cfg") << text;
  PeerProcess kamailio({"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-L",
                        "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y", dir.path().string(), "-w",
                        dir.path().string(), "-m", "32", "-M", "8"},
                       dir / "kamailio.log", dir.path());
  ASSERT_TRUE(sipstacktest::waitListening(kamailioPort)) << kamailio.output();

  m_devtools = std::to_string(sipstacktest::freePort());
  SoftphoneInstall install;
  auto program = install.Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + m_devtools}});
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  // The program holds off idle sleep and holds a delay lock on sleep.
  EXPECT_TRUE(logind.waitInhibitors("idle", "block", 1)) << logind.inhibitors();
  EXPECT_TRUE(logind.waitInhibitors("sleep", "delay", 1)) << logind.inhibitors();

  // Register from the page's form.
  const std::string fill = "(() => { const s = (id, v) => { document.getElementById(id).value = v; };"
                           "s('domain', '127.0.0.1:" + std::to_string(kamailioPort) + "'); s('user', 'alice');"
                           "s('password', '" + Password + "'); s('transport', 'udp');"
                           "document.getElementById('register').click(); return 'sent'; })()";
  ASSERT_NE(page(fill).find("sent"), std::string::npos);
  std::string last;
  const std::string state = "document.getElementById('state').textContent";
  ASSERT_TRUE(waitPage(state, "Registered", &last)) << last << install.Log() << kamailio.output();
  EXPECT_EQ(install.Log().find(Password), std::string::npos) << "the password reached the log";

  // Call 200 (baresip) from the dial field; the call's events arrive in the page.
  ASSERT_NE(page("document.getElementById('number').value = '200'; document.getElementById('dial').click(); 'dialled'")
                .find("dialled"),
            std::string::npos);
  const std::string events = "document.getElementById('log').textContent";
  ASSERT_TRUE(waitPage(events, "\\\"callState\\\":5", &last)) << last << "\n" << baresip.output();
  const auto artifacts = std::filesystem::path(KALMI_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(apptest::SaveScreenshot(artifacts / "softphone_call.png"));
  ASSERT_NE(page("[...document.querySelectorAll('#calls button')].find((b) => b.textContent === 'Hang up').click(), 'hung'")
                .find("hung"),
            std::string::npos);
  ASSERT_TRUE(waitPage(events, "\\\"callState\\\":6", &last)) << last;

  // Sleep: the stack goes down, the page hears REGSTATE 400, and the delay lock is let go.
  const size_t registrations = occurrences(kamailio.output(), "REGISTERED alice");
  ASSERT_GE(registrations, 1u) << kamailio.output();
  ASSERT_TRUE(logind.prepareForSleep(true));
  ASSERT_TRUE(install.WaitLog("ZUL finished")) << install.Log();
  EXPECT_TRUE(logind.waitInhibitors("sleep", "delay", 0)) << logind.inhibitors();
  EXPECT_TRUE(waitPage(events, "REGSTATE 0 400", &last)) << last;

  // Wake: the stack comes back, the page registers again, kamailio sees it.
  ASSERT_TRUE(logind.prepareForSleep(false));
  ASSERT_TRUE(install.WaitLog("Waked up")) << install.Log();
  EXPECT_TRUE(waitPage(events, "REREGISTER", &last)) << last;
  EXPECT_TRUE(logind.waitInhibitors("sleep", "delay", 1)) << logind.inhibitors();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (occurrences(kamailio.output(), "REGISTERED alice") <= registrations && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(occurrences(kamailio.output(), "REGISTERED alice"), registrations) << kamailio.output();
  EXPECT_TRUE(waitPage(state, "Registered", &last)) << last;

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
  EXPECT_TRUE(logind.waitInhibitors("idle", "block", 0)) << logind.inhibitors();
}

}  // namespace
