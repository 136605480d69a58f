// One instance per user: the lock is exclusive across processes and freed when its holder ends.
#include "platform/session/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using Result = platform::SingleInstanceLock::Result;

// Tries the lock in a child process (locks are per open file, so a child sees what another
// program would). Returns the child's result.
Result tryInChild(const std::filesystem::path &file) {
  pid_t pid = fork();
  if (pid == 0) {
    platform::SingleInstanceLock lock;
    _exit(static_cast<int>(lock.Acquire(file)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<Result>(WEXITSTATUS(status));
}

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilTheFirstGoes) {
  testsupport::TempDir dir;
  auto file = dir / "program.lock";
  {
    platform::SingleInstanceLock first;
    ASSERT_EQ(first.Acquire(file), Result::Acquired);
    EXPECT_EQ(tryInChild(file), Result::HeldByAnother);
    platform::SingleInstanceLock sameProcess;
    EXPECT_EQ(sameProcess.Acquire(file), Result::HeldByAnother);
  }
  EXPECT_EQ(tryInChild(file), Result::Acquired);
}

// A start while the holder is still ending waits for it; one that would wait longer gives up.
TEST(SingleInstanceLock, WaitingAcquireGetsTheLockOnceTheHolderEnds) {
  testsupport::TempDir dir;
  auto file = dir / "program.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    platform::SingleInstanceLock lock;
    if (lock.Acquire(file) != Result::Acquired) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(600 * 1000);  // still ending
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  platform::SingleInstanceLock brief;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(brief.Acquire(file, nullptr, std::chrono::milliseconds(150)), Result::HeldByAnother);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  platform::SingleInstanceLock patient;
  EXPECT_EQ(patient.Acquire(file, nullptr, std::chrono::seconds(60)), Result::Acquired);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(SingleInstanceLock, UnusablePathFails) {
  testsupport::TempDir dir;
  std::string error;
  platform::SingleInstanceLock lock;
  EXPECT_EQ(lock.Acquire(dir / "missing" / "program.lock", &error), Result::Failed);
  EXPECT_NE(error.find("missing"), std::string::npos);
  // A symbolic link planted at the path is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_EQ(lock.Acquire(dir / "link.lock", &error), Result::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
