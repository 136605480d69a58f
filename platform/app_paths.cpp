// Program location and per-user data folder on Linux.
#include "platform/app_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

fs::path executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::string programName() { return executablePath().stem().string(); }

fs::path resourceDir() { return executablePath().parent_path() / "resources"; }

fs::path userDataDir(const std::string &program) {
  fs::path base;
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char *home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / program / "";
}

bool ensurePrivateDir(const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  // A path with a trailing separator names the folder itself.
  fs::path real = dir.has_filename() ? dir : dir.parent_path();
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  return ::chmod(real.c_str(), 0700) == 0;
}

}  // namespace platform
