// One running instance per user and program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace platform {

// An exclusive lock on a file in the user's private data folder, held for the life of the
// object (and dropped by the kernel when the process ends, however it ends).
class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock &) = delete;
  SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

  enum class Result { Acquired, HeldByAnother, Failed };

  // Creates `lockFile` (0600) when missing and takes the lock, trying again every 100 ms for up
  // to `wait` while another process holds it (an instance that is still ending lets go when its
  // process is gone). `error` gets the reason on Failed.
  Result Acquire(const std::filesystem::path &lockFile, std::string *error = nullptr,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  int m_fd = -1;
};

}  // namespace platform
