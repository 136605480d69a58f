// The tool's command line and its restart with the password on a pipe.
#include "provisioning/tool_options.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "provisioning/tool_restart.h"
#include "support/temp_dir.h"

namespace provisioning {
namespace {

// Each option takes the next argument verbatim, even one that looks like an option. A missing
// value at the end leaves the default, a repeated option keeps the last value, unknown options are
// skipped, and "-psn_..." is removed first, so "-u -psn_0_123 bob" gives user bob.
TEST(ToolOptionsTest, OptionsTakeTheNextArgument) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    ToolOptions expected;
  } cases[] = {
      {"none", {}, {"", "", 0, 0}},
      {"all", {"-u", "anna", "-p", "pw", "-x", "100", "-y", "200"}, {"anna", "pw", 100, 200}},
      {"user last", {"-p", "pw", "-u"}, {"", "pw", 0, 0}},
      {"value is never an option", {"-u", "-p", "x"}, {"-p", "", 0, 0}},
      {"later wins", {"-u", "a", "-u", "b"}, {"b", "", 0, 0}},
      {"unknown ignored", {"--help", "-U", "z", "-x", "5"}, {"", "", 5, 0}},
      {"psn argument removed before the scan", {"-u", "-psn_0_123", "bob"}, {"bob", "", 0, 0}},
      {"blanks kept", {"-u", "  ", "-p", "a b"}, {"  ", "a b", 0, 0}},
  };
  for (const Case &c : cases) {
    const ToolOptions o = ParseToolOptions(c.args, [] { return std::string("from stdin"); });
    EXPECT_EQ(o.user, c.expected.user) << c.name;
    EXPECT_EQ(o.password, c.expected.password) << c.name;
    EXPECT_EQ(o.windowX, c.expected.windowX) << c.name;
    EXPECT_EQ(o.windowY, c.expected.windowY) << c.name;
  }
}

TEST(ToolOptionsTest, HyphenPasswordComesFromStandardInput) {
  int calls = 0;
  // Only the password value "-" makes the parser call the reader, once.
  const ToolOptions o = ParseToolOptions({"-p", "-", "-u", "x"}, [&] {
    ++calls;
    return std::string("piped");
  });
  EXPECT_EQ(o.password, "piped");
  EXPECT_EQ(calls, 1);
}

TEST(ToolOptionsTest, FirstLineOfAPipe) {
  struct Case {
    const char *name;
    std::string input;
    std::string line;
  } cases[] = {{"line feed", "secret\nrest", "secret"},
               {"carriage return", "s3\r\n", "s3"},
               {"no line feed", "abc", "abc"},
               {"empty", "", ""},
               {"utf-8", "gr\xC3\xBCn\n", "gr\xC3\xBCn"}};
  for (const Case &c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The whole input is written and the write end closed before reading. Input without a line
    // feed then ends at end of file, and these few bytes fit the pipe's buffer, so the write does
    // not block.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    EXPECT_EQ(ReadFirstLine(fds[0]), c.line) << c.name;
    ::close(fds[0]);
  }
}

TEST(ToolOptionsTest, PositionsAreReadLoosely) {
  struct Case {
    const char *text;
    int64_t value;
  } cases[] = {{"100", 100}, {"$1F", 31}, {"%101", 5}, {"abc", 0}, {"-25px", -25}, {" \t+7", 7}, {"", 0}};
  for (const Case &c : cases) {
    // An empty reader is passed because no case uses "-" as a password.
    EXPECT_EQ(ParseToolOptions({"-x", c.text}, {}).windowX, c.value) << c.text;
    EXPECT_EQ(ParseToolOptions({"-y", c.text}, {}).windowY, c.value) << c.text;
  }
}

TEST(ToolOptionsTest, DefaultPositionCentresTheMainLayout) {
  int64_t x = 0, y = 0;
  SettleWindowPosition(1920, 1080, x, y);
  EXPECT_EQ(x, 660);
  EXPECT_EQ(y, 165);
  // A set x of 100 with y 0 is kept as is; only the pair 0, 0 is replaced by the centred position.
  x = 100, y = 0;
  SettleWindowPosition(1920, 1080, x, y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 0);
}

TEST(ToolRestartTest, NewInstanceGetsArgumentsWholeAndThePasswordOnItsInput) {
  testsupport::TempDir dir;
  const auto out = dir / "seen";
  // The child writes its arguments and its standard input to a file; no shell is involved in
  // starting it (the script is the program's own argument).
  const std::string script = "import sys; open(sys.argv[1],'w').write('|'.join(sys.argv[2:]) + '#' + sys.stdin.read())";
  ASSERT_TRUE(SpawnWithStdinLine("/usr/bin/python3", {"-c", script, out.string(), "-u", "anna maria", "-p", "-"},
                                 "pw with \"quotes\" and $HOME"));
  int status = 0;  // the child is ours: wait for it to end
  // waitpid(-1) reaps children until none are left, so the file is complete before it is read.
  while (::waitpid(-1, &status, 0) > 0) {
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The password arrives as one line, with its quotes and $HOME kept literally because no shell
  // expands them.
  EXPECT_EQ(text.str(), "-u|anna maria|-p|-#pw with \"quotes\" and $HOME\n");
  // A program that does not exist makes the spawn report failure.
  EXPECT_FALSE(SpawnWithStdinLine(dir / "missing-program", {}, "x"));
}

}  // namespace
}  // namespace provisioning
