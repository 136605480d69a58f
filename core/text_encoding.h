// Conversions between UTF-8 texts and one-byte-per-character (ISO 8859-1) byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Each byte becomes the character of the same value (U+0000 to U+00FF), written as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// The code points of `text` as bytes when `text` is valid UTF-8 and every code point is at most
// U+00FF; nullopt otherwise (invalid UTF-8, or a character above U+00FF).
std::optional<std::string> Utf8ToLatin1(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `bytes` as valid UTF-8: well-formed sequences are kept, every other byte becomes U+FFFD.
// For texts from outside (portal pages, CRM answers, files) before they reach the user interface.
std::string ToValidUtf8(std::string_view bytes);

// True when `text` is valid UTF-8 and holds at least one character above U+00FF.
bool HasCharAboveLatin1(std::string_view text);

// Lower-cases ASCII letters and the Latin-1 capitals U+00C0..U+00DE (except U+00D7) of a UTF-8
// text; every other byte is copied. Used for names that compare without regard to case.
std::string FoldCase(std::string_view text);
