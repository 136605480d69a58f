// AES-128-CBC and Base64 checked against the openssl command line.
#include "platform/aes128_cbc.h"
#include "platform/base64.h"

#include <gtest/gtest.h>

#include "support/run_command.h"

using namespace platform;
using testsupport::runCommand;
using testsupport::toHex;

namespace {

// Both values are 16 bytes, the AES-128 key and block size; openssl takes them as hex through
// toHex.
const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

std::string opensslEncrypt(const std::string &plain, bool pad) {
  std::vector<std::string> argv = {"openssl", "enc", "-aes-128-cbc", "-K", toHex(kKey), "-iv", toHex(kIv)};
  // With -nopad openssl encrypts raw blocks, which matches aes128CbcEncryptBlocks rather than the
  // PKCS#7 variant.
  if (!pad) argv.push_back("-nopad");
  auto r = runCommand(argv, plain);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

struct Sample {
  const char *name;
  std::string plain;
};

// The lengths straddle the block size: 15 bytes get 1 pad byte and give 16, 16 bytes get a whole
// pad block and give 32, and 17 bytes also give 32.
const Sample kSamples[] = {
    {"one_char", "a"},
    {"fifteen", "123456789012345"},
    {"sixteen", "1234567890123456"},
    {"seventeen", "12345678901234567"},
    {"thirty_two", std::string(32, 'x')},
    {"non_ascii_utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
    {"quotes_backslash", "{\"a\":\"b\\\\c\"}"},
};

}  // namespace

TEST(Aes128Cbc, Pkcs7MatchesOpenssl) {
  for (const auto &s : kSamples) {
    SCOPED_TRACE(s.name);
    auto ours = aes128CbcEncryptPkcs7(kKey, kIv, s.plain);
    ASSERT_TRUE(ours);
    EXPECT_EQ(toHex(*ours), toHex(opensslEncrypt(s.plain, true)));
    auto back = aes128CbcDecryptPkcs7(kKey, kIv, *ours);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s.plain);
  }
}

TEST(Aes128Cbc, EmptyPlainTextIsOneBlockOfPadding) {
  auto ours = aes128CbcEncryptPkcs7(kKey, kIv, "");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->size(), 16u);
  EXPECT_EQ(toHex(*ours), toHex(opensslEncrypt("", true)));
}

TEST(Aes128Cbc, RawBlocksMatchOpenssl) {
  // Every byte is 0x10, so each block looks like a full PKCS#7 padding block; raw decryption must
  // still return all 48 bytes.
  std::string plain(48, '\x10');
  plain[0] = 'Z';
  auto ours = aes128CbcEncryptBlocks(kKey, kIv, plain);
  ASSERT_TRUE(ours);
  EXPECT_EQ(toHex(*ours), toHex(opensslEncrypt(plain, false)));
  EXPECT_EQ(aes128CbcDecryptBlocks(kKey, kIv, *ours), plain);
}

TEST(Aes128Cbc, RefusesBadInput) {
  EXPECT_FALSE(aes128CbcEncryptPkcs7("short", kIv, "x"));
  // A 17-byte IV is refused, just as the 5-byte key before it is.
  EXPECT_FALSE(aes128CbcEncryptPkcs7(kKey, "0123456789abcdefg", "x"));
  EXPECT_FALSE(aes128CbcEncryptBlocks(kKey, kIv, "not a block"));
  EXPECT_FALSE(aes128CbcDecryptBlocks(kKey, kIv, ""));
  // 15 bytes is not a whole number of blocks, so decryption fails before any padding check.
  EXPECT_FALSE(aes128CbcDecryptPkcs7(kKey, kIv, std::string(15, 'a')));
  // Decrypting with a wrong key almost never yields valid padding; this vector does not.
  auto cipher = aes128CbcEncryptPkcs7(kKey, kIv, "secret text");
  ASSERT_TRUE(cipher);
  EXPECT_FALSE(aes128CbcDecryptPkcs7("0123456789abcdeX", kIv, *cipher));
}

TEST(Base64, MatchesOpensslAndRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 5 cover each remainder mod 3, so 0, 1 and 2 '=' characters are all checked; 255
  // and 256 pass every byte value.
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    SCOPED_TRACE(len);
    std::string bytes = all.substr(0, len);
    // -A keeps openssl's output on one line, without line breaks every 64 characters.
    auto r = runCommand({"openssl", "base64", "-A"}, bytes);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(base64Encode(bytes), r.out);
    EXPECT_EQ(base64Decode(r.out), bytes);
  }
}

TEST(Base64, DecodeRejectsMalformedText) {
  struct Case {
    const char *name;
    const char *text;
  } cases[] = {
      {"bad_char", "ab$d"}, {"partial_quantum", "abc"}, {"pad_in_middle", "ab==abcd"},
      {"pad_first", "=abc"}, {"char_after_pad", "ab=c"}, {"url_alphabet", "ab-_"},
  };
  for (const auto &c : cases) EXPECT_FALSE(base64Decode(c.text)) << c.name;
  // CR and LF between quanta are skipped, while any other character outside the alphabet fails.
  EXPECT_EQ(base64Decode("aGVs\r\nbG8="), "hello");
}
