// The provisioning payload: JSON form, encryption checked against the openssl command, failures.
#include "provisioning/provisioning_payload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/aes128_cbc.h"
#include "platform/base64.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using namespace provisioning;
using testsupport::runCommand;
using testsupport::toHex;

namespace {

// Test-only key material; deployments supply their own.
const std::string kKey = "Tk4Vb7Ny1Qe5Wz9R";
// Like kKey, sixteen ASCII characters: 16 bytes under UTF-8 or Latin-1, as AES-128-CBC needs, but
// 32 under UTF-16LE, which is why the key_utf16_doubles case below fails on the key's length.
const std::string kIv = "Hm3Jd8Sx2Lp6Fc0G";

// Reference cipher text. Hex -K and -iv make openssl use the bytes as given, with no key
// derivation, and openssl pads with PKCS#7 by default. Then base64 -w 0 writes one unwrapped line,
// the form EncryptPayload must match byte for byte. A failed command is recorded, but the helper
// still returns its output.
std::string opensslBase64(const std::string &plain, const std::string &cipher, const std::string &key,
                          const std::string &iv) {
  const auto enc = runCommand({"openssl", "enc", "-" + cipher, "-K", toHex(key), "-iv", toHex(iv)}, plain);
  EXPECT_EQ(enc.exitCode, 0) << enc.err;
  const auto b64 = runCommand({"base64", "-w", "0"}, enc.out);
  EXPECT_EQ(b64.exitCode, 0) << b64.err;
  return b64.out;
}

// Fields in aggregate order. The password holds a quote, a backslash and a tab, so every test
// built on this sample also exercises escaping.
ProvisioningPayload sample() {
  return {"sip.example.net", "acc-1001", "pa\"ss\\wo\trd", "1001", 1765708800, "C-42", "R-7"};
}

// Pins the member order and the compact form with no spaces, and shows the numeric timestamp
// written as a JSON string.
TEST(PayloadJson, MemberOrderAndCompactForm) {
  EXPECT_EQ(BuildPayloadJson(sample()),
            R"({"domain":"sip.example.net","account":"acc-1001","accountPassword":"pa\"ss\\wo\trd",)"
            R"("extension":"1001","timestamp":"1765708800","customer":"C-42","reseller":"R-7"})");
}

TEST(PayloadJson, AJsonReaderGetsEveryValueBackUnchanged) {
  ProvisioningPayload p = sample();
  // UTF-8 letters, quotes, a backslash, a slash, CR LF and byte 0x01 must survive a real JSON
  // parser. The size check of 7 rules out missing or duplicate members.
  p.account = "M\xC3\xBCller \"&\" S\xC3\xB6hne\\/\r\n\x01";
  const nlohmann::json parsed = nlohmann::json::parse(BuildPayloadJson(p));
  ASSERT_EQ(parsed.size(), 7u);
  EXPECT_EQ(parsed.at("domain"), p.domain);
  EXPECT_EQ(parsed.at("account"), p.account);
  EXPECT_EQ(parsed.at("accountPassword"), p.accountPassword);
  EXPECT_EQ(parsed.at("extension"), p.extension);
  EXPECT_EQ(parsed.at("timestamp"), "1765708800");
  EXPECT_EQ(parsed.at("customer"), p.customer);
  EXPECT_EQ(parsed.at("reseller"), p.reseller);
}

TEST(PayloadJson, EscapesControlCharactersAndKeepsEverythingElse) {
  ProvisioningPayload p{};
  p.account = std::string("\b\f\n\r\t\x01\x1f\x7f/\xC3\xBC\xE2\x82\xAC", 14);
  // The explicit length keeps the NUL. Without it the string would end at "a".
  p.accountPassword = std::string("a\0b", 3);
  const std::string json = BuildPayloadJson(p);
  EXPECT_NE(json.find(R"("account":"\b\f\n\r\t\u0001\u001f)"
                      "\x7f/\xC3\xBC\xE2\x82\xAC\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("accountPassword":"a\u0000b")"), std::string::npos) << json;
  EXPECT_TRUE(
      std::none_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  // A value-initialized payload has timestamp 0, still written as the string "0".
  EXPECT_NE(json.find(R"("timestamp":"0")"), std::string::npos);
}

// LocalWallClockSeconds(t) returns t plus the zone's UTC offset at t: +3600 in Berlin winter time,
// +7200 in summer time, 0 under UTC.
TEST(PayloadTimestamp, LocalWallClockReadAsUtc) {
  // TZ is saved here and restored at the end. Only EXPECTs come in between, so the restore always
  // runs, and tzset follows each change so the C time functions see it.
  const char *old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-12-14 12:00:00 UTC is 13:00 in Berlin (CET, +1 h); 2026-07-01 12:00 UTC is 14:00 (CEST).
  EXPECT_EQ(LocalWallClockSeconds(1797249600), 1797249600 + 3600);
  EXPECT_EQ(LocalWallClockSeconds(1782907200), 1782907200 + 7200);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalWallClockSeconds(1797249600), 1797249600);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// name becomes the instance's test-name suffix through the lambda at INSTANTIATE, so it must be
// unique and use only letters, digits and underscores.
struct Plain {
  const char *name;
  std::string text;
};

class PayloadCipher : public testing::TestWithParam<Plain> {};

TEST_P(PayloadCipher, SameBase64AsOpensslAndDecryptsBack) {
  const Plain &p = GetParam();
  // Preset to a failure value, so the None check proves EncryptPayload wrote the out-parameter.
  PayloadError error = PayloadError::CipherFailed;
  // 128 key bits, padding mode 1 (PKCS#7, as the match with openssl shows) and UTF-8 for text, key
  // and IV.
  const std::string ours = EncryptPayload(p.text, kKey, kIv, 128, 1, PayloadEncoding::Utf8, &error);
  EXPECT_EQ(error, PayloadError::None);
  EXPECT_EQ(ours, opensslBase64(p.text, "aes-128-cbc", kKey, kIv));
  // PKCS#7 always adds 1 to 16 bytes: 0 or 15 bytes give 16, while 16 bytes give 32. Base64 then
  // takes ceil(n/3)*4 characters, so 16 becomes 24 and 32 becomes 44.
  const size_t cipherBytes = (p.text.size() / 16 + 1) * 16;
  EXPECT_EQ(ours.size(), (cipherBytes + 2) / 3 * 4);
  EXPECT_EQ(ours.find('\n'), std::string::npos);
  const auto cipher = platform::base64Decode(ours);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(platform::aes128CbcDecryptPkcs7(kKey, kIv, *cipher), p.text);
}

// Lengths around the block size (0, 15, 16, 48) test the padding, and the last case is the real
// JSON.
const Plain kPlains[] = {
    {"empty", ""},
    {"one_block", "{\"a\":\"b\"}"},
    {"fifteen_bytes", std::string(15, 'x')},
    {"exactly_sixteen", std::string(16, 'x')},
    {"exactly_48", std::string(48, 'y')},
    {"non_ascii", "{\"customer\":\"M\xC3\xBCller & S\xC3\xB6hne\"}"},
    {"quotes_backslashes", R"({"accountPassword":"a\"b\\c\/d"})"},
    {"real_payload", BuildPayloadJson(sample())},
};
INSTANTIATE_TEST_SUITE_P(Texts, PayloadCipher, testing::ValuesIn(kPlains),
                         [](const testing::TestParamInfo<Plain> &i) { return std::string(i.param.name); });

// 48 bytes plus a full padding block give 64 cipher bytes. (64+2)/3*4 = 88 characters, and since
// 64 mod 3 is 1, the text ends in two '='. Decrypting without removing the padding exposes the
// fourth block as sixteen 0x10 bytes.
TEST(PayloadCipher, ExactlyFortyEightBytesGetAWholePaddingBlock) {
  const std::string text(48, 'y');
  const std::string ours = EncryptPayload(text, kKey, kIv, 128, 1, PayloadEncoding::Utf8);
  ASSERT_EQ(ours.size(), 88u);
  EXPECT_EQ(ours.substr(86), "==");
  const auto plain = platform::aes128CbcDecryptBlocks(kKey, kIv, *platform::base64Decode(ours));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->substr(48), std::string(16, '\x10'));
}

// With a fixed IV and no randomness, equal input gives equal output. In CBC, block i depends on
// plaintext blocks 0..i, so blocks before the first changed byte stay equal and every block from
// there on differs.
TEST(PayloadCipher, OneSecondLaterOnlyTheBlocksFromTheTimestampOnDiffer) {
  ProvisioningPayload p = sample();
  const std::string json = BuildPayloadJson(p);
  const std::string first = EncryptPayload(json, kKey, kIv, 128, 1, PayloadEncoding::Utf8);
  EXPECT_EQ(EncryptPayload(BuildPayloadJson(p), kKey, kIv, 128, 1, PayloadEncoding::Utf8), first);
  p.timestamp += 1;
  const std::string later = EncryptPayload(BuildPayloadJson(p), kKey, kIv, 128, 1, PayloadEncoding::Utf8);
  const std::string a = *platform::base64Decode(first);
  const std::string b = *platform::base64Decode(later);
  ASSERT_EQ(a.size(), b.size());
  // The last digit of the time stamp is the first byte that changes.
  const size_t changed = json.find("\",\"customer\"") - 1;
  for (size_t block = 0; block < a.size() / 16; ++block) {
    EXPECT_EQ(a.compare(block * 16, 16, b, block * 16, 16) == 0, block < changed / 16) << block;
  }
}

// AES-256 takes a 32-byte key and AES-192 the first 24 bytes, each checked against openssl.
TEST(PayloadCipher, LongerKeysZeroPaddingAndOtherEncodings) {
  const std::string key32 = "0123456789abcdefghijklmnopqrstuv";
  EXPECT_EQ(EncryptPayload("hello", key32, kIv, 256, 1, PayloadEncoding::Utf8),
            opensslBase64("hello", "aes-256-cbc", key32, kIv));
  EXPECT_EQ(EncryptPayload("hello", key32.substr(0, 24), kIv, 192, 1, PayloadEncoding::Utf8),
            opensslBase64("hello", "aes-192-cbc", key32.substr(0, 24), kIv));
  // Zero padding: the same as encrypting the zero-filled blocks without padding.
  const std::string zeroFilled = std::string("abc") + std::string(13, '\0');
  // Padding mode 0 fills "abc" with 13 zero bytes to one block and adds nothing more.
  EXPECT_EQ(EncryptPayload("abc", kKey, kIv, 128, 0, PayloadEncoding::Utf8),
            platform::base64Encode(*platform::aes128CbcEncryptBlocks(kKey, kIv, zeroFilled)));
  // Latin-1 of u-umlaut; UTF-16LE of u-umlaut, euro sign and an emoji (a surrogate pair). The
  // encoding serves key and IV too, so 8 characters make the 16 bytes under UTF-16.
  EXPECT_EQ(EncryptPayload("\xC3\xBC", kKey, kIv, 128, 1, PayloadEncoding::Latin1),
            opensslBase64("\xFC", "aes-128-cbc", kKey, kIv));
  // UTF-16LE of "Keys-utf" and "Iv-sixty" written out by hand, with explicit lengths because of
  // the embedded NULs. The expected plaintext is FC 00, AC 20, and the surrogate pair 3D D8 00 DE.
  const std::string key16 = std::string("K\0e\0y\0s\0-\0u\0t\0f\0", 16);
  const std::string iv16 = std::string("I\0v\0-\0s\0i\0x\0t\0y\0", 16);
  EXPECT_EQ(EncryptPayload("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "Keys-utf", "Iv-sixty", 128, 1,
                           PayloadEncoding::Utf16Le),
            opensslBase64(std::string("\xFC\x00\xAC\x20\x3D\xD8\x00\xDE", 8), "aes-128-cbc", key16, iv16));
}

TEST(PayloadCipher, FailuresGiveAnEmptyTextAndAReason) {
  struct Bad {
    const char *name;
    std::string text, key, iv;
    int64_t bits;
    PayloadEncoding encoding;
    PayloadError error;
  };
  // Key length must equal bits/8 (16, 24 or 32), the IV must be 16 bytes and bits must be 128, 192
  // or 256. Text that the chosen encoding cannot hold, or malformed UTF-8 (a cut sequence, an
  // overlong form, a surrogate, a value above U+10FFFF, a bare Latin-1 byte), is refused.
  const Bad cases[] = {
      {"key_33_bytes", "x", std::string(33, 'k'), kIv, 128, PayloadEncoding::Utf8,
       PayloadError::WrongKeyLength},
      {"key_15_bytes", "x", std::string(15, 'k'), kIv, 128, PayloadEncoding::Utf8,
       PayloadError::WrongKeyLength},
      {"key_16_for_256", "x", kKey, kIv, 256, PayloadEncoding::Utf8, PayloadError::WrongKeyLength},
      {"iv_17_bytes", "x", kKey, std::string(17, 'v'), 128, PayloadEncoding::Utf8,
       PayloadError::WrongIvLength},
      {"iv_empty", "x", kKey, "", 128, PayloadEncoding::Utf8, PayloadError::WrongIvLength},
      {"bits_100", "x", kKey, kIv, 100, PayloadEncoding::Utf8, PayloadError::UnsupportedKeyBits},
      {"euro_in_latin1", "\xE2\x82\xAC", kKey, kIv, 128, PayloadEncoding::Latin1,
       PayloadError::UnencodableText},
      {"bad_utf8_utf16", "\xC3", kKey, kIv, 128, PayloadEncoding::Utf16Le, PayloadError::UnencodableText},
      {"surrogate_utf16", "\xED\xA0\x80", kKey, kIv, 128, PayloadEncoding::Utf16Le,
       PayloadError::UnencodableText},
      {"overlong_latin1", "\xC0\xAF", kKey, kIv, 128, PayloadEncoding::Latin1, PayloadError::UnencodableText},
      {"key_utf16_doubles", "x", kKey, kIv, 128, PayloadEncoding::Utf16Le, PayloadError::WrongKeyLength},
      {"cut_utf8", "{\"a\":\"\xC3\"}", kKey, kIv, 128, PayloadEncoding::Utf8, PayloadError::UnencodableText},
      {"latin1_byte_in_utf8", "J\xF6rg", kKey, kIv, 128, PayloadEncoding::Utf8, PayloadError::UnencodableText},
      {"overlong_utf8", "\xC0\xAF", kKey, kIv, 128, PayloadEncoding::Utf8, PayloadError::UnencodableText},
      {"surrogate_utf8", "\xED\xA0\x80", kKey, kIv, 128, PayloadEncoding::Utf8, PayloadError::UnencodableText},
      {"above_10FFFF_utf8", "\xF4\x90\x80\x80", kKey, kIv, 128, PayloadEncoding::Utf8,
       PayloadError::UnencodableText},
  };
  for (const Bad &b : cases) {
    PayloadError error = PayloadError::None;
    // Every failure returns an empty text and sets the matching reason.
    EXPECT_EQ(EncryptPayload(b.text, b.key, b.iv, b.bits, 1, b.encoding, &error), "") << b.name;
    EXPECT_EQ(error, b.error) << b.name;
    // Each reason has a non-empty message for the user.
    EXPECT_STRNE(PayloadErrorText(error), "");
  }
}

TEST(PayloadText, UsesTheDeploymentKeyAndRefusesWhatTheSoftphoneCannotImport) {
  auto settings = platform::DeploymentSettings::parse("PayloadKey = " + kKey + "\nPayloadIv = " + kIv + "\n");
  ASSERT_TRUE(settings);
  const std::string json = BuildPayloadJson(sample());
  PayloadError error = PayloadError::CipherFailed;
  // MakePayloadText uses the deployment's key and IV with 128 bits, PKCS#7 and UTF-8, as its
  // equality with the explicit call shows.
  EXPECT_EQ(MakePayloadText(json, *settings, &error),
            EncryptPayload(json, kKey, kIv, 128, 1, PayloadEncoding::Utf8));
  EXPECT_EQ(error, PayloadError::None);

  // 1023 bytes make 1024 bytes of cipher text, the most the import takes; 1024 would make 1040.
  EXPECT_EQ(MakePayloadText(std::string(1023, 'j'), *settings, &error).size(), 1368u);
  // For 1023 bytes the 1024 cipher bytes give (1024+2)/3*4 = 1368 characters. One byte more
  // reaches 1040 cipher bytes, over the limit, so the result is empty with PayloadTooLong.
  EXPECT_EQ(MakePayloadText(std::string(1024, 'j'), *settings, &error), "");
  EXPECT_EQ(error, PayloadError::PayloadTooLong);

  // A password that is not UTF-8 would make JSON that no reader takes: refused, never encrypted.
  ProvisioningPayload notUtf8 = sample();
  // A lone 0xE4 is not UTF-8. The JSON builder passes it through, and MakePayloadText refuses the
  // text before encrypting.
  notUtf8.accountPassword = "p\xE4ss";
  EXPECT_EQ(MakePayloadText(BuildPayloadJson(notUtf8), *settings, &error), "");
  EXPECT_EQ(error, PayloadError::UnencodableText);
  notUtf8.accountPassword = "p\xC3\xA4ss \xF0\x9F\x98\x80";
  EXPECT_NE(MakePayloadText(BuildPayloadJson(notUtf8), *settings, &error), "") << "real UTF-8 is fine";
  // Success resets the error, which the previous call had left at UnencodableText.
  EXPECT_EQ(error, PayloadError::None);

  // Key missing, key too short, IV missing: all three are reported as MissingDeploymentKey rather
  // than a length error.
  for (const char *conf :
       {"PayloadIv = Hm3Jd8Sx2Lp6Fc0G\n", "PayloadKey = short\nPayloadIv = Hm3Jd8Sx2Lp6Fc0G\n",
        "PayloadKey = Tk4Vb7Ny1Qe5Wz9R\n"}) {
    auto partial = platform::DeploymentSettings::parse(conf);
    ASSERT_TRUE(partial);
    EXPECT_EQ(MakePayloadText(json, *partial, &error), "");
    EXPECT_EQ(error, PayloadError::MissingDeploymentKey);
  }
}

// The argument-less overloads load the file named by KALMI_DEPLOYMENT_FILE.
TEST(PayloadText, DefaultSettingsComeFromTheDeploymentFile) {
  testsupport::TempDir dir;
  const auto file = dir / "deployment.conf";
  std::ofstream(file) << "PayloadKey = " << kKey << "\nPayloadIv = " << kIv
                      << "\nPayloadSipDomain = sip.test\n";
  setenv("KALMI_DEPLOYMENT_FILE", file.c_str(), 1);
  EXPECT_EQ(MakePayloadText("{}"), EncryptPayload("{}", kKey, kIv, 128, 1, PayloadEncoding::Utf8));
  EXPECT_EQ(PayloadSipDomain(), "sip.test");
  // An empty PayloadSipDomain value gives nullopt, not an empty string.
  EXPECT_EQ(PayloadSipDomain(*platform::DeploymentSettings::parse("PayloadSipDomain =\n")), std::nullopt);
}

}  // namespace
