// Skipping a test whose outside prerequisite (a display, a browser, a daemon) is missing.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace testsupport {

// True when the test run promised every prerequisite (scripts/test.sh sets KALMI_TESTS_STRICT),
// so a missing one is a failure rather than a skip.
inline bool strictPrerequisites() {
  const char *v = std::getenv("KALMI_TESTS_STRICT");
  return v && *v && *v != '0';
}

}  // namespace testsupport

// Skips the current test with `why`, or fails it under KALMI_TESTS_STRICT.
#define KALMI_REQUIRE_PREREQUISITE(ok, why)                                   \
  do {                                                                       \
    if (!(ok)) {                                                             \
      if (::testsupport::strictPrerequisites()) FAIL() << "missing: " << why; \
      GTEST_SKIP() << why;                                                   \
    }                                                                        \
  } while (0)
