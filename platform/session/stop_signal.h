// A stop request that a waiting thread sees at once, however it waits: on a condition variable
// or blocked in poll().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  // Raises the flag and wakes every waitFor() and waitForFd() at once. Any thread; idempotent.
  void raise();
  // Lowers the flag again. Only while no thread waits on it (before a worker is started).
  void clear();
  bool raised() const { return m_raised.load(); }
  // The flag itself, for calls that watch an abort flag (portal reads, lock waits). Lives as long
  // as this object.
  const std::atomic<bool> *flag() const { return &m_raised; }

  // Sleeps up to `period` (any length, no wake-up before it ends); true when the flag is raised
  // (checked before and after).
  bool waitFor(std::chrono::milliseconds period);

  // Sleeps without a time limit while `idle()` is true and the flag is not raised; `idle` is
  // evaluated under the signal's lock, at the start and after every nudge(). True when raised.
  bool waitWhile(const std::function<bool()> &idle);
  // Wakes waitWhile() to evaluate its `idle` again. Call after changing what `idle` reads. Any
  // thread.
  void nudge();

  // Blocks in poll() until `fd` reports one of `events`, `timeoutMs` passes (negative: no limit),
  // or the flag is raised. Returns poll()'s revents for `fd`: 0 on time-out, on a raised flag and
  // on an interrupted poll. When no wake descriptor can be made (no eventfd) the wait is cut to
  // 100 ms so that the flag is still seen soon. The waiting thread only; one waiter at a time.
  short waitForFd(int fd, short events, int timeoutMs);

 private:
  std::atomic<bool> m_raised{false};
  std::mutex m_mutex;  // guards m_wakeFd and orders raise() against the waits' flag checks
  std::condition_variable m_wake;
  int m_wakeFd = -1;  // eventfd made by the first waitForFd(), readable once the flag is raised
};

}  // namespace platform
