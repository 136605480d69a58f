// Integer and real-number reading of texts.
#include "core/number_reading.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Maps '0'-'9', 'a'-'f' and 'A'-'F' to 0..15 and any other character to 99, which is at or above
// every base used (10, 16, 2), so the digit loop stops there. For example, 'a' gives 10 and ends a
// decimal number.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::optional<int64_t> ReadIntegerStrict(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // A "$" or "%" with no valid digit after it leaves `any` false, so "$" or "%z" gives nullopt
  // rather than 0.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  // The magnitude is gathered as unsigned; one beyond INT64_MAX still fits for INT64_MIN.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    const int d = digitValue(text[i]);
    if (d >= base) break;
    any = true;
    // This is magnitude * base + d > limit, rearranged so that nothing overflows. For example, a
    // positive decimal number with magnitude 922337203685477580 and next digit 8 gives
    // (9223372036854775807 - 8) / 10 = 922337203685477579, so it saturates at INT64_MAX.
    if (magnitude > (limit - uint64_t(d)) / uint64_t(base))
      magnitude = limit;  // saturate, keep consuming digits
    else
      magnitude = magnitude * uint64_t(base) + uint64_t(d);
  }
  if (!any) return std::nullopt;
  if (!negative) return int64_t(magnitude);
  // -int64_t(2^63) would overflow, so INT64_MIN is returned directly.
  if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -int64_t(magnitude);
}

int64_t ReadInteger(std::string_view text) { return ReadIntegerStrict(text).value_or(0); }

double ReadReal(std::string_view text) {
  // Only these exact texts match, with no blanks or other text around them; "Infinity" without a
  // sign falls through and gives 0.
  if (text == "+Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A number starts with a digit, or with "." and a digit; this keeps from_chars from taking
  // "inf", "nan" or other spellings the protocol does not know.
  const bool digitFirst = i < text.size() && text[i] >= '0' && text[i] <= '9';
  const bool pointFirst = i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9';
  // Returns positive zero even when a "-" was read, as in "-abc".
  if (!digitFirst && !pointFirst) return 0.0;

  const char *first = text.data() + i;
  const char *last = text.data() + text.size();
  double value = 0.0;
  // The sign was already consumed, because from_chars accepts no leading "+".
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; tell them apart by the decimal exponent.
    const std::string number(first, end);
    const size_t e = number.find_first_of("eE");
    const std::string mantissa = number.substr(0, e);
    const size_t firstDigit = mantissa.find_first_of("123456789");
    const size_t point = mantissa.find('.');
    const int64_t intDigits = int64_t(point == std::string::npos ? mantissa.size() : point);
    const int64_t exponent = e == std::string::npos ? 0 : ReadInteger(number.substr(e + 1));
    // This is the decimal position of the first nonzero digit, shifted by the exponent. For
    // "1.5e400", firstDigit is 0, intDigits is 1 and the exponent is 400, giving 401 > 0 and so
    // infinity. For "0.001e-400" it gives -400 - (4 - 1) = -403, and so 0.
    const int64_t magnitude = firstDigit == std::string::npos ? -1
                              : int64_t(firstDigit) < intDigits ? intDigits - int64_t(firstDigit) + exponent
                                                                : exponent - (int64_t(firstDigit) - intDigits);
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return 0.0;
  }
  // The sign is applied last, so a negative underflow gives -0.0.
  return negative ? -value : value;
}
