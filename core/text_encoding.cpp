// UTF-8 decoding and the ISO 8859-1 mapping used by the settings file.
#include "core/text_encoding.h"

#include <cstdint>

namespace {

// Decodes one code point at `pos`; returns its length in bytes, or 0 when the sequence there
// is not well-formed UTF-8.
size_t decodeOne(std::string_view s, size_t pos, char32_t &cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  // The lead byte's high bits give the length and its low bits start the code point. min is the
  // smallest code point needing that length, which lets the check below refuse overlong forms such
  // as C0 80.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 0x80..0xBF and bytes 0xF8..0xFF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is refused.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Also refuses surrogates and values beyond U+10FFFF; for example, F4 90 80 80 decodes to
  // 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // A byte from 0x80 up becomes two bytes; for example, 0xE9 gives C3 A9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeOne(text, pos, cp);
    // Stops at the first bad sequence or wide character, so no partial result is returned.
    if (len == 0 || cp > 0xFF) return std::nullopt;
    out += static_cast<char>(cp);
    pos += len;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeOne(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view bytes) {
  // Valid input is copied whole, skipping the sequence-by-sequence walk.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t pos = 0; pos < bytes.size();) {
    char32_t cp = 0;
    const size_t len = decodeOne(bytes, pos, cp);
    // Only the one bad byte is replaced and skipped, so decoding resumes at the next byte: E9 41
    // gives U+FFFD then "A".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool HasCharAboveLatin1(std::string_view text) {
  bool above = false;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeOne(text, pos, cp);
    // Invalid UTF-8 gives false even when a wide character came before it.
    if (len == 0) return false;
    if (cp > 0xFF) above = true;
    pos += len;
  }
  return above;
}

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'A' && b <= 'Z') {
      out[i] = static_cast<char>(b + 32);
    } else if (b == 0xC3 && i + 1 < out.size()) {
      // U+00C0..U+00DE are C3 80..C3 9E; their small forms are C3 A0..C3 BE.
      const auto b1 = static_cast<unsigned char>(out[i + 1]);
      // ++i steps over the second byte whether or not it changed, so that byte is never read as a
      // lead byte.
      if (b1 >= 0x80 && b1 <= 0x9E && b1 != 0x97) out[i + 1] = static_cast<char>(b1 + 0x20);
      ++i;
    }
  }
  return out;
}
