// Date values (seconds since 1970 on the local wall clock, stored as if UTC) and date masks
// with the tokens %yyyy %mm %dd %hh %ii %ss.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portal {

// Writes `value` with `mask`: two-letter tokens as two digits, the year as four; other
// characters as they stand.
std::string FormatDate(int64_t value, std::string_view mask);

// Reads `text` with `mask`: one or two digits per two-letter token, one to four for the year;
// every other mask character must match and the whole text must be used. -1 when it does not
// fit or names no real date and time.
int64_t ReadDate(std::string_view text, std::string_view mask);

// The current local date and time as a date value.
int64_t CurrentDateValue();

// Weekday of a date value, 0 = Sunday.
int WeekdayOf(int64_t value);

}  // namespace portal
