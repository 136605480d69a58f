// Sleep notices and inhibitor locks against a logind stand-in on a private bus.
#include "platform/session/logind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logind_mock.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/thread_wakeups.h"

namespace {

template <typename Pred>
bool eventually(Pred pred) {
  // Checks pred once more after the deadline, so success at the last moment is not lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(platformtest::logindMockAvailable(), "dbus-daemon, busctl and python3-dbusmock");
    // Each test gets a new bus and mock in its own temporary folder, so inhibitors from one test
    // never show up in another.
    m_mock = std::make_unique<platformtest::LogindMock>(m_dir.path());
    ASSERT_TRUE(m_mock->ready()) << "the logind stand-in did not come up";
  }
  // Stops both processes and clears DBUS_SYSTEM_BUS_ADDRESS before the next test.
  void TearDown() override { m_mock.reset(); }

  testsupport::TempDir m_dir;
  std::unique_ptr<platformtest::LogindMock> m_mock;
};

TEST_F(LogindTest, SleepIsDelayedUntilHandledAndTheLockComesBackAfterWake) {
  std::atomic<int> sleeps{0}, wakes{0};
  platform::SleepWatch watch;
  std::string error;
  // The first callback runs on a sleep notice and the second on a wake notice.
  ASSERT_TRUE(watch.Start({[&] { ++sleeps; }, [&] { ++wakes; }}, "Kalmi Dialcraft", &error)) << error;
  EXPECT_TRUE(watch.HoldingDelay());
  // The watch is already holding the lock, but the mock may only list it a little later, hence the
  // wait.
  ASSERT_TRUE(m_mock->waitInhibitors("sleep", "delay", 1)) << m_mock->inhibitors();

  ASSERT_TRUE(m_mock->prepareForSleep(true));
  ASSERT_TRUE(eventually([&] { return sleeps == 1; }));
  // The lock stays until the program says its work for the sleep is done.
  EXPECT_TRUE(watch.HoldingDelay());
  // While the sleep work is not done, the single delay lock stays registered with logind.
  EXPECT_EQ(m_mock->countInhibitors("sleep", "delay"), 1);
  watch.SleepHandled();
  // HoldingDelay turns false at once, while the mock only shows the release a moment later.
  EXPECT_FALSE(watch.HoldingDelay());
  ASSERT_TRUE(m_mock->waitInhibitors("sleep", "delay", 0)) << m_mock->inhibitors();

  ASSERT_TRUE(m_mock->prepareForSleep(false));
  ASSERT_TRUE(eventually([&] { return wakes == 1; }));
  // Waking takes the delay lock again, ready for the next sleep.
  EXPECT_TRUE(watch.HoldingDelay());
  ASSERT_TRUE(m_mock->waitInhibitors("sleep", "delay", 1)) << m_mock->inhibitors();
  EXPECT_EQ(sleeps, 1);

  EXPECT_TRUE(watch.Stop(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(m_mock->waitInhibitors("sleep", "delay", 0)) << m_mock->inhibitors();
}

TEST_F(LogindTest, WakeWithoutHandledSleepKeepsOneLock) {
  std::atomic<int> sleeps{0}, wakes{0};
  platform::SleepWatch watch;
  ASSERT_TRUE(watch.Start({[&] { ++sleeps; }, [&] { ++wakes; }}, "Kalmi Dialcraft"));
  ASSERT_TRUE(m_mock->prepareForSleep(true));
  ASSERT_TRUE(m_mock->prepareForSleep(false));
  // A second wake with no sleep between still runs the wake callback but must not take a second
  // lock.
  ASSERT_TRUE(m_mock->prepareForSleep(false));
  ASSERT_TRUE(eventually([&] { return wakes == 2; }));
  EXPECT_EQ(sleeps, 1);
  EXPECT_TRUE(m_mock->waitInhibitors("sleep", "delay", 1)) << m_mock->inhibitors();
}

// Between notices the watch sleeps on the bus until a message or a stop comes: no wake-ups of its
// own, and a notice after the quiet time is still seen.
TEST_F(LogindTest, AnIdleWatchSleepsUntilANoticeOrAStop) {
  std::atomic<int> sleeps{0};
  platform::SleepWatch watch;
  ASSERT_TRUE(watch.Start({[&] { ++sleeps; }, [] {}}, "Kalmi Dialcraft"));
  ASSERT_TRUE(m_mock->waitInhibitors("sleep", "delay", 1)) << m_mock->inhibitors();
  // The watch thread is found by its name; 0 means no such thread was found.
  const pid_t thread = testsupport::threadNamed("sleep watch");
  ASSERT_NE(thread, 0);
  const long wakeups = testsupport::wakeupsWhileIdle(thread, std::chrono::seconds(2));
  EXPECT_GE(wakeups, 0) << "it never slept through half a second";
  // At most 3 wake-ups in 2 s count as idle.
  EXPECT_LE(wakeups, 3) << "woke " << wakeups << " times in 2 s";
  ASSERT_TRUE(m_mock->prepareForSleep(true));
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  EXPECT_TRUE(watch.Stop(std::chrono::milliseconds(1000)));
}

TEST_F(LogindTest, IdleLockIsHeldUntilReleased) {
  std::string error;
  platform::InhibitorLock lock = platform::TakeInhibitor("idle", "Kalmi Dialcraft", "VoIP communication", "block", &error);
  ASSERT_TRUE(lock.held()) << error;
  ASSERT_TRUE(m_mock->waitInhibitors("idle", "block", 1)) << m_mock->inhibitors();
  EXPECT_NE(m_mock->inhibitors().find("VoIP communication"), std::string::npos);
  platform::InhibitorLock moved = std::move(lock);
  // A move leaves the source empty, and the mock's count of 1 shows the move did not release the
  // lock.
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(m_mock->countInhibitors("idle", "block"), 1);
  moved.Release();
  EXPECT_TRUE(m_mock->waitInhibitors("idle", "block", 0)) << m_mock->inhibitors();
}

TEST(LogindWithoutBus, FailsClearly) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kalmi-bus", 1);
  std::string error;
  EXPECT_FALSE(platform::TakeInhibitor("idle", "x", "y", "block", &error).held());
  EXPECT_FALSE(error.empty());
  platform::SleepWatch watch;
  error.clear();
  EXPECT_FALSE(watch.Start({}, "x", &error));
  EXPECT_FALSE(error.empty());
  // Stop on a watch whose Start failed still returns true.
  EXPECT_TRUE(watch.Stop(std::chrono::milliseconds(100)));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
