// Segment modes, the data bit stream, version and level choice and the encoder's driver.
#include "provisioning/qr_data_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioning/qr_masking.h"
#include "provisioning/qr_symbol_layout.h"
#include "qr_test_support.h"

using namespace provisioning;
using qrtest::encodeText;
using qrtest::readFormat;

namespace {

// Narrows each int literal to uint8_t, so expected codewords can be written as hex lists.
std::vector<uint8_t> bytes(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

// The data codewords of `text` as the encoder builds them (its own segment choice).
std::vector<uint8_t> dataCodewords(const std::string &text, int64_t version, QrLevel level) {
  // Both buffers get 3918 bytes, the symbol length the driver tests below accept (3917 is refused
  // there). temp holds the packed segment bits and out receives the data codewords.
  std::vector<uint8_t> temp(3918), out(3918);
  std::vector<QrDataSegment> segments;
  // Empty text adds no segment, so the stream holds only terminator and pad codewords.
  if (text.empty()) {
  } else if (QrIsDigitText(text)) {
    // Digits are tested before the alphanumeric set, which also contains them, so digit-only text
    // takes the denser numeric mode.
    segments.push_back(QrNumericSegment(text, temp));
  } else if (QrIsAlnumText(text)) {
    segments.push_back(QrAlnumSegment(text, temp));
  } else {
    // Byte mode packs nothing: the raw bytes are copied into temp and the segment spans them at 8
    // bits per character.
    std::copy(text.begin(), text.end(), temp.begin());
    segments.push_back({QrModeByte, int64_t(text.size()), std::span<const uint8_t>(temp).first(text.size()),
                        int64_t(text.size() * 8)});
  }
  // A negative count means the segments do not fit this version and level; returning an empty
  // vector lets callers test failure with empty().
  const int64_t n = QrWriteDataCodewords(segments, version, level, out);
  if (n < 0) return {};
  return {out.begin(), out.begin() + n};
}

// Empty text at 1-H has 9 data codewords: 0x00 is the 4 terminator bits plus padding to the byte,
// and 0xEC, 0x11 alternate over the remaining 8. At 1-L the same 0x00 is followed by 18 pad words,
// filling 19.
TEST(QrDataStream, KnownDataCodewords) {
  EXPECT_EQ(dataCodewords("", 1, QrLevelH), bytes({0x00, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}));
  std::vector<uint8_t> emptyL = {0x00};
  for (int i = 0; i < 9; ++i) emptyL.insert(emptyL.end(), {0xEC, 0x11});
  EXPECT_EQ(dataCodewords("", 1, QrLevelL), emptyL);
  // 0001 is the numeric mode and 0000001000 is the 10-bit count 8. With 27 data bits the stream is
  // 41 bits, 45 with the terminator and 48 after byte padding. That gives 6 codewords, then 10
  // pads to reach 1-M's 16.
  EXPECT_EQ(dataCodewords("01234567", 1, QrLevelM), bytes({0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                                           0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}));
  // Alphanumeric mode 0010 with the 9-bit count 11: five pairs of 11 bits plus 6 bits make 61 data
  // bits, 74 in all. The terminator and padding give 80 bits, 10 codewords, then three pads fill
  // 1-Q's 13.
  EXPECT_EQ(dataCodewords("HELLO WORLD", 1, QrLevelQ),
            bytes({0x20, 0x5B, 0x0B, 0x78, 0xD1, 0x72, 0xDC, 0x4D, 0x43, 0x40, 0xEC, 0x11, 0xEC}));
  // Byte mode: 0100, count 8 bits, the bytes.
  EXPECT_EQ(dataCodewords("a", 1, QrLevelH), bytes({0x40, 0x16, 0x10, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}));
  // Too long for the version: -1 and nothing written.
  EXPECT_TRUE(dataCodewords("abcdefgh", 1, QrLevelH).empty());
}

TEST(QrDataStream, TerminatorIsShortenedAtFullCapacity) {
  // 17 digits at 1-H: 4 + 10 + 57 = 71 of 72 bits, so one terminator bit only.
  const std::vector<uint8_t> words = dataCodewords("12345678901234567", 1, QrLevelH);
  // 1-H holds 9 data codewords, so a full stream has no pad codeword at all.
  ASSERT_EQ(words.size(), 9u);
  // The last bit of the last codeword is the lone terminator bit, which must be 0.
  EXPECT_EQ(words[8] & 0x01, 0);
}

TEST(QrSegments, ModeTests) {
  // Empty text counts as both numeric and alphanumeric.
  EXPECT_EQ(QrIsDigitText(""), 1);
  EXPECT_EQ(QrIsDigitText("0123456789"), 1);
  EXPECT_EQ(QrIsDigitText("12a"), 0);
  EXPECT_EQ(QrIsAlnumText(""), 1);
  EXPECT_EQ(QrIsAlnumText("HELLO WORLD $%*+-./:09"), 1);
  for (const char *text : {"Hello", "A\"B", "A;B", "A=B", "\xC3\x84"}) {
    EXPECT_EQ(QrIsAlnumText(text), 0) << text;
  }
  // A string_view with an embedded NUL must be judged on all 3 bytes and not end at the NUL.
  EXPECT_EQ(QrIsAlnumText(std::string_view("A\0B", 3)), 0);
}

TEST(QrSegments, NumericAndAlphanumericPacking) {
  // 0xFF fill makes any byte the segment writer touches, or leaves alone, visible.
  std::vector<uint8_t> buffer(8, 0xFF);
  QrDataSegment s = QrNumericSegment("01234567", buffer);
  EXPECT_EQ(s.mode, QrModeNumeric);
  EXPECT_EQ(s.charCount, 8);
  EXPECT_EQ(s.bitCount, 27);  // 10 + 10 + 7
  // 012 -> 0000001100, 345 -> 0101011001, 67 -> 1000011
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), bytes({0x03, 0x15, 0x98, 0x60}));
  EXPECT_EQ(buffer[4], 0xFF);  // only the segment's bytes are cleared

  s = QrAlnumSegment("AC-42", buffer);
  EXPECT_EQ(s.bitCount, 28);  // 11 + 11 + 6
  // (10*45+12)=462 -> 00111001110, (41*45+4)=1849 -> 11100111001, 2 -> 000010
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), bytes({0x39, 0xDC, 0xE4, 0x20}));

  // Characters outside the mode's set throw. The 25 digits need 8 x 10 + 4 = 84 bits (11 bytes),
  // more than the 8-byte span, and are refused too.
  EXPECT_THROW(QrNumericSegment("12a", buffer), std::invalid_argument);
  EXPECT_THROW(QrAlnumSegment("abc", buffer), std::invalid_argument);
  EXPECT_THROW(QrNumericSegment("1234567890123456789012345", std::span<uint8_t>(buffer.data(), 8)),
               std::invalid_argument);
}

// Counts cover data bits only, with no header, and 32767 is the largest accepted. 9830 digits are
// 3276 groups (32760) plus 7 bits, exactly 32767. 9831 digits would be 3277 groups, 32770 bits, so
// they give -1. Byte mode at 4096 reaches 32768 and fails. Kanji takes 13 bits per character. ECI
// is accepted only with count 0, as 24 bits. A mode value of 3 is refused.
TEST(QrSegments, SizesAndCountWidths) {
  EXPECT_EQ(QrSegmentBitCount(QrModeNumeric, 8), 27);
  EXPECT_EQ(QrSegmentBitCount(QrModeNumeric, 9830), 32767);
  EXPECT_EQ(QrSegmentBitCount(QrModeNumeric, 9831), -1);
  EXPECT_EQ(QrSegmentBitCount(QrModeAlphanumeric, 5), 28);
  EXPECT_EQ(QrSegmentBitCount(QrModeByte, 4095), 32760);
  EXPECT_EQ(QrSegmentBitCount(QrModeByte, 4096), -1);
  EXPECT_EQ(QrSegmentBitCount(QrModeKanji, 2), 26);
  EXPECT_EQ(QrSegmentBitCount(QrModeEci, 0), 24);
  EXPECT_EQ(QrSegmentBitCount(QrModeEci, 1), -1);
  EXPECT_EQ(QrSegmentBitCount(3, 1), -1);
  EXPECT_EQ(QrSegmentBitCount(QrModeByte, -1), -1);
  EXPECT_EQ(QrSegmentBitCount(QrModeByte, 40000), -1);
  // 27 bits round up to 4 bytes; a refused count gives QrSegmentTooLong instead of a size.
  EXPECT_EQ(QrSegmentByteSize(QrModeNumeric, 8), 4);
  EXPECT_EQ(QrSegmentByteSize(QrModeByte, 5000), QrSegmentTooLong);

  // Expected count-field widths for versions 1 to 9, 10 to 26 and 27 to 40. Each edge (9/10,
  // 26/27) is probed, and 40 is probed as the top. ECI has no count field.
  struct Width {
    QrMode mode;
    int64_t v9, v10, v26, v27, v40;
  };
  for (const Width &w : {Width{QrModeNumeric, 10, 12, 12, 14, 14},
                         Width{QrModeAlphanumeric, 9, 11, 11, 13, 13}, Width{QrModeByte, 8, 16, 16, 16, 16},
                         Width{QrModeKanji, 8, 10, 10, 12, 12}, Width{QrModeEci, 0, 0, 0, 0, 0}}) {
    EXPECT_EQ(QrCountFieldWidth(w.mode, 1), w.v9);
    EXPECT_EQ(QrCountFieldWidth(w.mode, 9), w.v9);
    EXPECT_EQ(QrCountFieldWidth(w.mode, 10), w.v10);
    EXPECT_EQ(QrCountFieldWidth(w.mode, 26), w.v26);
    EXPECT_EQ(QrCountFieldWidth(w.mode, 27), w.v27);
    EXPECT_EQ(QrCountFieldWidth(w.mode, 40), w.v40);
  }
  // An unknown mode value (5) and version 0 both give -1.
  EXPECT_EQ(QrCountFieldWidth(5, 1), -1);
  EXPECT_EQ(QrCountFieldWidth(QrModeByte, 0), -1);
}

TEST(QrSegments, StreamBitCountRefusesCountsTheirFieldCannotHold) {
  std::vector<uint8_t> data(256);
  const QrDataSegment s{QrModeByte, 256, data, 2048};
  // 256 characters overflow version 9's 8-bit byte count field (at most 255), so the whole stream
  // is refused.
  EXPECT_EQ(QrStreamBitCount({&s, 1}, 9), -1);  // 8-bit count field
  // Version 10 widens the byte count field to 16 bits: 4 mode bits, 16 count bits and 256 x 8 data
  // bits.
  EXPECT_EQ(QrStreamBitCount({&s, 1}, 10), 4 + 16 + 2048);
  const QrDataSegment two[] = {s, s};
  EXPECT_EQ(QrStreamBitCount(two, 10), 2 * (4 + 16 + 2048));
  // Each segment pays its own header; an empty list costs 0 bits.
  EXPECT_EQ(QrStreamBitCount({}, 1), 0);
}

TEST(QrSegments, PutBitsMostSignificantFirstAndBoundsChecked) {
  std::vector<uint8_t> buffer(2, 0);
  int64_t pos = 0;
  // 0x5 in 3 bits (101) then 0x1FF in 9 bits give 101111111111, read as 0xBF 0xF0. A zero-width
  // write moves nothing.
  QrPutBits(0x5, 3, buffer, pos);
  QrPutBits(0x1FF, 9, buffer, pos);
  QrPutBits(0, 0, buffer, pos);
  EXPECT_EQ(pos, 12);
  EXPECT_EQ(buffer, bytes({0xBF, 0xF0}));
  // 12 + 5 = 17 bits would pass the 16 the buffer holds.
  EXPECT_THROW(QrPutBits(0xF, 5, buffer, pos), std::logic_error);
}

TEST(QrEncode, EmptyTextWithAndWithoutBoost) {
  // The arguments are text, level, minimum version, maximum version, mask and boost. With boost,
  // empty text still fits version 1 at H, so L is raised to H; without it, L is kept.
  const qrtest::Encoded boosted = encodeText("", QrLevelL, 1, 40, QrMaskAuto, 1);
  EXPECT_EQ(boosted.result, 1);
  EXPECT_EQ(boosted.version(), 1);
  EXPECT_EQ(readFormat(boosted.symbol).level, QrLevelH);
  const qrtest::Encoded plain = encodeText("", QrLevelL, 1, 40, QrMaskAuto, 0);
  EXPECT_EQ(plain.result, 1);
  EXPECT_EQ(readFormat(plain.symbol).level, QrLevelL);
}

// A version of 0 means the case must fail; finalLevel is the level read back from the format
// information, after any boost.
struct Choice {
  const char *name;
  std::string text;
  QrLevel level;
  int64_t minVersion, maxVersion, boost;
  int64_t version;  // 0: must fail with DataTooLong
  QrLevel finalLevel;
};

class QrVersionChoice : public testing::TestWithParam<Choice> {};

TEST_P(QrVersionChoice, VersionAndLevel) {
  const Choice &c = GetParam();
  const qrtest::Encoded e = encodeText(c.text, c.level, c.minVersion, c.maxVersion, QrMaskAuto, c.boost);
  if (c.version == 0) {
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.error, QrError::DataTooLong);
    // On failure only the side-length byte is written, and it is 0.
    EXPECT_EQ(e.symbol[0], 0);
    return;
  }
  // On failure the message shows the result of the same text with default arguments, to tell a
  // range problem from a capacity problem.
  ASSERT_EQ(e.result, 1) << qrtest::encodeText(c.text, c.level).result;
  EXPECT_EQ(e.error, QrError::None);
  EXPECT_EQ(e.version(), c.version);
  EXPECT_EQ(readFormat(e.symbol).level, c.finalLevel);
}

// Yields base64-shaped text with lowercase, '+', '/' and '=', so it always encodes in byte mode.
// Because 37 is coprime to 64, the index walks all 64 characters; i = 0 gives index 11, 'L'. From
// two characters up, the last two become '=' padding.
std::string base64Like(size_t n) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[(i * 37 + 11) % 64];
  if (n >= 2) s[n - 1] = s[n - 2] = '=';
  return s;
}

// Twelve 'q' in byte mode need 4 + 8 + 96 = 108 bits. Boost lifts L to M (16 codewords, 128 bits)
// but not to Q (13, 104 bits). Seven 'q' need 68 of 1-H's 72 bits, while eight need 76. Each
// "_over" row adds one character past the last that fits. For example, 41 digits need 137 of 1-L's
// 152 bits, and 42 digits need 154.
const Choice kChoices[] = {
    {"seven_letters_fit_1H", std::string(7, 'q'), QrLevelH, 1, 1, 0, 1, QrLevelH},
    {"eight_letters_fail_1H", std::string(8, 'q'), QrLevelH, 1, 1, 0, 0, 0},
    {"twelve_letters_boost_L_to_M", std::string(12, 'q'), QrLevelL, 1, 40, 1, 1, QrLevelM},
    {"twelve_letters_no_boost", std::string(12, 'q'), QrLevelL, 1, 40, 0, 1, QrLevelL},
    {"min_version_holds", "HI", QrLevelL, 5, 40, 0, 5, QrLevelL},
    {"payload_344_at_H", base64Like(344), QrLevelH, 1, 40, 1, 20, QrLevelH},
    // Capacity edges of every mode and level at versions 1 and 40.
    {"num_1L", std::string(41, '7'), QrLevelL, 1, 1, 0, 1, QrLevelL},
    {"num_1L_over", std::string(42, '7'), QrLevelL, 1, 1, 0, 0, 0},
    {"num_1M", std::string(34, '7'), QrLevelM, 1, 1, 0, 1, QrLevelM},
    {"num_1M_over", std::string(35, '7'), QrLevelM, 1, 1, 0, 0, 0},
    {"num_1Q", std::string(27, '7'), QrLevelQ, 1, 1, 0, 1, QrLevelQ},
    {"num_1Q_over", std::string(28, '7'), QrLevelQ, 1, 1, 0, 0, 0},
    {"num_1H", std::string(17, '7'), QrLevelH, 1, 1, 0, 1, QrLevelH},
    {"num_1H_over", std::string(18, '7'), QrLevelH, 1, 1, 0, 0, 0},
    {"alnum_1L", std::string(25, 'K'), QrLevelL, 1, 1, 0, 1, QrLevelL},
    {"alnum_1L_over", std::string(26, 'K'), QrLevelL, 1, 1, 0, 0, 0},
    {"alnum_1H", std::string(10, 'K'), QrLevelH, 1, 1, 0, 1, QrLevelH},
    {"alnum_1H_over", std::string(11, 'K'), QrLevelH, 1, 1, 0, 0, 0},
    {"byte_1L", std::string(17, 'k'), QrLevelL, 1, 1, 0, 1, QrLevelL},
    {"byte_1L_over", std::string(18, 'k'), QrLevelL, 1, 1, 0, 0, 0},
    {"num_40L", std::string(7089, '3'), QrLevelL, 1, 40, 0, 40, QrLevelL},
    {"num_40L_over", std::string(7090, '3'), QrLevelL, 1, 40, 0, 0, 0},
    {"num_40M", std::string(5596, '3'), QrLevelM, 1, 40, 0, 40, QrLevelM},
    {"num_40M_over", std::string(5597, '3'), QrLevelM, 1, 40, 0, 0, 0},
    {"num_40Q", std::string(3993, '3'), QrLevelQ, 1, 40, 0, 40, QrLevelQ},
    {"num_40Q_over", std::string(3994, '3'), QrLevelQ, 1, 40, 0, 0, 0},
    {"num_40H", std::string(3057, '3'), QrLevelH, 1, 40, 0, 40, QrLevelH},
    {"num_40H_over", std::string(3058, '3'), QrLevelH, 1, 40, 0, 0, 0},
    {"alnum_40L", std::string(4296, 'Z'), QrLevelL, 1, 40, 0, 40, QrLevelL},
    {"alnum_40L_over", std::string(4297, 'Z'), QrLevelL, 1, 40, 0, 0, 0},
    {"alnum_40M", std::string(3391, 'Z'), QrLevelM, 1, 40, 0, 40, QrLevelM},
    {"alnum_40M_over", std::string(3392, 'Z'), QrLevelM, 1, 40, 0, 0, 0},
    {"alnum_40Q", std::string(2420, 'Z'), QrLevelQ, 1, 40, 0, 40, QrLevelQ},
    {"alnum_40Q_over", std::string(2421, 'Z'), QrLevelQ, 1, 40, 0, 0, 0},
    {"alnum_40H", std::string(1852, 'Z'), QrLevelH, 1, 40, 0, 40, QrLevelH},
    {"alnum_40H_over", std::string(1853, 'Z'), QrLevelH, 1, 40, 0, 0, 0},
    {"byte_40L", std::string(2953, 'z'), QrLevelL, 1, 40, 0, 40, QrLevelL},
    {"byte_40L_over", std::string(2954, 'z'), QrLevelL, 1, 40, 0, 0, 0},
    {"byte_40M", std::string(2331, 'z'), QrLevelM, 1, 40, 0, 40, QrLevelM},
    {"byte_40M_over", std::string(2332, 'z'), QrLevelM, 1, 40, 0, 0, 0},
    {"byte_40Q", std::string(1663, 'z'), QrLevelQ, 1, 40, 0, 40, QrLevelQ},
    {"byte_40Q_over", std::string(1664, 'z'), QrLevelQ, 1, 40, 0, 0, 0},
    {"byte_40H", std::string(1273, 'z'), QrLevelH, 1, 40, 0, 40, QrLevelH},
    {"byte_40H_over", std::string(1274, 'z'), QrLevelH, 1, 40, 0, 0, 0},
    // 230 bytes are the most that version 9-L holds.
    {"byte_count_width_v9", std::string(230, 'z'), QrLevelL, 1, 40, 0, 9, QrLevelL},
    {"far_too_long_bytes", std::string(5000, 'z'), QrLevelL, 1, 40, 0, 0, 0},
    {"far_too_long_digits", std::string(20000, '1'), QrLevelL, 1, 40, 0, 0, 0},
    {"too_long_for_small_max", std::string(100, 'z'), QrLevelL, 1, 3, 0, 0, 0},
};

// Each instance is named after its Choice, so a failing edge case is reported by name.
INSTANTIATE_TEST_SUITE_P(Texts, QrVersionChoice, testing::ValuesIn(kChoices),
                         [](const testing::TestParamInfo<Choice> &i) { return std::string(i.param.name); });

TEST(QrEncode, FailureWritesOnlyTheSideLengthByteAndSuccessStaysInsideItsVersion) {
  // The 0xA5 checks rely on encodeText's symbol buffer starting filled with 0xA5, so an untouched
  // byte still reads 0xA5.
  qrtest::Encoded e = encodeText(std::string(8, 'q'), QrLevelH, 1, 1);
  EXPECT_EQ(e.symbol[0], 0);
  EXPECT_TRUE(std::all_of(e.symbol.begin() + 1, e.symbol.end(), [](uint8_t b) { return b == 0xA5; }));

  e = encodeText("HELLO", QrLevelM, 1, 40);
  ASSERT_EQ(e.version(), 1);
  // Version 1 is 21 x 21 = 441 modules: 55 full bytes plus one module in byte 56, after the side
  // byte at 0. Everything from 57 on must be untouched.
  EXPECT_TRUE(std::all_of(e.symbol.begin() + 57, e.symbol.end(), [](uint8_t b) { return b == 0xA5; }));
  EXPECT_EQ(e.symbol[56] & 0xFE, 0);  // bits past side^2 in the last byte are 0
}

TEST(QrEncode, BadArgumentsAreClearErrors) {
  struct Bad {
    QrLevel level;
    int64_t minVersion, maxVersion, mask;
    QrError error;
  };
  for (const Bad &b :
       {Bad{4, 1, 40, -1, QrError::InvalidLevel}, Bad{-1, 1, 40, -1, QrError::InvalidLevel},
        Bad{0, 0, 40, -1, QrError::InvalidVersionRange}, Bad{0, 5, 4, -1, QrError::InvalidVersionRange},
        Bad{0, 1, 41, -1, QrError::InvalidVersionRange}, Bad{0, 1, 40, 8, QrError::InvalidMask},
        Bad{0, 1, 40, -2, QrError::InvalidMask}}) {
    std::vector<uint8_t> temp(3918), symbol(3918, 0x77);
    QrError error = QrError::None;
    EXPECT_EQ(QrSymbolFromText("x", temp, symbol, b.level, b.minVersion, b.maxVersion, b.mask, 0, &error), 0);
    EXPECT_EQ(error, b.error);
    // Every refused call still clears the side-length byte and yields a non-empty error text.
    EXPECT_EQ(symbol[0], 0);
    EXPECT_STRNE(QrErrorText(error), "");
  }
  // 3917 bytes are one short, and an empty span is refused in the same way.
  std::vector<uint8_t> temp(3918), symbol(3917);
  QrError error = QrError::None;
  EXPECT_EQ(QrSymbolFromText("x", temp, symbol, 0, 1, 40, -1, 0, &error), 0);
  EXPECT_EQ(error, QrError::BufferTooSmall);
  EXPECT_EQ(QrSymbolFromText("x", temp, {}, 0, 1, 40, -1, 0, &error), 0);
  EXPECT_EQ(error, QrError::BufferTooSmall);
  // One buffer for both roles.
  std::vector<uint8_t> both(8000);
  // Both spans exceed 3918 bytes, yet temp and symbol overlapping is reported as BufferTooSmall.
  EXPECT_EQ(QrSymbolFromText("x", both, std::span<uint8_t>(both).subspan(100), 0, 1, 40, -1, 0, &error), 0);
  EXPECT_EQ(error, QrError::BufferTooSmall);
}

TEST(QrEncode, SeveralSegmentsFollowEachOther) {
  // An ECI designator in its 24-bit form, then two bytes in byte mode.
  const std::vector<uint8_t> eci = bytes({0xC0, 0x00, 0x1A}), text = bytes({'h', 'i'});
  const QrDataSegment segments[] = {{QrModeEci, 0, eci, 24}, {QrModeByte, 2, text, 16}};
  std::vector<uint8_t> out(QrBufferLength(1));
  // The stream uses 4 + 24 + 4 + 8 + 16 = 56 bits, plus the terminator makes 60. That is 8 bytes,
  // padded to 1-M's 16 codewords, which is the return value.
  ASSERT_EQ(QrWriteDataCodewords(segments, 1, QrLevelM, out), 16);
  // 0111, the 24 designator bits, 0100, count 00000010, 'h', 'i', terminator.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            bytes({0x7C, 0x00, 0x01, 0xA4, 0x02, 0x68, 0x69, 0x00}));
  std::vector<uint8_t> temp(QrBufferLength(1)), symbol(QrBufferLength(1));
  // The same segments pass the full driver with version range 1 to 1, fixed mask 0 and no boost.
  EXPECT_EQ(QrEncodeSymbol(segments, QrLevelM, 1, 1, 0, 0, temp, symbol), 1);
}

TEST(QrEncode, InconsistentSegmentsAreRefused) {
  std::vector<uint8_t> data(4, 0), temp(3918), symbol(3918);
  // Each segment below is refused. The first has 31 bits for 4 bytes, not 32. The second claims 5
  // characters and 40 bits over 4 data bytes. The third has mode value 3. The fourth is an ECI
  // with a count of 1.
  for (const QrDataSegment &s :
       {QrDataSegment{QrModeByte, 4, data, 31}, QrDataSegment{QrModeByte, 5, data, 40},
        QrDataSegment{3, 1, data, 8}, QrDataSegment{QrModeEci, 1, data, 24}}) {
    QrError error = QrError::None;
    EXPECT_EQ(QrEncodeSymbol({&s, 1}, 0, 1, 40, -1, 0, temp, symbol, &error), 0);
    EXPECT_EQ(error, QrError::InvalidSegment);
  }
  // Segment data inside the symbol buffer would be overwritten while it is read.
  const QrDataSegment inside{QrModeByte, 2, std::span<const uint8_t>(symbol).subspan(10, 2), 16};
  QrError error = QrError::None;
  EXPECT_EQ(QrEncodeSymbol({&inside, 1}, 0, 1, 40, -1, 0, temp, symbol, &error), 0);
  EXPECT_EQ(error, QrError::InvalidSegment);
}

// For each text and level, every fixed mask is encoded, its mask and level read back and its
// penalty recorded. The automatic choice must be the lowest penalty, with the lowest mask index on
// ties. It must also produce a symbol identical to that fixed encoding.
TEST(QrEncode, FixedMaskIsCarriedAndAutomaticMaskIsTheFirstLowestPenalty) {
  int ties = 0;
  for (const std::string &text :
       std::vector<std::string>{"", "1", "HELLO WORLD", "hello, world", "0123456789012345678901234567890",
                                "https://sip.kalmi.example/p?x=1", base64Like(60), base64Like(180)}) {
    for (QrLevel level = 0; level < 4; ++level) {
      int64_t penalties[8];
      for (int64_t m = 0; m < 8; ++m) {
        const qrtest::Encoded e = encodeText(text, level, 1, 40, m);
        ASSERT_EQ(e.result, 1);
        ASSERT_EQ(readFormat(e.symbol).mask, m);
        ASSERT_EQ(readFormat(e.symbol).level, level);
        penalties[m] = QrMaskPenalty(e.symbol);
      }
      const int64_t best = *std::min_element(penalties, penalties + 8);
      const int64_t first = std::find(penalties, penalties + 8, best) - penalties;
      // Ties are counted and reported so a run shows whether the tie-break rule was ever
      // exercised.
      ties += std::count(penalties, penalties + 8, best) > 1;
      const qrtest::Encoded automatic = encodeText(text, level, 1, 40, QrMaskAuto);
      EXPECT_EQ(readFormat(automatic.symbol).mask, first) << text << " level " << level;
      EXPECT_EQ(automatic.symbol, encodeText(text, level, 1, 40, first).symbol);
    }
  }
  RecordProperty("ties", ties);
}

}  // namespace
