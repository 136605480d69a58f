// The schedule of the stack's own attempts after a failed registration.
#include "sipstack/registration_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// (schedule: first 60 s, longest 300 s; stable after 20 s; no spread).
struct BackoffStep {
  enum Kind { Success, Refused, NoAnswer, Lost } kind;
  int64_t atMs;
  uint64_t expectedMs = 0;  // after a failure
  int64_t retryAfterSeconds = -1;
};

struct BackoffCase {
  const char *name;
  std::vector<BackoffStep> steps;
};

sipstack::RegistrationFailure failureOf(BackoffStep::Kind kind) {
  switch (kind) {
    case BackoffStep::Refused: return sipstack::RegistrationFailure::Refused;
    case BackoffStep::NoAnswer: return sipstack::RegistrationFailure::NoAnswer;
    default: return sipstack::RegistrationFailure::ConnectionLost;
  }
}

TEST(RegistrationBackoffTest, LostConnectionsComeBackAtOnceThenQuicklyRefusalsOnTheSchedule) {
  using S = BackoffStep;
  const BackoffCase cases[] = {
      {"refusals double the wait", {{S::Refused, 0, 60'000}, {S::Refused, 60'000, 120'000}}},
      {"a registrar out of reach from the start (as after a wake) follows the schedule",
       {{S::NoAnswer, 0, 60'000}, {S::NoAnswer, 60'000, 120'000}, {S::Success, 180'000}}},
      {"a binding lost at 5 s: at once", {{S::Success, 0}, {S::Lost, 5'000, 0}}},
      {"a binding lost at 20 s: at once", {{S::Success, 0}, {S::Lost, 20'000, 0}}},
      {"a binding lost at 70 s: at once", {{S::Success, 0}, {S::Lost, 70'000, 0}}},
      {"a restarting registrar: at once, then unanswered attempts a second apart, doubling",
       {{S::Success, 0}, {S::Lost, 20'000, 0}, {S::NoAnswer, 20'010, 1000},
        {S::NoAnswer, 21'020, 2000}, {S::NoAnswer, 23'030, 4000}, {S::Success, 27'040}}},
      {"bindings that end soon after their success: at once, then 1, 2, 4 s",
       {{S::Success, 0}, {S::Lost, 100, 0}, {S::Success, 200}, {S::Lost, 300, 1000},
        {S::Success, 1400}, {S::Lost, 1500, 2000}, {S::Success, 3600}, {S::Lost, 3700, 4000}}},
      {"a binding held 20 s ends the run: its loss is at once again",
       {{S::Success, 0}, {S::Lost, 100, 0}, {S::Success, 200}, {S::Lost, 300, 1000},
        {S::Success, 1400}, {S::Lost, 21'400, 0}, {S::Success, 21'500}, {S::Lost, 21'600, 1000}}},
      {"bindings closed when idle for 25 s: at once every time",
       {{S::Success, 0}, {S::Lost, 25'000, 0}, {S::Success, 25'010}, {S::Lost, 50'010, 0},
        {S::Success, 50'020}, {S::Lost, 75'020, 0}}},
      {"connections closed before any binding was held follow the schedule: none to restore",
       {{S::Lost, 0, 60'000}, {S::Lost, 60'000, 120'000}, {S::NoAnswer, 180'000, 240'000},
        {S::Refused, 420'000, 300'000}}},
      {"connections closed before the binding came back, after a lost one: quick",
       {{S::Success, 0}, {S::Lost, 1000, 0}, {S::Lost, 1010, 1000}, {S::Lost, 2020, 2000},
        {S::NoAnswer, 4030, 4000}, {S::Success, 8040}}},
      {"a connection closed before any binding, then a binding lost: at once, then quick",
       {{S::Lost, 0, 60'000}, {S::Success, 60'000}, {S::Lost, 61'000, 0},
        {S::Lost, 61'010, 2000}}},
      {"a refusal after a lost connection follows the schedule",
       {{S::Success, 0}, {S::Lost, 1000, 0}, {S::Refused, 1010, 60'000},
        {S::NoAnswer, 61'010, 2000}}},
      {"a refusal after a stable binding starts from the first wait",
       {{S::Refused, 0, 60'000}, {S::Refused, 60'000, 120'000}, {S::Success, 180'000},
        {S::Refused, 240'000, 60'000}}},
      {"a success followed at once by a refusal counts towards the schedule",
       {{S::Success, 0}, {S::Refused, 1000, 60'000}, {S::Success, 61'000},
        {S::Refused, 62'000, 120'000}}},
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
      EXPECT_EQ(backoff.failed(at, failureOf(step.kind), step.retryAfterSeconds, 0),
                step.expectedMs)
          << "step " << i;
      backoff.started();
    }
  }
}

// Attempt times (ms from the first) of an account whose every binding ends `heldMs` after its
// success, over `spanMs`, with the largest or no spread; the answers take no time.
std::vector<uint64_t> attemptsAgainstClosingRegistrar(uint64_t heldMs, uint64_t spanMs,
                                                      uint32_t spread) {
  RegistrationBackoff backoff;
  const auto start = RegistrationBackoff::Clock::time_point{} + std::chrono::hours(1);
  std::vector<uint64_t> attempts;
  uint64_t now = 0;
  while (now < spanMs) {
    attempts.push_back(now);
    backoff.started();
    backoff.succeeded(start + std::chrono::milliseconds(now));
    now += heldMs;
    now += backoff.failed(start + std::chrono::milliseconds(now),
                          sipstack::RegistrationFailure::ConnectionLost, -1, spread);
  }
  return attempts;
}

TEST(RegistrationBackoffTest, ARegistrarClosingEachConnectionNeverGetsAStorm) {
  for (uint32_t spread : {0u, 25u}) {
    SCOPED_TRACE(spread);
    // Closed right after each 200: at once, then 1, 2, 4, 8 s (16 s brings the seventh at 31 s):
    // six attempts in the first 30 s, each a challenged REGISTER and its answer.
    const auto closedAtOnce = attemptsAgainstClosingRegistrar(5, 3'600'000, spread);
    const auto within = [&](uint64_t from, uint64_t to) {
      return std::count_if(closedAtOnce.begin(), closedAtOnce.end(),
                           [&](uint64_t at) { return at >= from && at < to; });
    };
    EXPECT_LE(within(0, 30'000), 6);
    EXPECT_GE(within(0, 30'000), 5);
    // Fewer and fewer after: each wait doubles the one before, up to five minutes (less a
    // quarter at most).
    for (size_t i = 2; i < closedAtOnce.size(); ++i) {
      const uint64_t doubled = i < 20 ? uint64_t{1000} << (i - 2) : 300'000;
      EXPECT_GE(closedAtOnce[i] - closedAtOnce[i - 1], std::min<uint64_t>(doubled, 225'000)) << i;
    }
    EXPECT_LE(within(1'800'000, 3'600'000), 8);

    // Closed after 25 s idle: registered again at once every time, never a wait.
    const auto idleClosed = attemptsAgainstClosingRegistrar(25'000, 300'000, spread);
    EXPECT_EQ(idleClosed.size(), 12u);
    for (size_t i = 0; i < idleClosed.size(); ++i) EXPECT_EQ(idleClosed[i], i * 25'000) << i;
  }
}

TEST(RegistrationBackoffTest, TheStableTimeIsASetting) {
  // As the stack's tests shorten it: a binding held 2 s is stable, one held 1 s is not.
  RegistrationBackoff backoff({1000, 4000}, 2000);
  auto at = RegistrationBackoff::Clock::time_point{} + std::chrono::hours(1);
  const auto lostAfter = [&](int heldMs) {
    backoff.started();
    backoff.succeeded(at);
    at += std::chrono::milliseconds(heldMs);
    return backoff.failed(at, sipstack::RegistrationFailure::ConnectionLost, -1, 0);
  };
  EXPECT_EQ(lostAfter(1000), 0u);
  EXPECT_EQ(lostAfter(1000), 1000u);
  EXPECT_EQ(lostAfter(1000), 2000u);
  EXPECT_EQ(lostAfter(2000), 0u);
  EXPECT_EQ(lostAfter(1000), 1000u);
  EXPECT_EQ(backoff.failures(), 1u);
}

}  // namespace
