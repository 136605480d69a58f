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
  // Runs `ip` in "near" (the routes of the softphone's machine); the error text, empty on success.
  std::string nearIp(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"ip", "-n", near};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::runCommand(argv);
    return result.exitCode == 0 ? "" : "ip failed: " + result.err;
  }
  // Runs `ip` commands, one a line, in one process (so they follow each other closely).
  std::string nearIpBatch(const std::string &commands) {
    auto result = testsupport::runCommand({"ip", "-n", near, "-batch", "-"}, commands);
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
    m_ns = std::make_unique<Namespaces>();
    ASSERT_TRUE(m_ns->ok()) << m_ns->error();
    startRegistrar();
  }

  // kamailio with digest authentication, bound to its address in "far".
  void startRegistrar() {
    std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/core/app/kamailio_proxy.cfg.in");
    std::stringstream cfg;
    cfg << in.rdbuf();
    std::string text =
        std::regex_replace(cfg.str(), std::regex("127\\.0\\.0\\.1:@PORT@"), std::string(Registrar) + ":5060");
    text = std::regex_replace(text, std::regex("@BARESIP@"), "5999");
    text = std::regex_replace(text, std::regex("@PASSWORD@"), Password);
    std::ofstream(m_dir / "kamailio.cfg") << text;
    m_kamailio = std::make_unique<PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", m_ns->far, "kamailio", "-f", (m_dir / "kamailio.cfg").string(),
                                 "-DD", "-E", "-L", "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y",
                                 m_dir.path().string(), "-w", m_dir.path().string(), "-m", "32", "-M", "8"},
        m_dir / "kamailio.log", m_dir.path());
    bool listening = false;
    for (auto until = Clock::now() + std::chrono::seconds(30); !listening && Clock::now() < until;) {
      listening = testsupport::runCommand({"ip", "netns", "exec", m_ns->far, "ss", "-Hlnu"})
                      .out.find(std::string(Registrar) + ":5060") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening) << m_kamailio->output();
  }

  // The program with its transport address not fixed (or fixed to `address`); the page
  // registers alice.
  void startProgramAndRegister(const std::string &address = "") {
    m_devtools = std::to_string(sipstacktest::freePort());
    m_install = std::make_unique<SoftphoneInstall>("SipTransportAddress = " + address + "\n");
    m_program = m_install->Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + m_devtools}});
    ASSERT_TRUE(m_install->WaitLog("Client 1 connected")) << m_install->Log();
    const std::string fill =
        std::string("(() => { const s = (id, v) => { document.getElementById(id).value = v; };") + "s('domain', '" +
        Registrar + "'); s('user', 'alice'); s('password', '" + Password +
        "'); s('transport', 'udp'); document.getElementById('register').click(); return 'sent'; })()";
    const std::string filled = page(fill);
    ASSERT_NE(filled.find("sent"), std::string::npos) << filled << m_install->Log();
  }

  void stopProgram() {
    EXPECT_EQ(m_install->Log().find(Password), std::string::npos) << "the password reached the log";
    ASSERT_EQ(::kill(m_program->pid(), SIGTERM), 0);
    EXPECT_EQ(m_program->waitExit(std::chrono::seconds(60)), 0) << m_install->Log();
  }

  // The registrar's line for a registration of alice whose source and Contact are `address`.
  static std::string registeredFrom(const std::string &address) {
    return "REGISTERED alice from " + address + " contact <sip:alice@" + address + ":";
  }

  // Waits (60 s at most) until the registrar has logged `line` more than `seen` times; the time it
  // took, or nothing.
  std::optional<std::chrono::milliseconds> waitRegistrar(const std::string &line, size_t seen = 0) {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(60)) {
      if (occurrences(m_kamailio->output(), line) > seen)
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  size_t registrations(const std::string &line) { return occurrences(m_kamailio->output(), line); }

  bool waitPage(const std::string &expression, const std::string &want, std::string *last = nullptr) {
    return apptest::WaitPage(m_devtools, expression, want, last);
  }
  std::string page(const std::string &expression) { return RunNode("page_driver.js", {m_devtools, expression}).out; }

  // The page's event log (its state line may take the REGISTER request's answer after the
  // registration's event, so it is not looked at).
  const std::string m_events = "document.getElementById('log').textContent";
  // Declared in the order they must go in reverse: the program before the registrar, both
  // before the namespaces.
  testsupport::TempDir m_dir;
  std::unique_ptr<Namespaces> m_ns;
  std::unique_ptr<PeerProcess> m_kamailio;
  std::unique_ptr<SoftphoneInstall> m_install;
  std::unique_ptr<PeerProcess> m_program;
  std::string m_devtools;
};

TEST_F(SoftphoneNetworkTest, StartedWithoutNetworkRegistersOnceTheRouteComes) {
  ASSERT_NO_FATAL_FAILURE(startProgramAndRegister());
  // Registering finds no way to the registrar yet.
  std::string last;
  EXPECT_TRUE(waitPage("document.getElementById('regState').textContent", "Registration failed", &last)) << last;

  // The network comes: the account registers from the first link's address.
  ASSERT_EQ(m_ns->nearIp({"route", "add", "default", "via", "10.77.1.1"}), "");
  auto took = waitRegistrar(registeredFrom(NearFirst));
  ASSERT_TRUE(took) << m_kamailio->output() << m_install->Log();
  std::cout << "Registered " << took->count() << " ms after the default route appeared\n";
  EXPECT_LT(*took, std::chrono::seconds(20));
  EXPECT_TRUE(waitPage(m_events, "REGSTATE 0 200", &last)) << last;

  // The route goes: the telephony goes down and the page hears it.
  ASSERT_EQ(m_ns->nearIp({"route", "del", "default"}), "");
  ASSERT_TRUE(m_install->WaitLog("Defaultgateway deleted")) << m_install->Log();
  EXPECT_TRUE(m_install->WaitLog("ZUL finished")) << m_install->Log();
  EXPECT_TRUE(waitPage(m_events, "REGSTATE 0 400", &last)) << last;

  // It comes back, over the other link: registered again from there.
  ASSERT_EQ(m_ns->nearIp({"route", "add", "default", "via", "10.77.2.1"}), "");
  took = waitRegistrar(registeredFrom(NearSecond));
  ASSERT_TRUE(took) << m_kamailio->output() << m_install->Log();
  std::cout << "Registered " << took->count() << " ms after the default route came back\n";
  stopProgram();
}

TEST_F(SoftphoneNetworkTest, FollowsASwitchOfNetworksWithoutAGap) {
  ASSERT_EQ(m_ns->nearIp({"route", "add", "default", "via", "10.77.1.1"}), "");
  ASSERT_NO_FATAL_FAILURE(startProgramAndRegister());
  ASSERT_TRUE(waitRegistrar(registeredFrom(NearFirst))) << m_kamailio->output() << m_install->Log();

  // A dock: the default route is replaced by one over the second link, never missing.
  ASSERT_EQ(m_ns->nearIp({"route", "replace", "default", "via", "10.77.2.1"}), "");
  auto took = waitRegistrar(registeredFrom(NearSecond));
  ASSERT_TRUE(took) << m_kamailio->output() << m_install->Log();
  std::cout << "Registered " << took->count() << " ms after the default route moved\n";
  EXPECT_LT(*took, std::chrono::seconds(20));
  EXPECT_TRUE(m_install->WaitLog("Default route moved")) << m_install->Log();

  // And back, the old route deleted and the new one added at once (a gap far shorter than the
  // route watch's quiet period).
  const size_t before = registrations(registeredFrom(NearFirst));
  ASSERT_EQ(m_ns->nearIpBatch("route del default\nroute add default via 10.77.1.1\n"), "");
  took = waitRegistrar(registeredFrom(NearFirst), before);
  ASSERT_TRUE(took) << m_kamailio->output() << m_install->Log();
  std::cout << "Registered " << took->count() << " ms after the default route moved back\n";
  EXPECT_EQ(m_install->Log().find("Defaultgateway deleted"), std::string::npos) << "the gap was reported as a loss";
  stopProgram();
}

// An installation that fixes the transport address keeps it: a switch of networks restarts
// nothing (the registrar still sees the fixed address, over the new link).
TEST_F(SoftphoneNetworkTest, FixedTransportAddressStaysThroughASwitch) {
  ASSERT_EQ(m_ns->nearIp({"route", "add", "default", "via", "10.77.1.1"}), "");
  ASSERT_NO_FATAL_FAILURE(startProgramAndRegister(NearFirst));
  ASSERT_TRUE(waitRegistrar(registeredFrom(NearFirst))) << m_kamailio->output() << m_install->Log();
  ASSERT_EQ(m_ns->nearIp({"route", "replace", "default", "via", "10.77.2.1"}), "");
  EXPECT_TRUE(m_install->WaitLog("Default route moved; the SIP stack keeps its address")) << m_install->Log();
  EXPECT_EQ(m_install->Log().find("ZUL finished"), std::string::npos) << m_install->Log();
  EXPECT_EQ(registrations(registeredFrom(NearSecond)), 0u) << m_kamailio->output();
  stopProgram();
}

}  // namespace
