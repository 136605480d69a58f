#include "platform/session/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

SingleInstanceLock::~SingleInstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(const std::filesystem::path &lockFile, std::string *error) {
  if (m_fd >= 0) return Result::Acquired;
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = lockFile.string() + ": " + std::strerror(errno);
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Result::HeldByAnother;
    if (error) *error = lockFile.string() + ": " + std::strerror(e);
    return Result::Failed;
  }
  m_fd = fd;
  return Result::Acquired;
}

}  // namespace platform
