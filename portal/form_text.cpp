// Form-value encoding, query encoding and "\u" escapes.
#include "portal/form_text.h"

#include <cstdint>

namespace {

// Because '%' is in the set, an input "%41" becomes "%2541" and is not passed on as an escape.
constexpr std::string_view kFormEncoded = "% -_.!~*'();/?:@&=+$,\"#";
constexpr char kHex[] = "0123456789ABCDEF";

// High nibble first, then low: '"' (0x22) gives "%22".
void appendPercent(std::string &out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Works on UTF-16 units; anything outside ASCII hex gives -1.
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// cp must be at most 0x10FFFF; U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
void appendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string UrlEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Every other byte, including UTF-8 bytes beyond ASCII, is copied as it is.
    if (kFormEncoded.find(c) != std::string_view::npos) appendPercent(out, static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::string UnescapeUnicode(std::string_view value) {
  // Working on UTF-16 units lets one escape become exactly one code unit.
  std::u16string text = portal::utf8ToUtf16(value);
  for (;;) {
    const size_t at = text.find(u"\\u");
    if (at == std::u16string::npos) break;
    // Up to six units are taken; at the end of the text the escape is shorter.
    const std::u16string escape = text.substr(at, 6);
    const std::u16string digits = escape.size() > 4 ? escape.substr(escape.size() - 4) : escape;
    uint32_t code = 0;
    for (char16_t c : digits) {
      const int v = hexValue(c);
      if (v < 0) break;
      code = code * 16 + static_cast<uint32_t>(v);
    }
    std::u16string replacement;
    // Code 0 leaves the replacement empty, so the escape is deleted; either way it leaves the text
    // and the outer loop moves on.
    if (code != 0) replacement.push_back(static_cast<char16_t>(code));
    std::u16string next;
    next.reserve(text.size());
    size_t from = 0;
    // Every occurrence of the same escape text is replaced in one pass.
    for (size_t hit = text.find(escape); hit != std::u16string::npos; hit = text.find(escape, from)) {
      next.append(text, from, hit - from);
      next += replacement;
      from = hit + escape.size();
    }
    next.append(text, from, std::u16string::npos);
    text.swap(next);
  }
  return portal::utf16ToUtf8(text);
}

namespace portal {

std::string PercentEncodeQuery(std::string_view value) {
  // Letters, digits and these characters stay as they are; a blank becomes "%20", '+' becomes
  // "%2B" and '%' becomes "%25".
  constexpr std::string_view kKept = "!#$&'()*,-./:;=?@_~";
  std::string out;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (alnum || kKept.find(c) != std::string_view::npos) out += c;
    else appendPercent(out, u);
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    // Checks that byte i+k exists and has the 10xxxxxx form of a continuation byte.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      const char32_t v = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // Overlong forms and encoded surrogates fail this check; cp then stays U+FFFD with len 1, so
      // only the lead byte is used and the next bytes are read again.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      const char32_t v = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      // Leads from F5 up, and values above 0x10FFFF, give U+FFFD.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    // U+1F600 minus 0x10000 is 0xF600, giving the pair D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // A high surrogate followed by a low one is joined into one code point and both units are
    // used.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

}  // namespace portal
