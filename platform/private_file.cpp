// Owner-only file access with O_NOFOLLOW and atomic replacement.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace platform {
namespace {

// Loops because write may take fewer bytes than asked; EINTR retries and any other error gives
// false.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int openPrivateAppend(const std::filesystem::path &path) {
  // O_NOFOLLOW refuses a link as the last path part, O_NONBLOCK keeps open from waiting on a FIFO,
  // and 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks run on the opened descriptor, so they judge the very file that will be written;
  // fchmod is called only when the permission bits differ from 0600.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool appendPrivateFile(const std::filesystem::path &path, std::string_view bytes) {
  int fd = openPrivateAppend(path);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes);
  // The close result counts too, so an error reported at close also makes the append fail.
  return ::close(fd) == 0 && ok;
}

bool replacePrivateFile(const std::filesystem::path &path, std::string_view bytes) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  // O_EXCL below makes the open fail if this name already exists, including as a link.
  tmp += ".tmp" + std::to_string(rd() % 1000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fsync comes before rename so the new content is on disk before the name points at it.
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the temporary file is removed and the target is left as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::optional<std::string> readFileNoFollow(const std::filesystem::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  // Reads until end of file, retrying on EINTR.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform
