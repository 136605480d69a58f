// The provisioning tool's command line: -u user, -p password ("-" reads it from standard
// input), -x and -y window position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace provisioning {

struct ToolOptions {
  std::string user;      // ArgUser
  std::string password;  // ArgPassword
  int64_t windowX = 0;   // WindowPosX, 0 = not given
  int64_t windowY = 0;   // WindowPosY, 0 = not given
};

// Scans `args` (without the program path). Each option takes the next argument as its value,
// which is then not read as an option; a later option overrides an earlier one; an option as
// the last argument gets an empty value (0 for -x and -y); -x and -y are read with ReadInteger
// (core/number_reading.h: "$1F" is 31, "abc" 0, "-25px" -25); arguments starting "-psn_" and
// every unknown argument are ignored. For "-p -", `readPasswordLine` supplies the password
// (called at that moment).
ToolOptions ParseToolOptions(const std::vector<std::string> &args,
                             const std::function<std::string()> &readPasswordLine);

// The first line of `fd` (standard input): the bytes up to the first line feed or the end,
// without the line feed and a carriage return before it. Reads byte by byte, so nothing after
// the line is consumed.
std::string ReadFirstLine(int fd);

// The default window position: both values 0 become (screenWidth / 2 - 300,
// screenHeight / 2 - 375), centring the 600 x 750 main layout; otherwise both stay.
void SettleWindowPosition(int64_t screenWidth, int64_t screenHeight, int64_t &x, int64_t &y);

}  // namespace provisioning
