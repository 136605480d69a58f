// The provisioning tool's command line.
#include "provisioning/tool_options.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace provisioning {

ToolOptions ParseToolOptions(const std::vector<std::string> &given,
                             const std::function<std::string()> &readPasswordLine) {
  ToolOptions options;
  std::vector<std::string> args;
  for (const std::string &arg : given)
    if (arg.rfind("-psn_", 0) != 0) args.push_back(arg);
  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string &arg = args[i];
    if (arg != "-u" && arg != "-p" && arg != "-x" && arg != "-y") continue;
    std::string value;
    if (i + 1 < count) value = args[++i];
    if (arg == "-u") {
      options.user = value;
    } else if (arg == "-p") {
      options.password = value == "-" && readPasswordLine ? readPasswordLine() : value;
    } else if (arg == "-x") {
      options.windowX = ReadLooseInteger(value);
    } else {
      options.windowY = ReadLooseInteger(value);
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
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int64_t ReadLooseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) break;
    value = value > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)
                ? kLimit
                : value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  const auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

void SettleWindowPosition(int64_t screenWidth, int64_t screenHeight, int64_t &x, int64_t &y) {
  if (x != 0 || y != 0) return;
  x = screenWidth / 2 - 300;
  y = screenHeight / 2 - 375;
}

}  // namespace provisioning
