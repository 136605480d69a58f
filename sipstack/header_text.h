// Reading SIP header text as libre hands it over: views, folding, blanks, case and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <re.h>

namespace sipstack {

inline std::string_view view(const struct pl &pl) {
  return pl.p ? std::string_view(pl.p, pl.l) : std::string_view();
}

inline bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number of at most ten digits that fits `limit`.
inline bool readNumber(std::string_view text, uint64_t limit, uint64_t *value) {
  if (!allDigits(text) || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > limit) return false;
  *value = v;
  return true;
}

// A header value as one line: a line break followed by blanks (folding) reads as one blank.
inline std::string unfolded(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n') {
      size_t next = i + 1;
      if (c == '\r' && next < value.size() && value[next] == '\n') ++next;
      if (next < value.size() && (value[next] == ' ' || value[next] == '\t')) {
        text.push_back(' ');
        i = next;
        continue;
      }
    }
    text.push_back(c);
  }
  return text;
}

inline std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = static_cast<char>((a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : a[i]);
    const char y = static_cast<char>((b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : b[i]);
    if (x != y) return false;
  }
  return true;
}

}  // namespace sipstack
