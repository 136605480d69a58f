// The provisioning tool's command line.
#include "provisioning/tool_options.h"

#include "core/number_reading.h"

#include <unistd.h>

#include <cerrno>

namespace provisioning {

ToolOptions ParseToolOptions(const std::vector<std::string> &given,
                             const std::function<std::string()> &readPasswordLine) {
  ToolOptions options;
  std::vector<std::string> args;
  // Arguments starting "-psn_" are removed before scanning, so none of them can be taken as an
  // option's value.
  for (const std::string &arg : given)
    if (arg.rfind("-psn_", 0) != 0) args.push_back(arg);
  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string &arg = args[i];
    if (arg != "-u" && arg != "-p" && arg != "-x" && arg != "-y") continue;
    std::string value;
    // The value is consumed here, so "-u -p" sets the user to "-p" and never reads "-p" as an
    // option.
    if (i + 1 < count) value = args[++i];
    if (arg == "-u") {
      options.user = value;
    } else if (arg == "-p") {
      // With no callback, "-" is kept as the literal password.
      options.password = value == "-" && readPasswordLine ? readPasswordLine() : value;
    } else if (arg == "-x") {
      options.windowX = ReadInteger(value);
    } else {
      options.windowY = ReadInteger(value);
    }
  }
  return options;
}

std::string ReadFirstLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of input (n == 0) ends the line just as a line feed does.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void SettleWindowPosition(int64_t screenWidth, int64_t screenHeight, int64_t &x, int64_t &y) {
  // Only both zero counts as not given; (0, 5) stays. For example, a 1920 × 1080 screen gives
  // (660, 165).
  if (x != 0 || y != 0) return;
  x = screenWidth / 2 - 300;
  y = screenHeight / 2 - 375;
}

}  // namespace provisioning
