// Line encryption of the settings file, checked against the openssl command.
#include "core/crypt_line.h"

#include <gtest/gtest.h>

#include "core/text_encoding.h"
#include "settings_fixture.h"

using namespace testsettings;

namespace {

// The padded block built independently: bytes, a zero byte, P bytes of value P.
std::string padded(const std::string &bytes) {
  // Appends the zero byte, then pads to a multiple of 16 with P bytes of value P, where P is 1 to
  // 16. "[Main]" is 6 bytes, 7 with the zero byte, P = 9, 16 in all; 15 bytes become 16 with the
  // zero byte, so P = 16 and the result is 32 bytes.
  std::string b = bytes + '\0';
  const size_t p = 16 - b.size() % 16;
  return b + std::string(p, static_cast<char>(p));
}

// What a lenient reader makes of decrypted bytes.
std::string lenient(const std::string &plain) {
  // A last byte of 1 to 16 is taken as the padding length and cut off, then the text ends at the
  // first zero byte. Without valid padding, spaces are also trimmed at both ends: "  hi there
  // \0xyzA" ends in 'A' (65), so it is cut at the zero byte and trimmed to "hi there". Text is
  // converted with Latin1ToUtf8 unless HasCharAboveLatin1 holds.
  const auto p = static_cast<unsigned char>(plain.back());
  std::string s = (p >= 1 && p <= 16) ? plain.substr(0, plain.size() - p) : plain;
  s = s.substr(0, s.find('\0'));
  if (p < 1 || p > 16) {
    const size_t a = s.find_first_not_of(' ');
    s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
  }
  return HasCharAboveLatin1(s) ? s : Latin1ToUtf8(s);
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct VectorCase {
  const char *name;
  std::string text;   // the line as the program holds it (UTF-8)
  std::string bytes;  // the bytes that are encrypted before the zero byte
  // Length of the hex line: each byte is two digits with one blank between bytes, so 3 × bytes −
  // 1; one block gives 47, two give 95, three give 143.
  size_t hexLength;
};

class CryptLineVectors : public ::testing::TestWithParam<VectorCase> {
 protected:
  void SetUp() override { UseTestDeployment(); }
};

}  // namespace

TEST_P(CryptLineVectors, MatchesOpensslAndDecryptsBack) {
  const VectorCase &c = GetParam();
  // The expected line comes from the openssl command over padding built independently, so
  // CryptLine's own padding is checked too. Chars14 is 15 bytes with the zero byte, one block;
  // Chars15 is 16, so a whole padding block follows and the line has 95 digits.
  const std::string expected = HexLine(OpensslEncrypt(padded(c.bytes)));
  // Mode 1 encrypts; mode 0 decrypts, as the next checks use it.
  const std::string line = CryptLine(c.text, 1, kKey);
  EXPECT_EQ(line, expected);
  EXPECT_EQ(line.size(), c.hexLength);
  EXPECT_EQ(CryptLine(line, 0, kKey), c.text);
  EXPECT_EQ(CryptLine(lower(line), 0, kKey), c.text) << "lower-case digits read like upper-case ones";
}

// Lines whose characters all fit in Latin-1 are encrypted as one byte per character, others as
// their UTF-8 bytes. "Name = Grüße Zoë" is 16 Latin-1 bytes, 17 with the zero byte, so two blocks
// and 95 digits. "x = Ã©" becomes the 6 bytes "x = " C3 A9, and it decrypts back to Ã© rather than
// é.
INSTANTIATE_TEST_SUITE_P(
    Lines, CryptLineVectors,
    ::testing::Values(VectorCase{"Group", "[Main]", "[Main]", 47}, VectorCase{"Empty", "", "", 47},
                      VectorCase{"Chars14", "abcdefghijklmn", "abcdefghijklmn", 47},
                      VectorCase{"Chars15", "Reseller=kalmi!", "Reseller=kalmi!", 95},
                      VectorCase{"Chars16", "Language = de 16", "Language = de 16", 95},
                      VectorCase{"Chars17", "UseDarkTheme = 01", "UseDarkTheme = 01", 95},
                      VectorCase{"Chars32", std::string(32, 'x'), std::string(32, 'x'), 143},
                      VectorCase{"Latin1", "Name = Grüße Zoë", "Name = Gr\xFC\xDF" "e Zo\xEB", 95},
                      VectorCase{"Latin1LookingLikeUtf8", "x = Ã©", "x = \xC3\xA9", 47},
                      VectorCase{"AboveLatin1", "Preis = 5 € ✓", "Preis = 5 \xE2\x82\xAC \xE2\x9C\x93", 95}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CryptLine, PaddingOfTheGroupLineIsTheDocumentedBlock) {
  UseTestDeployment();
  // "[Main]" (6 bytes), the zero byte and nine bytes of 0x09 fill exactly one block.
  const std::string block("[Main]\0\x09\x09\x09\x09\x09\x09\x09\x09\x09", 16);
  EXPECT_EQ(OpensslDecrypt(OpensslEncrypt(block)), block);
  EXPECT_EQ(CryptLine("[Main]", 1, kKey), HexLine(OpensslEncrypt(block)));
  // 16 characters plus the zero byte overflow the first block, so the second block is the zero
  // byte and 15 bytes of 0x0F.
  const std::string sixteen = "0123456789abcdef";
  EXPECT_EQ(CryptLine(sixteen, 1, kKey), HexLine(OpensslEncrypt(sixteen + '\0' + std::string(15, '\x0F'))));
}

TEST(CryptLine, LenientDecryption) {
  UseTestDeployment();
  const std::string other = "0123456789abcdef";
  const std::string groupCipher = OpensslEncrypt(padded("[Main]"));
  // The same cipher with its first byte set to 0; a non-hex first pair read as zero yields this
  // cipher.
  std::string zeroedFirstByte = groupCipher;
  zeroedFirstByte[0] = 0;
  const std::string password = OpensslEncrypt(padded("Password = secret"));
  struct Case {
    const char *name;
    std::string line;
    std::string key;
    std::string expected;
  };
  // Less than one block gives empty text, and a trailing pair that does not fill a block is
  // dropped. "ZZ" is read as byte 0. The wrong-key result is compared with the lenient reading of
  // openssl's output, not with a fixed string.
  const Case cases[] = {
      {"EmptyLine", "", kKey, ""},
      {"FewerThan16Bytes", "AB CD EF", kKey, ""},
      {"BadPaddingTrimmedUpToZero", HexLine(OpensslEncrypt(std::string("  hi there \0xyzA", 16))), kKey, "hi there"},
      {"PaddingWithoutZeroByte", HexLine(OpensslEncrypt("abcdefghijklmno\x01")), kKey, "abcdefghijklmno"},
      {"TrailingPartialBlockIgnored", HexLine(groupCipher) + " 7F", kKey, "[Main]"},
      {"NonHexPieceReadAsZero", "ZZ" + HexLine(groupCipher).substr(2), kKey, lenient(OpensslDecrypt(zeroedFirstByte))},
      {"WrongKey", HexLine(password), other, lenient(OpensslDecrypt(password, other))},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CryptLine(c.line, 0, c.key), c.expected) << c.name;
  }
  // The wrong-key result must at least differ from the real text, so the WrongKey case cannot pass
  // by decrypting correctly.
  EXPECT_NE(CryptLine(HexLine(password), 0, other), "Password = secret");
}

TEST(CryptLine, StrictReadingRefusesWhatItCannotTrust) {
  UseTestDeployment();
  const std::string other = "0123456789abcdef";
  const std::string good = HexLine(OpensslEncrypt(padded("Password = secret")));
  std::string brokenPair = good;
  // Position 3 is the first digit of the second pair; 'G' is not a hex digit, so the pair breaks
  // without changing the length.
  brokenPair[3] = 'G';
  std::string lastBlockFlipped = OpensslEncrypt(padded("Password = secret"));
  // "Password = secret" plus its zero byte is 18 bytes, two blocks, so byte 20 lies in the second
  // block.
  lastBlockFlipped[20] = static_cast<char>(lastBlockFlipped[20] ^ 0x01);  // garbles the last block
  struct Case {
    const char *name;
    std::string line;
    std::string key;
    std::optional<std::string> expected;
  };
  // Unlike CryptLine, ReadStoredLine gives nullopt for each departure listed here: extra or
  // missing blanks, partial blocks, a broken pair, another key or one of 15 bytes, padding that is
  // not the zero byte followed by P bytes of P, a second zero byte or a line break in the text.
  // Lower-case digits and one-byte characters are still accepted.
  const Case cases[] = {
      {"Written", good, kKey, "Password = secret"},
      {"LowerCaseDigits", lower(good), kKey, "Password = secret"},
      {"EmptyText", HexLine(OpensslEncrypt(padded(""))), kKey, ""},
      {"OneByteCharacters", HexLine(OpensslEncrypt(padded("Name = J\xF6rg"))), kKey, "Name = Jörg"},
      {"EmptyLine", "", kKey, std::nullopt},
      {"CutShort", good.substr(0, good.size() - 3), kKey, std::nullopt},
      {"CutInsideAPair", good.substr(0, good.size() - 1), kKey, std::nullopt},
      {"BrokenPair", brokenPair, kKey, std::nullopt},
      {"DoubleBlank", good.substr(0, 2) + " " + good.substr(2), kKey, std::nullopt},
      {"TrailingBlank", good + " ", kKey, std::nullopt},
      {"PartialBlock", good + " 7F", kKey, std::nullopt},
      {"OtherKey", good, other, std::nullopt},
      {"LastBlockDamaged", HexLine(lastBlockFlipped), kKey, std::nullopt},
      {"BadPadding", HexLine(OpensslEncrypt(std::string("Damaged = yes\0ZZ", 16))), kKey, std::nullopt},
      {"PaddingWithoutZeroByte", HexLine(OpensslEncrypt("abcdefghijklmno\x01")), kKey, std::nullopt},
      {"MixedPadding", HexLine(OpensslEncrypt(std::string("abcdefghijklm\0\x03\x02", 16))), kKey, std::nullopt},
      {"SecondZeroByte", HexLine(OpensslEncrypt(padded(std::string("a = b\0c", 7)))), kKey, std::nullopt},
      {"LineBreakInside", HexLine(OpensslEncrypt(padded("a = b\nc"))), kKey, std::nullopt},
      {"KeyOfWrongLength", good, kKey.substr(0, 15), std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ReadStoredLine(c.line, c.key), c.expected) << c.name;
  }
}

TEST(CryptLine, KeyOfWrongLengthGivesEmptyText) {
  UseTestDeployment();
  const std::string line = CryptLine("[Main]", 1, kKey);
  // Keys of 15, 17 and 0 bytes give empty text in both directions.
  for (const std::string &key : {kKey.substr(0, 15), kKey + "x", std::string()}) {
    EXPECT_EQ(CryptLine("[Main]", 1, key), "") << key.size();
    EXPECT_EQ(CryptLine(line, 0, key), "") << key.size();
  }
}

TEST(CryptLine, HexByteAndHexValue) {
  struct ByteCase {
    int64_t value;
    int width;
    const char *expected;
  };
  // Width is a minimum number of upper-case digits, not a limit: 0x1ABC at width 2 gives "1ABC",
  // and -1 shows as the 16 digits of its 64-bit pattern.
  for (const ByteCase &c : {ByteCase{0, 2, "00"}, ByteCase{10, 2, "0A"}, ByteCase{255, 2, "FF"},
                            ByteCase{0x1ABC, 2, "1ABC"}, ByteCase{5, 0, "5"}, ByteCase{7, 4, "0007"},
                            ByteCase{-1, 2, "FFFFFFFFFFFFFFFF"}}) {
    EXPECT_EQ(HexByte(c.value, c.width), c.expected) << c.value;
  }
  struct ValueCase {
    const char *text;
    int64_t expected;
  };
  // Reads leading hex digits up to the first other character: "7Fzz" gives 127, while "zz" and "
  // 1" give 0 because no digit starts them.
  for (const ValueCase &c : {ValueCase{"", 0}, ValueCase{"ff", 255}, ValueCase{"Ab", 171}, ValueCase{"7Fzz", 127},
                             ValueCase{"zz", 0}, ValueCase{" 1", 0}, ValueCase{"0a0B", 0x0A0B}}) {
    EXPECT_EQ(HexValue(c.text), c.expected) << c.text;
  }
}

namespace {

// Each byte that cannot be part of valid UTF-8 becomes U+FFFD (EF BF BD). A cut three-byte
// sequence gives two replacements, a surrogate three and an overlong pair two, one per byte.
TEST(TextEncoding, ToValidUtf8ReplacesEveryByteThatIsNotUtf8) {
  struct Case {
    const char *name;
    std::string in, out;
  } cases[] = {
      {"valid", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"latin1", "M\xFCller", "M\xEF\xBF\xBDller"},
      {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.name;
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in))) << c.name;
  }
}

}  // namespace
