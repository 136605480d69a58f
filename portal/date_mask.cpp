// Date values and masks.
#include "portal/date_mask.h"

#include <ctime>

namespace portal {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting Jan and Feb as part of the previous year puts the leap day at the end of the counted
  // year, so month lengths from March on follow a fixed pattern.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The day of the year counts from March 1: m=3, d=1 gives 0; m=1, d=1 gives (153*10+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=134685+92-3+306=135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions subtract the leap days at the 4-, 100- and 400-year marks, so that dividing by
  // 365 gives the year of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward minus infinity: floorDiv(-1, 86400) is -1, so value -1 is 1969-12-31 23:59:59
// rather than a time on day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Zeros are padded after the sign up to width; year 5 with width 4 gives "0005", and longer
// numbers are not cut.
void appendNumber(std::string &out, int64_t v, int width) {
  const std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

// m must be 1 to 12; ReadDate checks the month range before it calls this.
int daysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

std::string FormatDate(int64_t value, std::string_view mask) {
  // secs always lies in 0..86399, even for negative values.
  const int64_t days = floorDiv(value, 86400);
  const int64_t secs = value - days * 86400;
  int64_t y, m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  for (size_t i = 0; i < mask.size();) {
    const std::string_view rest = mask.substr(i);
    // Tokens are tried in this order; a "%" that starts no token is copied like any other
    // character.
    if (rest.starts_with("%yyyy")) { appendNumber(out, y, 4); i += 5; }
    else if (rest.starts_with("%mm")) { appendNumber(out, m, 2); i += 3; }
    else if (rest.starts_with("%dd")) { appendNumber(out, d, 2); i += 3; }
    else if (rest.starts_with("%hh")) { appendNumber(out, secs / 3600, 2); i += 3; }
    else if (rest.starts_with("%ii")) { appendNumber(out, secs / 60 % 60, 2); i += 3; }
    else if (rest.starts_with("%ss")) { appendNumber(out, secs % 60, 2); i += 3; }
    else { out += mask[i]; ++i; }
  }
  return out;
}

int64_t ReadDate(std::string_view text, std::string_view mask) {
  int64_t y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  size_t t = 0;
  // Reads greedily up to maxDigits: mask "%dd%mm" on "1203" gives 12 and 03, and "%dd.%mm" on
  // "5.3" gives 5 and 3.
  auto number = [&](int maxDigits, int64_t &into) {
    int n = 0;
    int64_t v = 0;
    while (n < maxDigits && t < text.size() && text[t] >= '0' && text[t] <= '9') {
      v = v * 10 + (text[t] - '0');
      ++t;
      ++n;
    }
    if (n == 0) return false;
    into = v;
    return true;
  };
  for (size_t i = 0; i < mask.size();) {
    const std::string_view rest = mask.substr(i);
    bool ok = true;
    if (rest.starts_with("%yyyy")) { ok = number(4, y); i += 5; }
    else if (rest.starts_with("%mm")) { ok = number(2, mo); i += 3; }
    else if (rest.starts_with("%dd")) { ok = number(2, d); i += 3; }
    else if (rest.starts_with("%hh")) { ok = number(2, h); i += 3; }
    else if (rest.starts_with("%ii")) { ok = number(2, mi); i += 3; }
    else if (rest.starts_with("%ss")) { ok = number(2, s); i += 3; }
    else {
      // A literal mask character must match the text exactly; a mismatch returns -1 at once.
      ok = t < text.size() && text[t] == mask[i];
      ++t;
      ++i;
    }
    if (!ok) return -1;
  }
  // Text left over after the mask fails the read.
  if (t != text.size()) return -1;
  // Only digits are read, so no field can be negative; the day limit depends on the year, so Feb
  // 29 passes only in leap years.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return -1;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

int64_t CurrentDateValue() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff adds the local offset, so the value shows local wall-clock time when it is treated
  // as UTC.
  return static_cast<int64_t>(now) + local.tm_gmtoff;
}

int WeekdayOf(int64_t value) {
  const int64_t days = floorDiv(value, 86400);
  // days % 7 is negative before 1970; adding 7 fixes that: day 0 gives 4 (Thursday), day -1 gives
  // 3 (Wednesday).
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

}  // namespace portal
