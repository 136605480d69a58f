// Taking the telephony down when the machine sleeps or the default route goes, and bringing it
// back once the machine is awake and the route is there. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the recovery does to the rest of the program; every slot must be set.
struct TelephonyRecoveryOperations {
  std::function<void(const std::string &line)> log;
  std::function<bool()> hasCalls;
  std::function<void()> releaseSoundDevice;  // null sound device
  std::function<void()> stopTones;
  std::function<void()> destroyStackQuietly;  // nothing sent: no BYE, no unregistration
  std::function<void()> clearCalls;
  std::function<bool()> initStack;  // true when the stack runs
  std::function<void()> createTones;
  std::function<void(const std::string &event)> sendEvent;  // "EVT " is added by the sender
  std::function<void(bool up)> setNetworkUp;
  std::function<void()> stopPollers;
  std::function<void()> startPollers;
  std::function<void()> wakeOrRouteBack;  // e.g. an early portal session renewal; may be empty
  std::function<void(int delayMs)> scheduleRetry;  // calls RetryStart() after the delay
  std::function<void()> cancelRetry;
  std::function<void()> sleepReady;  // the teardown for a sleep is done; may be empty
  // True when the running stack's transports sit on another address than a start now would
  // take (the default route came or moved); false for a fixed transport address. May be empty.
  std::function<bool()> stackAddressStale;
};

class TelephonyRecovery {
 public:
  explicit TelephonyRecovery(TelephonyRecoveryOperations operations) : m_ops(std::move(operations)) {}

  // Start-up ran the stack (or failed to, which ends the program).
  void StackStartedAtStartup() { m_stackRunning = true; }

  // The events. Unpaired or repeated ones are harmless: the stack is torn down only while it
  // runs and started only while it is down, awake and routed.
  void WillSleep();
  void DidWake();
  void RouteLost();
  // A default route is there again, or for the first time: a stack that runs on another address
  // (loopback, when the program started without a route) is torn down and started again.
  void RouteBack();
  // The default route stayed but moved to another interface or source address: a stack on the
  // old address is torn down and started again as after a wake; otherwise nothing happens.
  void RouteMoved();
  // A portal login finished (a later chance to start a stack that is still down).
  void PortalLoginOk() { TryStart(); }
  // The retry timer fired.
  void RetryStart() { TryStart(); }

  void SetLastRegAccountId(int32_t id) { m_lastRegAccountId = id; }
  int32_t LastRegAccountId() const { return m_lastRegAccountId; }
  bool StackRunning() const { return m_stackRunning; }
  bool RestartPending() const { return m_restartPending; }
  bool NetworkUp() const { return m_networkUp; }
  bool Asleep() const { return m_asleep; }
  int NextRetryDelayMs() const { return m_retryDelayMs; }

  static constexpr int kFirstRetryMs = 1000;
  static constexpr int kLongestRetryMs = 30000;

 private:
  bool StackOnStaleAddress() const;
  void TearDown(const std::string &cause);
  void BringBack(const std::string &cause);
  void TryStart();

  TelephonyRecoveryOperations m_ops;
  bool m_stackRunning = false;
  bool m_restartPending = false;
  bool m_networkUp = true;
  bool m_asleep = false;
  bool m_pollersRunning = true;
  int32_t m_lastRegAccountId = 0;
  int m_retryDelayMs = kFirstRetryMs;
};
