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
// After the connection of a stable binding closed the stack registers again at once; when that
// fails it comes back quickly at first (a registrar restarting is back in seconds).
inline constexpr uint64_t kFirstReconnectRetryMs = 1'000;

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

// One account's attempts, successes and failures, and the wait before its next attempt.
//
// Failures in a row are counted until a binding has been stable: held at least the first wait of
// the schedule. A success alone does not end the count, so a registrar (or a load balancer) that
// answers 200 and then closes the connection or fails the next request is met with the growing
// waits of the schedule, not with a new REGISTER at once every time. A stable binding whose
// connection closed is registered again at once, and its failures then start from the quick
// schedule (a second, doubling). Whatever the peer does, the attempts of an account are bounded
// by the schedule: at most one per first wait while bindings hold, fewer and fewer while they fail.
class RegistrationBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RegistrationBackoff(RetrySchedule schedule = {}) : m_schedule(schedule) {}

  // A new registration begins (first attempt, retry or renewal): no binding is held yet.
  void started() { m_bound = false; }
  // A REGISTER of the current registration succeeded at `now`.
  void succeeded(Clock::time_point now) {
    if (m_bound) return;
    m_bound = true;
    m_boundSince = now;
  }
  // The registration failed at `now`: its connection closed (`connectionLost`), or it was refused
  // or not answered. `retryAfterSeconds` is a 503's Retry-After, negative without one;
  // `spreadPercent` 0..25 as for registrationRetryDelayMs. Returns the wait in ms before the next
  // attempt (0: at once).
  uint64_t failed(Clock::time_point now, bool connectionLost, int64_t retryAfterSeconds,
                  uint32_t spreadPercent) {
    const bool stable =
        m_bound && now - m_boundSince >= std::chrono::milliseconds(m_schedule.firstMs);
    m_bound = false;
    if (stable) {
      m_failures = 0;
      m_reconnecting = false;
      if (connectionLost) {
        m_reconnecting = true;
        return 0;
      }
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
    return registrationRetryDelayMs(m_failures, spreadPercent, m_reconnecting ? quick : m_schedule);
  }
  uint32_t failures() const { return m_failures; }  // failed attempts since the last stable binding

 private:
  RetrySchedule m_schedule;
  uint32_t m_failures = 0;
  bool m_reconnecting = false;  // counting from the quick schedule after a stable binding's loss
  bool m_bound = false;         // the current registration has succeeded
  Clock::time_point m_boundSince;
};

}  // namespace sipstack
