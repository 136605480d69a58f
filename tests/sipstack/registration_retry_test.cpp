// The schedule of the stack's own attempts after a failed registration.
#include "sipstack/registration_retry.h"

#include <gtest/gtest.h>

namespace {

using sipstack::registrationRetryDelayMs;

TEST(RegistrationRetryTest, NeverSoonerThanAMinuteDoublingUpToHalfAnHour) {
  struct Case {
    uint32_t failures;
    uint64_t shortest;  // with no spread
  };
  const Case cases[] = {{0, 60'000},  {1, 60'000},    {2, 120'000},   {3, 240'000},
                        {5, 960'000}, {6, 1'800'000}, {40, 1'800'000}, {UINT32_MAX, 1'800'000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 0), c.shortest);
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 25), c.shortest + c.shortest / 4);
    // A spread beyond a quarter is taken as a quarter.
    EXPECT_EQ(registrationRetryDelayMs(c.failures, 90), c.shortest + c.shortest / 4);
  }
}

}  // namespace
