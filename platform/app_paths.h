// Where the running program lives and where it keeps its per-user data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Absolute path of the running executable (from /proc/self/exe). Empty when unknown.
std::filesystem::path executablePath();

// File name of the running executable without its extension ("kalmi-dialcraft").
std::string programName();

// The program's resource folder: "resources" beside the executable.
std::filesystem::path resourceDir();

// The per-user data folder of a program: $XDG_CONFIG_HOME/<program>/ (or ~/.config/<program>/),
// with a trailing separator. Does not create it.
std::filesystem::path userDataDir(const std::string &program);

// Creates `dir` (and missing parents) and makes the last component 0700.
// Returns false when it cannot be created or is not a directory owned by this user.
bool ensurePrivateDir(const std::filesystem::path &dir);

// The folder for a program's files of one run that only this user may reach (its log):
// $XDG_RUNTIME_DIR when it names (absolutely) a directory of this user that neither group nor
// others may write; else `fallbackBase`/<program>-<uid>, created 0700, and refused when it exists
// as anything but a directory of this user without group or other permissions (a link counts as
// not a directory). nullopt when refused, with `*why` (when given) saying why in words.
std::optional<std::filesystem::path> userRuntimeDir(const std::string &program, std::string *why = nullptr,
                                                    const std::filesystem::path &fallbackBase = "/tmp");

}  // namespace platform
