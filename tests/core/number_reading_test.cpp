// Integer and real-number reading of texts.
#include "core/number_reading.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Each case gives the value ReadInteger must return, and in digits whether ReadIntegerStrict has a
// value; where no digits are read, ReadInteger gives 0 and the strict reader gives nothing.
TEST(ReadInteger, Forms) {
  struct Case {
    const char *name;
    const char *text;
    int64_t value;
    bool digits;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // '$' starts hex and '%' starts binary; blanks and tabs are skipped only before the sign, only
  // one sign is taken, reading stops at the first character that is not a digit of the base, and
  // values beyond int64 saturate to its limits.
  const Case cases[] = {
      {"decimal", "42", 42, true},
      {"blanks and tabs first", " \t 7", 7, true},
      {"plus", "+9", 9, true},
      {"minus", "-12", -12, true},
      {"stops at other text", "12abc", 12, true},
      {"stops at blank", "3 4", 3, true},
      {"hex lower", "$ff", 255, true},
      {"hex upper", "$FF", 255, true},
      {"negative hex", "-$10", -16, true},
      {"binary", "%101", 5, true},
      {"binary stops at 2", "%1012", 5, true},
      {"empty", "", 0, false},
      {"letters", "abc", 0, false},
      {"sign only", "-", 0, false},
      {"dollar only", "$", 0, false},
      {"percent then decimal digit", "%2", 0, false},
      {"blank inside sign", "- 5", 0, false},
      {"sign twice", "--5", 0, false},
      {"largest", "9223372036854775807", max, true},
      {"smallest", "-9223372036854775808", min, true},
      {"saturates high", "99999999999999999999999", max, true},
      {"saturates low", "-99999999999999999999999", min, true},
      {"hex saturates", "$FFFFFFFFFFFFFFFFFF", max, true},
      {"leading zeros", "0000000000000000000000000001", 1, true},
      {"no hex digits after dollar", "$g", 0, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ReadInteger(c.text), c.value) << c.name;
    EXPECT_EQ(ReadIntegerStrict(c.text).has_value(), c.digits) << c.name;
    // The value is read only when the strict reader has one, since dereferencing an empty optional
    // is undefined.
    if (c.digits) EXPECT_EQ(*ReadIntegerStrict(c.text), c.value) << c.name;
  }
}

TEST(ReadReal, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    const char *text;
    double value;
  };
  // Only '.' marks decimals, Infinity counts only with a sign, lower-case inf and nan give 0, an
  // out-of-range exponent gives infinity or 0, and "0x1p3" reads as the 0 before the x.
  const Case cases[] = {
      {"integer", "2", 2.0},
      {"decimal", "1.5", 1.5},
      {"leading point", ".25", 0.25},
      {"plus", "+0.5", 0.5},
      {"minus", "-0.5", -0.5},
      {"exponent", "15e-1", 1.5},
      {"exponent upper", "1E2", 100.0},
      {"trailing text", "1.5abc", 1.5},
      {"comma is no decimal mark", "1,5", 1.0},
      {"plus infinity", "+Infinity", inf},
      {"minus infinity", "-Infinity", -inf},
      {"empty", "", 0.0},
      {"letters", "abc", 0.0},
      {"lower inf is no number", "inf", 0.0},
      {"Infinity without sign is no number", "Infinity", 0.0},
      {"lower nan is no number", "nan", 0.0},
      {"hex float stops at x", "0x1p3", 0.0},
      {"point alone", ".", 0.0},
      {"overflow", "1e400", inf},
      {"negative overflow", "-1e400", -inf},
      {"long mantissa overflow", "123456789e400", inf},
      {"underflow", "1e-400", 0.0},
      {"small mantissa underflow", "0.0000001e-400", 0.0},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadReal(c.text), c.value) << c.name;
  // NaN is checked apart from the table because NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(ReadReal("NaN")));
  // -0.0 equals 0.0, so only signbit shows that the minus sign was kept.
  EXPECT_EQ(std::signbit(ReadReal("-0")), true);
}

}  // namespace
