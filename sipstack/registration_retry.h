// When the stack tries a failed registration again: never sooner than a minute, doubling with
// each failure in a row up to half an hour, spread by up to a quarter so that many clients
// refused at once do not come back at once.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sipstack {

inline constexpr uint64_t kFirstRegistrationRetryMs = 60'000;
inline constexpr uint64_t kLongestRegistrationRetryMs = 1'800'000;

// `failures` counts the failed attempts in a row (1 for the first); `spreadPercent` is 0..25.
inline uint64_t registrationRetryDelayMs(uint32_t failures, uint32_t spreadPercent) {
  const uint32_t doublings = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 5);
  const uint64_t base = std::min(kFirstRegistrationRetryMs << doublings, kLongestRegistrationRetryMs);
  return base + base * std::min<uint32_t>(spreadPercent, 25) / 100;
}

}  // namespace sipstack
