/*
 * Takes an exclusive flock on a per-user lock file, so only one process holds it at a time. The
 * descriptor stays open in the object, and the lock lasts until the destructor closes it or the
 * process ends.
 */
#include "platform/session/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {

SingleInstanceLock::~SingleInstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(const std::filesystem::path &lockFile, std::string *error,
                                                       std::chrono::milliseconds wait) {
  // A second Acquire on an object that already holds the lock returns Acquired without opening the
  // file again.
  if (m_fd >= 0) return Result::Acquired;
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = lockFile.string() + ": " + std::strerror(errno);
    return Result::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A non-blocking flock polled every 100 ms until `deadline`. With the default zero wait, a held
  // lock gives HeldByAnother after the first try.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ::close(fd);
    if (e == EWOULDBLOCK) return Result::HeldByAnother;
    if (error) *error = lockFile.string() + ": " + std::strerror(e);
    return Result::Failed;
  }
  m_fd = fd;
  return Result::Acquired;
}

}  // namespace platform
