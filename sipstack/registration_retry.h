// When the stack tries a failed registration again: after a first wait, doubling with each
// failure in a row up to a longest wait, spread by up to a quarter so that many clients refused
// at once do not come back at once. The longest wait is never exceeded, spread included.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace sipstack {

inline constexpr uint64_t kFirstRegistrationRetryMs = 60'000;
inline constexpr uint64_t kLongestRegistrationRetryMs = 300'000;
// After the connection of a held binding is lost the stack registers again at once, then comes
// back quickly (a registrar restarting is back in seconds): from this wait, doubling.
inline constexpr uint64_t kFirstReconnectRetryMs = 1'000;
// A binding held this long ends a run of failures: its loss is registered again at once.
inline constexpr uint64_t kStableBindingMs = 20'000;

struct RetrySchedule {
  uint64_t firstMs = kFirstRegistrationRetryMs;      // > 0
  uint64_t longestMs = kLongestRegistrationRetryMs;  // >= firstMs
};

// `failures` counts the failed attempts in a row (1 for the first); `spreadPercent` is 0..25
// (more is taken as 25). Waits that reach the longest one are spread below it instead of above.
inline uint64_t registrationRetryDelayMs(uint32_t failures, uint32_t spreadPercent,
                                         RetrySchedule schedule = {}) {
  const uint64_t longest = std::max(schedule.longestMs, schedule.firstMs);
  const uint32_t spread = std::min<uint32_t>(spreadPercent, 25);
  uint64_t base = schedule.firstMs;
  for (uint32_t i = 1; i < failures && base < longest; ++i) base *= 2;
  base = std::min(base, longest);
  const uint64_t spreadUp = base + base * spread / 100;
  if (spreadUp <= longest) return spreadUp;
  return longest - longest * spread / 100;
}

// The wait a 503's Retry-After asks for, held to the longest wait of the schedule; at least a
// second, so that "Retry-After: 0" does not make a busy loop of us.
inline uint64_t retryAfterDelayMs(uint32_t retryAfterSeconds, RetrySchedule schedule = {}) {
  const uint64_t asked = std::max<uint64_t>(uint64_t{retryAfterSeconds} * 1000, 1000);
  return std::min<uint64_t>(asked, std::max(schedule.longestMs, schedule.firstMs));
}

// How a registration failed.
enum class RegistrationFailure {
  Refused,         // a final response other than success (the registrar answered)
  NoAnswer,        // no response: not reachable, connection refused, time-out
  ConnectionLost,  // the TCP connection to the registrar closed
};

// One account's attempts, successes and failures, and the wait before its next attempt.
//
// A lost connection that carried a binding is registered again at once, and while bindings keep
// ending soon after their success (held less than the stable time) the attempts follow the quick
// schedule: a second, doubling up to the longest wait. Attempts that are not answered or lose
// their connection after such a loss follow it too (a registrar restarting refuses connections
// for a moment). Refusals, and failures before any binding was lost (a connection closed
// before any binding was held included: there is no binding to restore), follow the schedule
// (from a minute).
// Failures in a row are counted until a binding has been stable: a success alone does not end
// the count, so a registrar (or a load balancer) that answers 200 and then closes the
// connection or fails the next request is met with growing waits, not with a new REGISTER at
// once every time. Whatever the peer does, an account comes back at once at most once per
// stable time, and its other attempts are bounded by the two schedules.
class RegistrationBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RegistrationBackoff(RetrySchedule schedule = {}, uint64_t stableMs = kStableBindingMs)
      : m_schedule(schedule), m_stableMs(stableMs) {}

  // A new registration begins (first attempt, retry or renewal): no binding is held yet.
  void started() { m_bound = false; }
  // A REGISTER of the current registration succeeded at `now`.
  void succeeded(Clock::time_point now) {
    if (m_bound) return;
    m_bound = true;
    m_boundSince = now;
  }
  // The registration failed at `now` as `failure` says. `retryAfterSeconds` is a 503's
  // Retry-After, negative without one; `spreadPercent` 0..25 as for registrationRetryDelayMs.
  // Returns the wait in ms before the next attempt (0: at once).
  uint64_t failed(Clock::time_point now, RegistrationFailure failure, int64_t retryAfterSeconds,
                  uint32_t spreadPercent) {
    const bool held = m_bound;
    const bool stable = held && now - m_boundSince >= std::chrono::milliseconds(m_stableMs);
    m_bound = false;
    if (stable) {
      m_failures = 0;
      m_reconnecting = false;
    }
    if (failure == RegistrationFailure::ConnectionLost && held) {
      // The first loss of a binding since the last stable one: at once.
      const bool first = !m_reconnecting;
      m_reconnecting = true;
      if (first) return 0;
    }
    ++m_failures;
    const RetrySchedule quick{std::min(kFirstReconnectRetryMs, m_schedule.firstMs),
                              m_schedule.longestMs};
    if (retryAfterSeconds >= 0) {
      // What the registrar asks for, but never sooner than the quick schedule would come back:
      // "Retry-After: 0" after each short-lived success is no reason for a loop.
      const uint32_t asked = static_cast<uint32_t>(std::min<int64_t>(retryAfterSeconds, UINT32_MAX));
      return std::max(retryAfterDelayMs(asked, m_schedule),
                      registrationRetryDelayMs(m_failures, spreadPercent, quick));
    }
    const bool quickly = m_reconnecting && failure != RegistrationFailure::Refused;
    return registrationRetryDelayMs(m_failures, spreadPercent, quickly ? quick : m_schedule);
  }
  uint32_t failures() const { return m_failures; }  // failed attempts since the last stable binding

 private:
  RetrySchedule m_schedule;
  uint64_t m_stableMs;
  uint32_t m_failures = 0;
  bool m_reconnecting = false;  // a binding's connection was lost since the last stable binding
  bool m_bound = false;         // the current registration has succeeded
  Clock::time_point m_boundSince;
};

}  // namespace sipstack
