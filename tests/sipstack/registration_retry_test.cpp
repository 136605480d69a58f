// The schedule of the stack's own attempts after a failed registration.
#include "sipstack/registration_retry.h"

#include <gtest/gtest.h>

namespace {

using sipstack::registrationRetryDelayMs;
using sipstack::retryAfterDelayMs;
using sipstack::RetrySchedule;

TEST(RegistrationRetryTest, DoublesFromAMinuteAndNeverWaitsLongerThanFiveMinutes) {
  struct Case {
    uint32_t failures;
    uint64_t shortest;  // with no spread
    uint64_t longest;   // with the largest spread
  };
  const Case cases[] = {{0, 60'000, 75'000},           {1, 60'000, 75'000},
                        {2, 120'000, 150'000},         {3, 240'000, 300'000},
                        {4, 300'000, 225'000},         {5, 300'000, 225'000},
                        {40, 300'000, 225'000},        {UINT32_MAX, 300'000, 225'000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 0), c.shortest);
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 25), c.longest);
    // A spread beyond a quarter is taken as a quarter.
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 90), c.longest);
    for (uint32_t spread = 0; spread <= 25; ++spread)
      EXPECT_LE(registrationRetryDelayMs(c.failures, spread), 300'000u);
  }
}

TEST(RegistrationRetryTest, ScheduleSettingsScaleTheWaits) {
  struct Case {
    const char *name;
    RetrySchedule schedule;
    uint32_t failures;
    uint64_t expected;  // with no spread
  };
  const Case cases[] = {
      {"scaled first", {600, 3000}, 1, 600},
      {"scaled doubling", {600, 3000}, 3, 2400},
      {"scaled cap", {600, 3000}, 9, 3000},
      {"reconnect from a second", {1000, 300'000}, 2, 2000},
      {"longest below first is first", {5000, 1000}, 3, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 0, c.schedule), c.expected);
  }
}

TEST(RegistrationRetryTest, RetryAfterIsHonouredUpToTheLongestWait) {
  EXPECT_EQ(retryAfterDelayMs(0), 1000u);
  EXPECT_EQ(retryAfterDelayMs(2), 2000u);
  EXPECT_EQ(retryAfterDelayMs(120), 120'000u);
  EXPECT_EQ(retryAfterDelayMs(3600), 300'000u);
  EXPECT_EQ(retryAfterDelayMs(UINT32_MAX), 300'000u);
  EXPECT_EQ(retryAfterDelayMs(10, {600, 3000}), 3000u);
}

}  // namespace
