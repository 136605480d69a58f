// The real program in a network namespace of its own, started before its network exists (a
// laptop that logs in before its Wi-Fi connects). A registrar with digest authentication sits in
// a second namespace behind two veth links and is reachable only through the default route. The
// route appears, moves to the other link without a gap, goes and comes back; each time the page
// registers again and the registrar's location shows the address the route leaves from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using apptest::RunNode;
using apptest::SoftphoneInstall;
using sipstacktest::PeerProcess;
using Clock = std::chrono::steady_clock;

const char *const Password = "s3cret-Pw";
const char *const Registrar = "10.77.9.1";
const char *const NearFirst = "10.77.1.2";   // the softphone's end of the first link
const char *const NearSecond = "10.77.2.2";  // ... of the second link

size_t occurrences(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

bool run(const std::vector<std::string> &argv, std::string *error = nullptr) {
  auto result = testsupport::runCommand(argv);
  if (result.exitCode != 0 && error) *error += result.err;
  return result.exitCode == 0;
}

// Two namespaces of this test ("near" for the softphone, "far" for the registrar) joined by two
// veth links; deleted when the object goes, also after a failure. The test's main thread (and
// every process it starts from then on) moves into "near" while the object lives.
class Namespaces {
 public:
  Namespaces()
      : near("kalmi-near-" + std::to_string(::getpid())), far("kalmi-far-" + std::to_string(::getpid())) {
    cleanup();
    m_ok = run({"ip", "netns", "add", near}, &m_error) && run({"ip", "netns", "add", far}, &m_error);
    const std::vector<std::vector<std::string>> setup = {
        {"-n", near, "link", "add", "n1", "type", "veth", "peer", "name", "f1", "netns", far},
        {"-n", near, "link", "add", "n2", "type", "veth", "peer", "name", "f2", "netns", far},
        {"-n", near, "addr", "add", std::string(NearFirst) + "/24", "dev", "n1"},
        {"-n", near, "addr", "add", std::string(NearSecond) + "/24", "dev", "n2"},
        {"-n", far, "addr", "add", "10.77.1.1/24", "dev", "f1"},
        {"-n", far, "addr", "add", "10.77.2.1/24", "dev", "f2"},
        {"-n", far, "addr", "add", std::string(Registrar) + "/32", "dev", "lo"},
    };
    for (const auto &args : setup) {
      std::vector<std::string> argv{"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      m_ok = m_ok && run(argv, &m_error);
    }
    for (const std::string &ns : {near, far})
      for (const char *link : {"lo", ns == near ? "n1" : "f1", ns == near ? "n2" : "f2"})
        m_ok = m_ok && run({"ip", "-n", ns, "link", "set", link, "up"}, &m_error);
    if (!m_ok) return;
    m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + near).c_str(), O_RDONLY | O_CLOEXEC);
    m_ok = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!m_ok) m_error += "cannot enter " + near;
  }
  ~Namespaces() {
    if (m_home >= 0) {
      (void)::setns(m_home, CLONE_NEWNET);
      ::close(m_home);
    }
    cleanup();
  }
  bool ok() const { return m_ok; }
  const std::string &error() const { return m_error; }
  // Runs `ip` in "near" (the routes of the softphone's machine).
  std::string nearIp(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"ip", "-n", near};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::runCommand(argv);
    return result.exitCode == 0 ? "" : "ip failed: " + result.err;
  }

  const std::string near, far;

 private:
  void cleanup() {
    for (const std::string &ns : {near, far}) (void)testsupport::runCommand({"ip", "netns", "del", ns});
  }
  bool m_ok = false;
  int m_home = -1;
  std::string m_error;
};

class SoftphoneNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(std::getenv("DISPLAY") && *std::getenv("DISPLAY"), "an X display (Xvfb)");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"node", "--version"}).exitCode == 0, "node");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
    KALMI_REQUIRE_PREREQUISITE(::geteuid() == 0, "root (network namespaces)");
  }

  bool waitPage(const std::string &expression, const std::string &want, std::string *last = nullptr) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string out;
    while (Clock::now() < deadline) {
      out = RunNode("page_driver.js", {m_devtools, expression}).out;
      if (out.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (last) *last = out;
    return false;
  }
  std::string page(const std::string &expression) { return RunNode("page_driver.js", {m_devtools, expression}).out; }

  std::string m_devtools;
};

// Waits (60 s at most) until the registrar has logged `line` more than `seen` times; the time
// it took, or nothing.
std::optional<std::chrono::milliseconds> waitRegistrar(const PeerProcess &kamailio, const std::string &line,
                                                        size_t seen) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (occurrences(kamailio.output(), line) > seen)
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST_F(SoftphoneNetworkTest, RegistersOnceTheNetworkComesAndFollowsEverySwitch) {
  testsupport::TempDir dir;
  Namespaces ns;
  ASSERT_TRUE(ns.ok()) << ns.error();

  // The registrar, bound to its address in "far".
  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/core/app/kamailio_proxy.cfg.in");
  std::stringstream cfg;
  cfg << in.rdbuf();
  std::string text = std::regex_replace(cfg.str(), std::regex("127\\.0\\.0\\.1:@PORT@"), std::string(Registrar) + ":5060");
  text = std::regex_replace(text, std::regex("@BARESIP@"), "5999");
  text = std::regex_replace(text, std::regex("@PASSWORD@"), Password);
  std::ofstream(dir / "kamailio.cfg") << text;
  PeerProcess kamailio({"ip", "netns", "exec", ns.far, "kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E",
                        "-L", "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y", dir.path().string(), "-w",
                        dir.path().string(), "-m", "32", "-M", "8"},
                       dir / "kamailio.log", dir.path());
  bool listening = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); !listening && Clock::now() < until;) {
    listening = testsupport::runCommand({"ip", "netns", "exec", ns.far, "ss", "-Hlnu"}).out.find(
                    std::string(Registrar) + ":5060") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << kamailio.output();

  // The program starts without a default route: its transport address is not fixed.
  m_devtools = std::to_string(sipstacktest::freePort());
  SoftphoneInstall install("SipTransportAddress =\n");
  auto program = install.Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + m_devtools}});
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();

  // Registering finds no way to the registrar yet.
  const std::string fill = std::string("(() => { const s = (id, v) => { document.getElementById(id).value = v; };") +
                           "s('domain', '" + Registrar + "'); s('user', 'alice'); s('password', '" + Password +
                           "'); s('transport', 'udp'); document.getElementById('register').click(); return 'sent'; })()";
  const std::string filled = page(fill);
  ASSERT_NE(filled.find("sent"), std::string::npos) << filled << install.Log();
  const std::string state = "document.getElementById('state').textContent";
  std::string last;
  EXPECT_TRUE(waitPage(state, "ERROR", &last)) << last;

  // The network comes: the account registers from the first link's address.
  const std::string fromFirst = std::string("REGISTERED alice from ") + NearFirst + " contact <sip:alice@" + NearFirst + ":";
  ASSERT_EQ(ns.nearIp({"route", "add", "default", "via", "10.77.1.1"}), "");
  auto took = waitRegistrar(kamailio, fromFirst, 0);
  ASSERT_TRUE(took) << kamailio.output() << install.Log();
  std::cout << "Registered " << took->count() << " ms after the default route appeared\n";
  EXPECT_LT(*took, std::chrono::seconds(20));
  // (The page's state line is not looked at: the page may take the REGISTER request's answer
  // after the registration's event.)
  const std::string events = "document.getElementById('log').textContent";
  EXPECT_TRUE(waitPage(events, "REGSTATE 0 200", &last)) << last;

  // A switch of networks without a gap: the default route is replaced by one over the second link.
  const std::string fromSecond = std::string("REGISTERED alice from ") + NearSecond + " contact <sip:alice@" + NearSecond + ":";
  ASSERT_EQ(ns.nearIp({"route", "replace", "default", "via", "10.77.2.1"}), "");
  took = waitRegistrar(kamailio, fromSecond, 0);
  ASSERT_TRUE(took) << kamailio.output() << install.Log();
  std::cout << "Registered " << took->count() << " ms after the default route moved\n";
  EXPECT_LT(*took, std::chrono::seconds(20));
  EXPECT_TRUE(install.WaitLog("Default route moved")) << install.Log();

  // The route goes: the telephony goes down and the page hears it.
  ASSERT_EQ(ns.nearIp({"route", "del", "default"}), "");
  ASSERT_TRUE(install.WaitLog("Defaultgateway deleted")) << install.Log();
  EXPECT_TRUE(install.WaitLog("ZUL finished")) << install.Log();
  EXPECT_TRUE(waitPage(events, "REGSTATE 0 400", &last)) << last;

  // It comes back: registered again.
  const size_t before = occurrences(kamailio.output(), fromSecond);
  ASSERT_EQ(ns.nearIp({"route", "add", "default", "via", "10.77.2.1"}), "");
  took = waitRegistrar(kamailio, fromSecond, before);
  ASSERT_TRUE(took) << kamailio.output() << install.Log();
  std::cout << "Registered " << took->count() << " ms after the default route came back\n";
  EXPECT_EQ(install.Log().find(Password), std::string::npos) << "the password reached the log";

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
}

}  // namespace
