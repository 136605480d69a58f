// Reading numbers from texts (request arguments, settings values) the way the whole program does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The integer at the start of `text`: leading blanks and tabs are skipped, then one optional "+"
// or "-", then "$" and hexadecimal digits (either case), "%" and binary digits, or decimal
// digits, up to the first other character. A text without digits gives 0. Values beyond the
// signed 64-bit range saturate at its limits. Pure; any thread.
int64_t ReadInteger(std::string_view text);

// As ReadInteger, but nullopt when no digit was read (empty text, "abc", "-", "$"): for callers
// that must not mistake a malformed argument for 0.
std::optional<int64_t> ReadIntegerStrict(std::string_view text);

// A decimal floating-point number at the start of `text` in the C locale ("." as decimal mark,
// optional sign, optional exponent), whatever the process locale is. The exact texts
// "+Infinity", "-Infinity" and "NaN" give those values; a text that does not start with a
// number ("abc", "inf", "0x" counts as 0 followed by other text) gives 0. Magnitudes beyond
// the double range give an infinity of their sign. Pure; any thread.
double ReadReal(std::string_view text);
