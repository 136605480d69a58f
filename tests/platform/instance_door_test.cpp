// The running instance's door: a second start is answered "raised" while the instance runs,
// "ending" while it ends, and finds nobody once the door is closed or when only a stale socket
// file of an earlier run is left.
#include "platform/session/instance_door.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "support/temp_dir.h"

namespace {

using Answer = platform::InstanceDoor::Answer;
constexpr std::chrono::milliseconds kLimit{2000};

TEST(InstanceDoor, AnswersRaisedWhileRunningAndEndingOnceEnding) {
  testsupport::TempDir dir;
  const auto file = dir / "program.sock";
  std::atomic<bool> ending{false};
  std::atomic<int> raised{0};
  platform::InstanceDoor door;
  std::string error;
  ASSERT_TRUE(door.Open(file, [&] {
    if (ending) return false;
    ++raised;
    return true;
  }, &error)) << error;

  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::Raised);
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::Raised);
  EXPECT_EQ(raised.load(), 2);
  ending = true;
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::Ending);
  EXPECT_EQ(raised.load(), 2);

  door.Close();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::NoAnswer);
}

// An earlier run that ended without closing its door left its socket file: nobody answers
// there, and the next instance's door replaces it.
TEST(InstanceDoor, AStaleSocketFileIsNoAnswerAndIsReplaced) {
  testsupport::TempDir dir;
  const auto file = dir / "program.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, file.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::NoAnswer);
  platform::InstanceDoor door;
  ASSERT_TRUE(door.Open(file, [] { return true; }));
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::Raised);
}

// A client that connects and says nothing neither blocks the door for long nor gets an
// answer; the next asker is served.
TEST(InstanceDoor, ASilentClientDoesNotBlockTheNextAsker) {
  testsupport::TempDir dir;
  const auto file = dir / "program.sock";
  platform::InstanceDoor door;
  ASSERT_TRUE(door.Open(file, [] { return true; }));
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, file.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(platform::InstanceDoor::Ask(file, std::chrono::milliseconds(5000)), Answer::Raised);
  ::close(silent);
}

TEST(InstanceDoor, APathTooLongForASocketIsRefusedWithItsReason) {
  testsupport::TempDir dir;
  const auto file = dir / (std::string(120, 'x') + ".sock");
  platform::InstanceDoor door;
  std::string error;
  EXPECT_FALSE(door.Open(file, [] { return true; }, &error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  EXPECT_EQ(platform::InstanceDoor::Ask(file, kLimit), Answer::NoAnswer);
}

}  // namespace
