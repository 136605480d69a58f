// The program's watchers of the operating system, without a system bus of their own.
#include "core/runtime/os_watchers.h"

#include <gtest/gtest.h>

#include "support/thread_wakeups.h"

namespace {

// The activity thread holds the idle inhibitor asleep: no wake-ups of its own, and the quit
// request ends it at once, without the final wait.
TEST(OsWatchersTest, TheActivityThreadSleepsUntilTheQuitRequest) {
  OsWatchers watchers("Kalmi Dialcraft test");
  std::atomic<int> quitRequested{0};
  watchers.StartActivityThread(quitRequested);
  const pid_t thread = testsupport::threadNamed("activity");
  ASSERT_NE(thread, 0);
  const long wakeups = testsupport::wakeupsWhileIdle(thread, std::chrono::seconds(3));
  EXPECT_GE(wakeups, 0) << "it never slept through half a second";
  EXPECT_LE(wakeups, 1) << "woke " << wakeups << " times in 3 s";
  quitRequested = 1;
  watchers.QuitRequested();
  EXPECT_TRUE(testsupport::threadEnds(thread));
  watchers.AwaitActivityThread(std::chrono::milliseconds(2000));
}

}  // namespace
