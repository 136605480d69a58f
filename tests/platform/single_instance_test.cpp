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
