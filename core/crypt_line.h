// One line of the settings file: AES-128-CBC of the line's bytes, written as hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Mode 1 encrypts the plain-text line `text` into its hexadecimal form; any other mode decrypts
// one hexadecimal line into its plain text. `key` must be exactly 16 bytes and SettingsIV() 16
// bytes, otherwise the result is the empty text.
//
// Bytes of a line: a text whose characters are all at most U+00FF is stored one byte per
// character (ISO 8859-1); a text holding a character above U+00FF is stored as its UTF-8 bytes.
// Decryption reads bytes that form valid UTF-8 with a character above U+00FF as UTF-8 and any
// other bytes as ISO 8859-1, so both kinds round-trip (a text of characters up to U+00FF whose
// ISO 8859-1 bytes happen to spell such UTF-8 would read back as that UTF-8). Texts are UTF-8.
//
// Encryption: bytes + one zero byte + P bytes of value P (1..16) up to a whole number of
// blocks, CBC from SettingsIV() for every line, each cipher byte as two upper-case digits
// separated by single blanks. Decryption is lenient and never fails loudly: pieces between
// blanks are read by HexValue (either case, empty piece = 0), fewer than 16 bytes give the
// empty text, a trailing partial block is ignored, and a last byte outside 1..16 (damaged line
// or other key) gives all bytes up to the first zero byte with blanks trimmed at both ends.
// Any thread.
std::string CryptLine(std::string_view text, int mode, const std::string &key);

// The strict reading of one stored line, for telling a line this program wrote with `key` from a
// damaged line or one written with another key or vector. The plain text, or nullopt unless the
// line is upper- or lower-case hexadecimal pairs separated by single blanks, a whole number of
// blocks (at least one), and decrypts to text without CR or LF, exactly one zero byte and valid
// padding (P bytes of value P, 1..16) behind it. Bytes read back as in CryptLine. Any thread.
std::optional<std::string> ReadStoredLine(std::string_view line, const std::string &key);

// `value` in upper-case hexadecimal, left-padded with "0" to at least `width` characters.
// Negative values are written as their 64-bit two's complement.
std::string HexByte(int64_t value, int width);

// The value of the hexadecimal digits (0-9, A-F, a-f) at the start of `text`; 0 when there are
// none. Wraps modulo 2^64 for very long digit runs.
int64_t HexValue(std::string_view text);
