// Runs an external program (no shell) with optional standard input and captures its output.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;    // standard output
  std::string err;    // standard error
};

// argv[0] is looked up in PATH. Blocks until the program ends.
CommandResult runCommand(const std::vector<std::string> &argv, const std::string &input = {});

// Hexadecimal of bytes, lower case, no separators.
std::string toHex(const std::string &bytes);

}  // namespace testsupport
