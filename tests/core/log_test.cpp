// The log file: line format, whole lines under concurrency, nothing after the last line, and no
// writes through links.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string readLog(const fs::path &p) { return platform::readFileNoFollow(p).value_or("<missing>"); }

}  // namespace

TEST(Log, LinesCarryTimeStampAndTextUnchanged) {
  testsupport::TempDir dir;
  auto path = (dir / "prog.log").string();
  platform::appendPrivateFile(path, "previous run\n");
  SetLogFile(path);
  EXPECT_FALSE(fs::exists(path)) << "the previous run's log is deleted";
  WriteLog("AppDir: /opt/x");
  WriteLog("");
  WriteLog("\r\n\r\nSTOPPED\r\n");
  std::string text = readLog(path);
  std::regex re("^\\d\\d:\\d\\d:\\d\\d AppDir: /opt/x\n\\d\\d:\\d\\d:\\d\\d \n\\d\\d:\\d\\d:\\d\\d \r\n\r\nSTOPPED\r\n\n$");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetLogFile("");
}

// Threads left running at the end of the program write after the last line: dropped, while it
// stays the last line.
TEST(Log, NothingFollowsTheLastLine) {
  testsupport::TempDir dir;
  auto path = (dir / "last.log").string();
  SetLogFile(path);
  std::atomic<bool> go{true};
  std::thread late([&] {
    while (go.load()) WriteLog("late line");
  });
  WriteLog("before");
  WriteLastLog("\r\n\r\nSTOPPED\r\n");
  const std::string atEnd = readLog(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  go = false;
  late.join();
  WriteLog("after");
  const std::string text = readLog(path);
  EXPECT_EQ(text, atEnd);
  const std::string stopped = "\r\n\r\nSTOPPED\r\n\n";
  ASSERT_GE(text.size(), stopped.size());
  EXPECT_EQ(text.substr(text.size() - stopped.size()), stopped);
  SetLogFile("");
}

TEST(Log, ConcurrentLinesStayWhole) {
  testsupport::TempDir dir;
  auto path = (dir / "threads.log").string();
  SetLogFile(path);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'a' + t));
    });
  }
  for (auto &th : threads) th.join();
  std::istringstream in(readLog(path));
  std::regex re("^\\d\\d:\\d\\d:\\d\\d thread (\\d) line (\\d+) ([a-h])+$");
  int count = 0;
  std::vector<int> next(kThreads, 0);
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
    EXPECT_EQ(line.back(), 'a' + t);
  }
  EXPECT_EQ(count, kThreads * kLines);
  SetLogFile("");
}

TEST(Log, PlantedSymlinkIsNotFollowedAndUnsetPathDropsLines) {
  testsupport::TempDir dir;
  auto victim = dir / "victim";
  platform::appendPrivateFile(victim, "untouched");
  auto path = (dir / "planted.log").string();
  SetLogFile(path);
  fs::create_symlink(victim, path);  // planted after start-up removed the old file
  WriteLog("must not reach the victim");
  EXPECT_EQ(readLog(victim), "untouched");

  SetLogFile("");
  WriteLog("dropped");  // no path: silently dropped
  SetLogFile((dir / "nofolder" / "x.log").string());
  WriteLog("dropped too");
  EXPECT_FALSE(fs::exists(dir / "nofolder"));
  SetLogFile("");
}

// The log's file is taken away while lines are being written (deleted, renamed away, replaced by
// a link): the next line goes to a file created afresh at the path, 0600, never to the old one
// nor through the link.
TEST(Log, FileTakenAwayMidRunIsCreatedAgain) {
  struct Case {
    const char *name;
    bool plantLink;  // a symbolic link stands at the path afterwards
    bool rename;     // the file is renamed away instead of deleted
  };
  const Case cases[] = {{"Deleted", false, false}, {"RenamedAway", false, true}, {"ReplacedByLink", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto path = (dir / "prog.log").string();
    const auto victim = dir / "victim";
    platform::appendPrivateFile(victim, "untouched");
    SetLogFile(path);
    WriteLog("first");
    if (c.rename) {
      fs::rename(path, dir / "old.log");
    } else {
      fs::remove(path);
    }
    if (c.plantLink) fs::create_symlink(victim, path);
    WriteLog("second");
    WriteLog("third");
    EXPECT_EQ(readLog(victim), "untouched");
    if (c.rename) {
      EXPECT_NE(readLog(dir / "old.log").find("first"), std::string::npos);
      EXPECT_EQ(readLog(dir / "old.log").find("second"), std::string::npos);
    }
    if (c.plantLink) {
      EXPECT_TRUE(fs::is_symlink(path));
    } else {
      const std::string text = readLog(path);
      EXPECT_TRUE(std::regex_match(text, std::regex("^\\d\\d:\\d\\d:\\d\\d second\n\\d\\d:\\d\\d:\\d\\d third\n$"))) << text;
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    SetLogFile("");
  }
}

// Something planted at the log's path after start-up (another user's file, a FIFO, a link to a
// file of ours, a second name of a file of ours) costs the lines written meanwhile and nothing
// else: no write lands in another file, no line waits for a FIFO reader, and once the path is
// free again the log goes on.
TEST(Log, PlantedPathNeitherBlocksNorIsWrittenThrough) {
  enum class Plant { OtherUsersFile, Fifo, SymbolicLink, HardLink };
  struct Case {
    const char *name;
    Plant plant;
  };
  const Case cases[] = {{"another user's file", Plant::OtherUsersFile},
                        {"FIFO", Plant::Fifo},
                        {"symbolic link", Plant::SymbolicLink},
                        {"hard link", Plant::HardLink}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plant == Plant::OtherUsersFile && ::geteuid() != 0) continue;  // chown needs root
    testsupport::TempDir dir;
    const auto path = (dir / "prog.log").string();
    const auto victim = dir / "victim";
    platform::appendPrivateFile(victim, "untouched");
    SetLogFile(path);
    switch (c.plant) {
      case Plant::OtherUsersFile:
        platform::appendPrivateFile(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Plant::SymbolicLink:
        fs::create_symlink(victim, path);
        break;
      case Plant::HardLink:
        fs::create_hard_link(victim, path);
        break;
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
      WriteLog("planted");
      written = true;
    });
    for (int i = 0; i < 500 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!written) {
      // Let the blocked writer go before failing.
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      writer.join();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << "WriteLog waited on the planted path";
    } else {
      writer.join();
    }
    EXPECT_EQ(readLog(victim), "untouched");
    if (c.plant == Plant::OtherUsersFile) EXPECT_EQ(readLog(path), "theirs");

    fs::remove(path);
    WriteLog("free again");
    EXPECT_TRUE(std::regex_match(readLog(path), std::regex("^\\d\\d:\\d\\d:\\d\\d free again\n$"))) << readLog(path);
    SetLogFile("");
  }
}

// The log's folder is the user's own: $XDG_RUNTIME_DIR when it is private, else a 0700 folder of
// the program's in /tmp; with neither, no path and a reason.
TEST(Log, DefaultPathIsInAFolderOfTheUsersAlone) {
  testsupport::TempDir dir;
  const char *saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(DefaultLogFilePath("kalmi-dialcraft"), (dir / "kalmi-dialcraft.log").string());

  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string program = "kalmi-log-test-" + std::to_string(::getpid());
  const fs::path folder = "/tmp/" + program + "-" + std::to_string(::geteuid());
  EXPECT_EQ(DefaultLogFilePath(program), (folder / (program + ".log")).string());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::string why;
  EXPECT_EQ(DefaultLogFilePath(program, &why), "");
  EXPECT_NE(why.find(folder.string()), std::string::npos) << why;
  fs::remove(folder);

  if (saved) ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
}

// A file of the user's own that reappears at the path before the run's first line (another run
// still ending writes its last lines) is emptied by that first line, after the checks: the log
// holds this run only. Later reopens append.
TEST(Log, FirstLineOfTheRunEmptiesAFileOfOurs) {
  testsupport::TempDir dir;
  const auto path = (dir / "prog.log").string();
  SetLogFile(path);
  platform::appendPrivateFile(path, "an earlier run's line\n");
  WriteLog("first");
  fs::rename(path, dir / "away.log");
  platform::appendPrivateFile(path, "kept\n");
  WriteLog("second");
  EXPECT_TRUE(std::regex_match(readLog(dir / "away.log"), std::regex("^\\d\\d:\\d\\d:\\d\\d first\n$")))
      << readLog(dir / "away.log");
  EXPECT_TRUE(std::regex_match(readLog(path), std::regex("^kept\n\\d\\d:\\d\\d:\\d\\d second\n$"))) << readLog(path);
  SetLogFile("");
}
