// The stop request: a flag, a condition variable and an eventfd raised together.
#include "platform/session/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

StopSignal::~StopSignal() {
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void StopSignal::raise() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_raised = true;
  m_wake.notify_all();
  if (m_wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);  // fails only when already readable
  }
}

void StopSignal::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_raised = false;
  if (m_wakeFd >= 0) {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &value, sizeof value);
  }
}

bool StopSignal::waitFor(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_wake.wait_for(lock, period, [this] { return m_raised.load(); });
}

bool StopSignal::waitWhile(const std::function<bool()> &idle) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait(lock, [&] { return m_raised.load() || !idle(); });
  return m_raised.load();
}

void StopSignal::nudge() {
  // Taking the lock orders the caller's change before the waiter's next look at `idle`.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wake.notify_all();
}

short StopSignal::waitForFd(int fd, short events, int timeoutMs) {
  int wakeFd;
  {
    // Checked under the lock that raise() takes: a raise after this point finds the descriptor.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_raised) return 0;
    if (m_wakeFd < 0) m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wakeFd = m_wakeFd;
  }
  if (wakeFd < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};  // poll skips a negative descriptor
  if (::poll(fds, 2, timeoutMs) <= 0) return 0;
  return fds[0].revents;
}

}  // namespace platform
