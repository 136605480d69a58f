// The login manager (systemd-logind) on the system bus: sleep and wake notices, and the
// inhibitor locks that delay sleep or keep the machine from idling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// An inhibitor lock: held while the object holds the descriptor logind handed out; released
// by Release() or the destructor. Moveable.
class InhibitorLock {
 public:
  InhibitorLock() = default;
  explicit InhibitorLock(int fd) : m_fd(fd) {}
  ~InhibitorLock() { Release(); }
  InhibitorLock(InhibitorLock &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  InhibitorLock &operator=(InhibitorLock &&other) noexcept;
  InhibitorLock(const InhibitorLock &) = delete;
  InhibitorLock &operator=(const InhibitorLock &) = delete;

  bool held() const { return m_fd >= 0; }
  void Release();

 private:
  int m_fd = -1;
};

// Asks logind for a lock: `what` e.g. "sleep" or "idle", `mode` "delay" or "block". An empty
// lock, with the bus's reason in `error`, when the bus or logind is not there or refuses.
// Opens its own connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set). Any thread.
InhibitorLock TakeInhibitor(const std::string &what, const std::string &who, const std::string &why,
                            const std::string &mode, std::string *error = nullptr);

// Follows logind's PrepareForSleep signal on a thread of its own. While the machine is awake it
// holds a "delay" sleep lock, so logind waits (up to its own limit) until SleepHandled() says the
// program has finished its work for the sleep; after the wake the lock is taken again.
class SleepWatch {
 public:
  struct Callbacks {
    std::function<void()> willSleep;  // PrepareForSleep(true): the machine is about to sleep
    std::function<void()> didWake;    // PrepareForSleep(false): it woke up
  };

  SleepWatch();
  ~SleepWatch();
  SleepWatch(const SleepWatch &) = delete;
  SleepWatch &operator=(const SleepWatch &) = delete;

  // Connects and subscribes; the callbacks run on the watch thread and must only post. False,
  // with a reason, when the system bus is not reachable.
  bool Start(Callbacks callbacks, const std::string &who, std::string *error = nullptr);

  // Lets the pending sleep go ahead: releases the delay lock. Any thread; harmless when no lock
  // is held.
  void SleepHandled();

  // True while the delay lock is held.
  bool HoldingDelay() const;

  // Stops the thread (bounded wait) and releases the lock.
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace platform
