// Per-line encryption of the settings file.
#include "core/crypt_line.h"

#include "core/settings_secrets.h"
#include "core/text_encoding.h"
#include "platform/aes128_cbc.h"

namespace {

// Utf8ToLatin1 gives a value only when every character fits one byte. For example "é" (U+00E9) is
// stored as the single byte 0xE9.
std::string lineBytes(std::string_view text) {
  if (auto latin1 = Utf8ToLatin1(text)) return *latin1;
  return std::string(text);  // characters above U+00FF (or bytes that are not UTF-8): as they are
}

// The inverse of lineBytes: bytes holding a character above U+00FF stay as UTF-8, and any other
// bytes are widened from ISO 8859-1.
std::string lineText(std::string_view bytes) {
  if (HasCharAboveLatin1(bytes)) return std::string(bytes);
  return Latin1ToUtf8(bytes);
}

std::string encryptLine(std::string_view text, const std::string &key) {
  std::string plain = lineBytes(text);
  plain += '\0';
  // Example: 5 bytes plus the zero byte make 6, so pad is 10 and one block is encrypted, 47
  // characters with blanks. 15 bytes plus the zero byte make 16, so pad is 16 and two blocks
  // result.
  const size_t pad = 16 - plain.size() % 16;  // 1..16; a full block when already aligned
  plain.append(pad, static_cast<char>(pad));
  auto cipher = platform::aes128CbcEncryptBlocks(key, SettingsIV(), plain);
  // Real output is never empty, so the empty text is how callers detect failure.
  if (!cipher) return {};
  std::string out;
  out.reserve(cipher->size() * 3);
  for (unsigned char b : *cipher) {
    out += HexByte(b, 2);
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string decryptLine(std::string_view line, const std::string &key) {
  std::string cipher;
  size_t start = 0;
  // Consecutive blanks give empty pieces that read as 0. A longer piece keeps only its low byte,
  // so "1A2" gives 0xA2.
  for (;;) {
    const size_t blank = line.find(' ', start);
    const std::string_view piece = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
    cipher += static_cast<char>(HexValue(piece) & 0xFF);
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  // A partial last block is dropped, so 35 bytes become 32.
  cipher.resize(cipher.size() - cipher.size() % 16);
  if (cipher.empty()) return {};
  auto plain = platform::aes128CbcDecryptBlocks(key, SettingsIV(), cipher);
  if (!plain) return {};
  const auto pad = static_cast<unsigned char>(plain->back());
  std::string_view bytes(*plain);
  // Here padding is cut off by its last byte alone. ReadStoredLine instead checks every padding
  // byte.
  const bool padded = pad >= 1 && pad <= 16;
  if (padded) bytes.remove_suffix(pad);
  bytes = bytes.substr(0, bytes.find('\0'));
  if (!padded) {
    const size_t first = bytes.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    bytes = bytes.substr(first, bytes.find_last_not_of(' ') - first + 1);
  }
  return lineText(bytes);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The cipher bytes of a line of exact form: pairs of digits, single blanks, whole blocks.
std::optional<std::string> exactCipherBytes(std::string_view line) {
  // n bytes are written as 3n-1 characters, so 47 characters give 16 bytes, one block.
  if ((line.size() + 1) % 3 != 0) return std::nullopt;
  const size_t count = (line.size() + 1) / 3;
  if (count < 16 || count % 16 != 0) return std::nullopt;
  std::string cipher(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * 3;
    // Byte i starts at 3i, and the character before it must be the blank separator.
    if (i > 0 && line[at - 1] != ' ') return std::nullopt;
    const int high = hexDigit(line[at]);
    const int low = hexDigit(line[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    cipher[i] = static_cast<char>(high << 4 | low);
  }
  return cipher;
}

}  // namespace

std::optional<std::string> ReadStoredLine(std::string_view line, const std::string &key) {
  if (key.size() != 16 || SettingsIV().size() != 16) return std::nullopt;
  auto cipher = exactCipherBytes(line);
  if (!cipher) return std::nullopt;
  auto plain = platform::aes128CbcDecryptBlocks(key, SettingsIV(), *cipher);
  if (!plain || plain->empty()) return std::nullopt;
  const auto pad = static_cast<unsigned char>(plain->back());
  // The plain text must hold at least the zero byte besides the padding, so back() below is valid.
  if (pad < 1 || pad > 16 || plain->size() < pad + 1u) return std::nullopt;
  std::string_view bytes(*plain);
  for (size_t i = bytes.size() - pad; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != pad) return std::nullopt;
  }
  bytes.remove_suffix(pad);
  // Once the terminating zero is confirmed, any zero, CR or LF before it rejects the line.
  if (bytes.back() != '\0') return std::nullopt;
  bytes.remove_suffix(1);
  if (bytes.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  return lineText(bytes);
}

std::string CryptLine(std::string_view text, int mode, const std::string &key) {
  if (key.size() != 16 || SettingsIV().size() != 16) return {};
  return mode == 1 ? encryptLine(text, key) : decryptLine(text, key);
}

// Digits are inserted at the front, lowest nibble first, so 0 still gives "0". Value 10 with width
// 2 gives "0A".
std::string HexByte(int64_t value, int width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto v = static_cast<uint64_t>(value);
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (width > 0 && out.size() < static_cast<size_t>(width)) out.insert(0, static_cast<size_t>(width) - out.size(), '0');
  return out;
}

// Stops at the first character that is not a digit, so "1Fz" gives 31.
int64_t HexValue(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(v);
}
