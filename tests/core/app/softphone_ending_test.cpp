// The real program ends whatever ends it: its X server killed under it (the libraries call
// exit()), started as root without the web engine's sandbox variable; a second start brings the
// running window to the front and ends, or waits while the first is ending. Each time the process is gone within moments, the instance lock is free and
// the next start runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/session/instance_door.h"
#include "platform/session/single_instance.h"
#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "x11_tools.h"

namespace {

using apptest::SoftphoneInstall;
using Clock = std::chrono::steady_clock;


// Sets (or, with null, removes) an environment variable for the scope; the old state comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : m_name(name) {
    if (const char *old = std::getenv(name)) m_old = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else ::unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits up to `limit` for the process to end; its status, or nullopt while it still runs.
std::optional<int> endsWithin(sipstacktest::PeerProcess &process, std::chrono::milliseconds limit) {
  const int status = process.waitExit(limit);
  if (status == -1) return std::nullopt;
  return status;
}

// Waits until the log is a new run's (the previous run's last line is gone) and its page has
// connected.
bool waitNewRunsPage(const SoftphoneInstall &install) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string log = install.Log();
    if (log.find("STOPPED") == std::string::npos && log.find("Client 1 connected") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The next start of the same install takes the lock and reaches its main loop and its page;
// then SIGTERM ends it normally.
void expectNextStartRuns(SoftphoneInstall &install, const std::map<std::string, std::string> &env) {
  auto next = install.Start(env, "next.out");
  EXPECT_TRUE(waitNewRunsPage(install)) << next->output() << install.Log();
  EXPECT_EQ(next->output().find("already running"), std::string::npos) << next->output();
  ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
  EXPECT_EQ(next->waitExit(std::chrono::seconds(60)), 0) << install.Log();
}

class SoftphoneEndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(apptest::HaveXvfb(), "Xvfb");
  }
};

// The X connection breaks under the running program (the user's session ended, the X server
// crashed): libX11 and Qt call exit(). The program saves what Quit saves, the window's place
// where the user left it included, writes its last line and is gone within 5 s, leaving the lock
// free. (Before, the exit handlers destroyed a condition variable under a waiting thread and the
// process hung for good; then the place saved was the one from start-up.)
TEST_F(SoftphoneEndingTest, AnXServerThatDiesEndsTheProgramAndTheNextStartRuns) {
  apptest::PrivateXServer xserver;
  ASSERT_TRUE(xserver.started());
  SoftphoneInstall install;
  const int devtools = sipstacktest::freePort();
  auto program = install.Start({{"DISPLAY", xserver.display()},
                                {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools)}});
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << program->output() << install.Log();
  ASSERT_FALSE(install.Setting("WebUI", "Width").has_value()) << "saved before the end";
  {
    // The user moves and resizes the window; the page has followed once its width is the new one.
    ScopedEnv display("DISPLAY", xserver.display().c_str());
    const unsigned long window = apptest::WaitForVisibleWindow(install.program().filename().string());
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(apptest::MoveResizeWindow(window, {50, 60, 900, 700}));
    std::string last;
    ASSERT_TRUE(apptest::PageDriver(devtools).WaitFor("innerWidth", "900", &last)) << last;
  }

  const auto killed = Clock::now();
  xserver.Kill();
  const auto status = endsWithin(*program, std::chrono::seconds(5));
  std::printf("[ figure ] ended %lld ms after the X server died\n", millisSince(killed));
  ASSERT_TRUE(status.has_value()) << "still running 5 s after its X server died\n" << install.Log();
  EXPECT_LT(*status, 128) << "ended by a signal";
  const std::string log = install.Log();
  EXPECT_NE(log.find("called: ending now"), std::string::npos) << log;
  const std::string stopped = "\r\n\r\nSTOPPED\r\n\n";
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), stopped.size())), stopped) << log;
  // What Quit saves reached the settings: the window where the user put it.
  EXPECT_EQ(install.Setting("WebUI", "XPos"), "50");
  EXPECT_EQ(install.Setting("WebUI", "YPos"), "60");
  EXPECT_EQ(install.Setting("WebUI", "Width"), "900");
  EXPECT_EQ(install.Setting("WebUI", "Height"), "700");

  apptest::PrivateXServer nextServer;
  ASSERT_TRUE(nextServer.started());
  const auto next = Clock::now();
  expectNextStartRuns(install, {{"DISPLAY", nextServer.display()}});
  EXPECT_LT(Clock::now() - next, std::chrono::seconds(60));
}

// As root the web engine ends the process unless its sandbox is off. Started as root without
// QTWEBENGINE_DISABLE_SANDBOX, the program turns the sandbox off itself (and says so in the log)
// and its page loads. (Before, the window stayed empty and the process hung.)
TEST_F(SoftphoneEndingTest, StartedAsRootWithoutTheSandboxVariableThePageLoads) {
  if (::geteuid() != 0) GTEST_SKIP() << "only as root";
  SoftphoneInstall install;
  const auto started = Clock::now();
  std::unique_ptr<sipstacktest::PeerProcess> program;
  {
    ScopedEnv noSandboxVariable("QTWEBENGINE_DISABLE_SANDBOX", nullptr);
    program = install.Start();
  }
  // The page connects within a few seconds (the figure); the bound is generous for a loaded
  // machine: what is caught is a program that never shows its page.
  const bool loaded = install.WaitLog("Client 1 connected", std::chrono::seconds(30));
  std::printf("[ figure ] page connected %lld ms after the start\n", millisSince(started));
  ASSERT_TRUE(loaded) << "no page within 30 s\n" << program->output() << install.Log();
  EXPECT_NE(install.Log().find("Running as root: the web engine's sandbox is turned off"), std::string::npos)
      << install.Log();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
}

// A second start for the same user while the first runs brings the running window to the front
// (another program's window had the focus), ends at once with status 0 and without an alert, and
// leaves the first one's log alone. On an X server of the test's own, so that no other test's
// window takes the focus meanwhile. (Before, it waited 10 s and gave up with an alert.)
TEST_F(SoftphoneEndingTest, ASecondStartBringsTheRunningWindowToTheFrontAndEnds) {
  apptest::OwnDisplay display;
  ASSERT_TRUE(display.started());
  SoftphoneInstall install;
  auto first = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const unsigned long window = apptest::WaitForVisibleWindow(install.program().filename().string());
  ASSERT_NE(window, 0u);
  {
    apptest::ForeignWindow other;
    ASSERT_EQ(apptest::FocusedTopLevel(), other.id());
    const auto started = Clock::now();
    auto second = install.Start({}, "second.out");
    // It ends within about half a second (the figure; most of it loading the libraries); the
    // bound leaves room for a loaded machine and stays below the 10 s that a start waits for
    // an instance that is ending.
    const int status = second->waitExit(std::chrono::seconds(8));
    std::printf("[ figure ] second start ended after %lld ms\n", millisSince(started));
    EXPECT_EQ(status, 0) << "not ended with status 0 within 8 s\n" << second->output();
    if (status == -1) second->waitExit(std::chrono::seconds(30));
    unsigned long focused = 0;
    for (int i = 0; i < 100 && (focused = apptest::FocusedTopLevel()) != window; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(focused, window) << "the running window did not come to the front";
  }
  const std::string log = install.Log();
  EXPECT_EQ(log.find("AppDir: ", 10), std::string::npos) << "the second start wrote to the log";
  EXPECT_EQ(first->waitExit(std::chrono::milliseconds(0)), -1) << "the first one ended";
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->waitExit(std::chrono::seconds(60)), 0) << install.Log();
}

// A second start while the first is still starting (it holds the lock, its door is not open yet;
// played here by the test) waits for the door, longer than the 10 s given to an instance that is
// ending, then asks it to bring its window to the front and ends with status 0, without an alert
// and without touching the first one's log. (Before, it gave up after 10 s with the alert and 3.)
TEST_F(SoftphoneEndingTest, ASecondStartWhileTheFirstStartsWaitsForItsDoor) {
  SoftphoneInstall install;
  std::filesystem::create_directories(install.configDir());
  platform::SingleInstanceLock starting;
  std::string error;
  ASSERT_EQ(starting.Acquire(install.configDir() / (install.name() + ".lock"), &error),
            platform::SingleInstanceLock::Result::Acquired)
      << error;
  auto second = install.Start({}, "second.out");
  EXPECT_EQ(second->waitExit(std::chrono::seconds(12)), -1) << "ended before the door opened\n" << second->output();
  EXPECT_EQ(second->output().find("already running for this user."), std::string::npos)
      << "gave up on an instance still starting\n" << second->output();

  std::atomic<int> asked{0};
  platform::InstanceDoor door;
  ASSERT_TRUE(door.Open(install.configDir() / (install.name() + ".sock"), [&] { return ++asked, true; }, &error))
      << error;
  EXPECT_EQ(second->waitExit(std::chrono::seconds(30)), 0) << second->output();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(install.Log().find("AppDir: "), std::string::npos) << "the second start wrote to the log";
}

// A second start while the first is ending (SIGTERM, a Quit) does not bring a closing window
// forward: it waits for the first one's lock and then runs itself.
TEST_F(SoftphoneEndingTest, ASecondStartWhileTheFirstEndsWaitsAndRuns) {
  SoftphoneInstall install;
  auto first = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(install.WaitLog("#UI_Event_Close")) << install.Log();
  auto second = install.Start({}, "second.out");
  EXPECT_EQ(first->waitExit(std::chrono::seconds(60)), 0);
  ASSERT_TRUE(waitNewRunsPage(install)) << second->output() << install.Log();
  EXPECT_EQ(second->output().find("already running"), std::string::npos) << second->output();
  EXPECT_EQ(second->waitExit(std::chrono::milliseconds(0)), -1) << "the second start ended";
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->waitExit(std::chrono::seconds(60)), 0) << install.Log();
}

}  // namespace
