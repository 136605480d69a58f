// Program location and per-user data folder on Linux.
#include "platform/app_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::optional<fs::path> userRuntimeDir(const std::string &program, std::string *why, const fs::path &fallbackBase) {
  struct stat st {};
  if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
      return fs::path(xdg);
  }
  const fs::path dir = fallbackBase / (program + "-" + std::to_string(::geteuid()));
  auto refuse = [&](const std::string &reason) -> std::optional<fs::path> {
    if (why) *why = dir.string() + " " + reason;
    return std::nullopt;
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse("cannot be created: " + std::string(std::strerror(errno)));
  if (::lstat(dir.c_str(), &st) != 0) return refuse("cannot be read: " + std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  if ((st.st_mode & 077) != 0) return refuse("may be used by other users (mode not 0700)");
  return dir;
}

}  // namespace platform
