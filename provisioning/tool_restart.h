// Starting a new instance of the tool with the password on a pipe to its standard input.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace provisioning {

// Starts `program` with `args` (argv[1..]) directly, no shell, without waiting for it, its
// standard input a pipe into which `stdinLine` and a line feed are written before the pipe is
// closed. No other descriptor of this process is passed on. False when it cannot be started.
bool SpawnWithStdinLine(const std::filesystem::path &program, const std::vector<std::string> &args,
                        std::string_view stdinLine);

}  // namespace provisioning
