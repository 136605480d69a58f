// When the stack tries a failed registration again: after a first wait, doubling with each
// failure in a row up to a longest wait, spread by up to a quarter so that many clients refused
// at once do not come back at once. The longest wait is never exceeded, spread included.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sipstack {

inline constexpr uint64_t kFirstRegistrationRetryMs = 60'000;
inline constexpr uint64_t kLongestRegistrationRetryMs = 300'000;
// After the connection that carried a registration closed the stack registers again at once;
// when that fails it comes back quickly at first (a registrar restarting is back in seconds).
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

}  // namespace sipstack
