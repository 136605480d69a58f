// The schedule of the stack's own attempts after a failed registration.
#include "sipstack/registration_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sipstack::RegistrationBackoff;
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

// What happens to an account's registration, in order, and the wait expected after each failure
// (schedule: first 60 s, longest 300 s; no spread).
struct BackoffStep {
  enum Kind { Success, Refused, Lost } kind;
  int64_t atMs;
  uint64_t expectedMs = 0;  // after a failure
  int64_t retryAfterSeconds = -1;
};

struct BackoffCase {
  const char *name;
  std::vector<BackoffStep> steps;
};

TEST(RegistrationBackoffTest, OnlyAStableBindingStartsTheWaitsOver) {
  using S = BackoffStep;
  const BackoffCase cases[] = {
      {"refusals double the wait", {{S::Refused, 0, 60'000}, {S::Refused, 60'000, 120'000}}},
      {"a connection lost soon after each success counts towards the back-off",
       {{S::Success, 0}, {S::Lost, 100, 60'000}, {S::Success, 60'100}, {S::Lost, 60'200, 120'000},
        {S::Success, 180'200}, {S::Lost, 180'300, 240'000}}},
      {"a success followed at once by a refusal counts too",
       {{S::Success, 0}, {S::Refused, 1000, 60'000}, {S::Success, 61'000}, {S::Refused, 62'000, 120'000}}},
      {"a stable binding lost: at once, then from a second",
       {{S::Refused, 0, 60'000}, {S::Success, 60'000}, {S::Lost, 120'000, 0},
        {S::Refused, 120'000, 1000}, {S::Lost, 121'000, 2000}, {S::Success, 123'000},
        {S::Lost, 124'000, 4000}}},
      {"a refusal after a stable binding starts from the first wait",
       {{S::Refused, 0, 60'000}, {S::Refused, 60'000, 120'000}, {S::Success, 180'000},
        {S::Refused, 240'000, 60'000}}},
      {"Retry-After is honoured, but not sooner than a second doubling",
       {{S::Success, 0}, {S::Refused, 1000, 1000, 0}, {S::Success, 2000}, {S::Refused, 3000, 2000, 0},
        {S::Success, 5000}, {S::Refused, 6000, 4000, 1}, {S::Refused, 10'000, 30'000, 30}}},
  };
  for (const BackoffCase &c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationBackoff backoff;
    const auto start = RegistrationBackoff::Clock::time_point{} + std::chrono::hours(1);
    backoff.started();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const BackoffStep &step = c.steps[i];
      const auto at = start + std::chrono::milliseconds(step.atMs);
      if (step.kind == S::Success) {
        backoff.succeeded(at);
        continue;
      }
      EXPECT_EQ(backoff.failed(at, step.kind == S::Lost, step.retryAfterSeconds, 0), step.expectedMs)
          << "step " << i;
      backoff.started();
    }
  }
}

TEST(RegistrationBackoffTest, ScaledSchedulesAndSpreadKeepTheirBounds) {
  // A registrar closing every connection right after its 200, with the waits scaled down: the
  // attempts never come closer than the schedule, spread included.
  RegistrationBackoff backoff({1000, 4000});
  auto now = RegistrationBackoff::Clock::time_point{} + std::chrono::hours(1);
  const uint64_t shortest[] = {1000, 2000, 3000, 3000, 3000};
  const uint64_t longest[] = {1250, 2500, 4000, 4000, 4000};
  for (size_t i = 0; i < 5; ++i) {
    backoff.started();
    backoff.succeeded(now);
    const uint64_t wait = backoff.failed(now + std::chrono::milliseconds(5), true, -1, 25 * (i % 2));
    EXPECT_GE(wait, shortest[i]) << i;
    EXPECT_LE(wait, longest[i]) << i;
    now += std::chrono::milliseconds(wait);
  }
  EXPECT_EQ(backoff.failures(), 5u);
}

}  // namespace
