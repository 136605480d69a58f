// Module access, function patterns, format and version information and codeword placement.
#include "provisioning/qr_symbol_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "provisioning/qr_error_correction.h"

using namespace provisioning;

namespace {

// The buffer starts as all 0xFF, then QrMarkFunctionArea runs. The later tests rely on the result:
// function modules stay dark and every free module becomes light, with byte 0 holding the side
// length.
std::vector<uint8_t> marked(int64_t version) {
  std::vector<uint8_t> buffer(static_cast<size_t>(QrBufferLength(version)), 0xFF);
  QrMarkFunctionArea(version, buffer);
  return buffer;
}

// QrModuleAt returns 0 or 1, so 1 - value counts the light modules.
int64_t lightCount(const std::vector<uint8_t> &buffer) {
  const int64_t side = QrSideLength(buffer);
  int64_t n = 0;
  for (int64_t y = 0; y < side; ++y) {
    for (int64_t x = 0; x < side; ++x) n += 1 - QrModuleAt(buffer, x, y);
  }
  return n;
}

// QrAlignmentCenters writes up to 7 coordinates into list and returns how many it wrote; only that
// many are kept.
std::vector<int> centres(int64_t version) {
  std::array<uint8_t, 7> list{};
  const int64_t n = QrAlignmentCenters(version, list);
  return {list.begin(), list.begin() + n};
}

// Length is one side byte plus the side squared in bits, rounded up to bytes. Version 1: 441 bits
// gives 56 bytes, plus 1 is 57. Version 40: 31329 bits gives 3917 bytes, plus 1 is 3918. Versions
// outside 1..40 give 0.
TEST(QrModules, BufferLengthAndBitLayout) {
  EXPECT_EQ(QrBufferLength(1), 57);
  EXPECT_EQ(QrBufferLength(40), 3918);
  EXPECT_EQ(QrBufferLength(0), 0);
  EXPECT_EQ(QrBufferLength(41), 0);

  std::vector<uint8_t> b = marked(1);
  // Byte 0 keeps the side length of 21; every module is cleared.
  std::fill(b.begin() + 1, b.end(), 0);
  // The module index is y*side + x, stored in byte 1 + index/8 at bit index%8, counting from the
  // low bit. Index 9 is therefore byte 2, bit 1, which is 0x02. Index 440 is byte 56, bit 0.
  QrSetModule(b, 9, 0, 1);  // index 9: bit 1 of byte 2
  EXPECT_EQ(b[2], 0x02);
  QrSetModule(b, 20, 20, 1);  // index 440: bit 0 of byte 56, the last one
  EXPECT_EQ(b[56], 0x01);
  EXPECT_EQ(QrModuleAt(b, 20, 20), 1);
  QrSetModule(b, 20, 20, 0);
  EXPECT_EQ(b[56], 0x00);
  EXPECT_EQ(b[2], 0x02);  // no other bit changed
}

// Outside the symbol the safe read gives 0 and the clipped writes are dropped, so the buffer stays
// byte-for-byte equal. (0,0) is a dark finder module of the marked map.
TEST(QrModules, SafeAndClippedFormsOutsideTheSymbol) {
  std::vector<uint8_t> b = marked(1);
  const std::vector<uint8_t> before = b;
  for (auto [x, y] : {std::pair{-1, 0}, {21, 0}, {0, -1}, {0, 21}, {-5, 30}}) {
    EXPECT_EQ(QrModuleSafe(b, x, y), 0);
    QrPutModuleClipped(b, x, y, 1);
    QrPutModuleClipped(b, x, y, 0);
  }
  EXPECT_EQ(b, before);
  EXPECT_EQ(QrModuleSafe(b, 0, 0), 1);
}

// Checked access throws std::logic_error for coordinates outside the side. If byte 0 claims side
// 177 in a 57-byte buffer, (176,176) maps far past the end and must throw instead of writing. An
// empty buffer has no side byte and throws as well.
TEST(QrModules, CheckedAccessNeverLeavesTheSymbolOrBuffer) {
  std::vector<uint8_t> b = marked(1);
  EXPECT_THROW(QrModuleAt(b, 21, 0), std::logic_error);
  EXPECT_THROW(QrSetModule(b, 0, -1, 1), std::logic_error);
  // A side-length byte claiming more than the buffer holds.
  b[0] = 177;
  EXPECT_THROW(QrSetModule(b, 176, 176, 1), std::logic_error);
  EXPECT_THROW(QrModuleAt(std::vector<uint8_t>{}, 0, 0), std::logic_error);
}

// A zero width or a negative height changes nothing. A 3 by 4 block then darkens exactly 12 of the
// 441 modules.
TEST(QrModules, FillBlockOfNoSizeChangesNothing) {
  std::vector<uint8_t> b(57, 0);
  b[0] = 21;
  QrFillBlock(3, 3, 0, 5, b);
  QrFillBlock(3, 3, 5, -1, b);
  EXPECT_EQ(lightCount(b), 441);
  QrFillBlock(1, 2, 3, 4, b);
  EXPECT_EQ(lightCount(b), 441 - 12);
}

// Version 1 has no alignment patterns. The first centre is always 6 and the last is side - 7, for
// example 38 at version 7 (side 45) and 170 at version 40. Version 0 throws std::invalid_argument.
TEST(QrAlignment, CentreLists) {
  EXPECT_TRUE(centres(1).empty());
  EXPECT_EQ(centres(2), (std::vector<int>{6, 18}));
  EXPECT_EQ(centres(7), (std::vector<int>{6, 22, 38}));
  EXPECT_EQ(centres(32), (std::vector<int>{6, 34, 60, 86, 112, 138}));
  EXPECT_EQ(centres(36), (std::vector<int>{6, 24, 50, 76, 102, 128, 154}));
  EXPECT_EQ(centres(40), (std::vector<int>{6, 30, 58, 86, 114, 142, 170}));
  EXPECT_THROW(centres(0), std::invalid_argument);
}

// At every version, the modules left light after marking must number exactly QrRawModuleCount. So
// the marking covers all function, format and version areas and nothing else.
TEST(QrFunctionArea, FreeModulesEqualTheRawModuleCountAtEveryVersion) {
  for (int64_t v = 1; v <= 40; ++v) {
    const std::vector<uint8_t> b = marked(v);
    EXPECT_EQ(QrSideLength(b), 4 * v + 17);
    EXPECT_EQ(lightCount(b), QrRawModuleCount(v)) << "version " << v;
  }
}

// A 57-byte buffer fits version 1 only, so version 2 is refused with std::invalid_argument. A
// larger buffer is accepted, but version 1 writes only its first 57 bytes.
TEST(QrFunctionArea, ShortBufferIsRefusedAndBytesBeyondAreUntouched) {
  std::vector<uint8_t> b(57, 0xFF);
  EXPECT_THROW(QrMarkFunctionArea(2, b), std::invalid_argument);
  std::vector<uint8_t> big(3918, 0xEE);
  QrMarkFunctionArea(1, big);
  EXPECT_EQ(big[57], 0xEE);
  EXPECT_EQ(big[3917], 0xEE);
}

// Any module that was free in the map must still be 0 after the patterns and format bits are
// painted. This shows that these calls write dark modules only inside the function area.
TEST(QrFunctionArea, LightPassWritesOnlyFunctionModulesAndDrawsThePatterns) {
  for (int64_t v : {1, 2, 6, 7, 21, 32, 40}) {
    const std::vector<uint8_t> map = marked(v);
    std::vector<uint8_t> b = map;
    QrPaintLightPatterns(b, v);
    QrPlaceFormatInfo(QrLevelM, 5, b);
    const int64_t side = 4 * v + 17;
    for (int64_t y = 0; y < side; ++y) {
      for (int64_t x = 0; x < side; ++x) {
        if (QrModuleAt(map, x, y) == 0) {
          ASSERT_EQ(QrModuleAt(b, x, y), 0) << v << ":" << x << "," << y;
        }
      }
    }
    // Finder pattern rows at the top left: 1111111 0, then 1000001 0.
    for (int64_t x = 0; x < 8; ++x) EXPECT_EQ(QrModuleAt(b, x, 0), x < 7 ? 1 : 0);
    // The second finder row is dark only at its two edges (x 0 and 6); x 7 is the light separator.
    for (int64_t x = 0; x < 8; ++x) EXPECT_EQ(QrModuleAt(b, x, 1), x == 0 || x == 6 ? 1 : 0);
    // Timing row alternates between the finders.
    for (int64_t x = 8; x < side - 8; ++x) EXPECT_EQ(QrModuleAt(b, x, 6), x % 2 == 0 ? 1 : 0);
    // The module always dark sits at column 8, eight modules above the bottom edge.
    EXPECT_EQ(QrModuleAt(b, 8, side - 8), 1);  // dark module
  }
}

// Versions 7 and 40 have known 18-bit version words; below 7 there is none, and the call throws.
// Bit i goes to (side - 11 + i%3, i/3) at the top right, with the transpose at the bottom left.
// For example, bit 4 lands at (35,1) and (1,35).
TEST(QrVersionInfo, BitsAndPlacement) {
  EXPECT_EQ(QrVersionBits(7), 0x07C94);
  EXPECT_EQ(QrVersionBits(40), 0x28C69);
  EXPECT_THROW(QrVersionBits(6), std::invalid_argument);
  std::vector<uint8_t> b = marked(7);
  QrPaintLightPatterns(b, 7);
  const int64_t side = 45;
  for (int64_t i = 0; i < 18; ++i) {
    const int64_t bit = (0x07C94 >> i) & 1;
    EXPECT_EQ(QrModuleAt(b, side - 11 + i % 3, i / 3), bit) << i;
    EXPECT_EQ(QrModuleAt(b, i / 3, side - 11 + i % 3), bit) << i;
  }
  // 0x07C94 has bit 0 clear: (size - 11, 0) light.
  EXPECT_EQ(QrModuleAt(b, side - 11, 0), 0);
}

// Format words are 15 bits per level and mask. Level 4 or mask 8 throws.
TEST(QrFormatInfo, KnownWordsAndBothCopies) {
  EXPECT_EQ(QrFormatBits(QrLevelL, 0), 0x77C4);
  EXPECT_EQ(QrFormatBits(QrLevelM, 0), 0x5412);
  EXPECT_EQ(QrFormatBits(QrLevelH, 0), 0x1689);
  EXPECT_EQ(QrFormatBits(QrLevelQ, 7), 0x2BED);  // data 11111 before the mask
  EXPECT_THROW(QrFormatBits(4, 0), std::invalid_argument);
  EXPECT_THROW(QrFormatBits(0, 8), std::invalid_argument);

  std::vector<uint8_t> b = marked(1);
  QrPlaceFormatInfo(QrLevelM, 0, b);
  // 0x5412 has bits 1, 4, 10, 12 and 14 set. In the first copy, bits 0..5 run down column 8, bits
  // 6..7 skip the timing module, and bits 9..14 run left along row 8 as x = 14 - i. This gives the
  // dark modules (8,1), (8,4), (4,8), (2,8) and (0,8).
  for (auto [x, y] : {std::pair{8, 1}, {8, 4}, {4, 8}, {2, 8}, {0, 8}}) EXPECT_EQ(QrModuleAt(b, x, y), 1);
  for (auto [x, y] :
       {std::pair{8, 0}, {8, 2}, {8, 3}, {8, 5}, {8, 7}, {8, 8}, {7, 8}, {5, 8}, {3, 8}, {1, 8}}) {
    EXPECT_EQ(QrModuleAt(b, x, y), 0) << x << "," << y;
  }
  // The second copy carries the same 15 bits; the dark module is set for every level and mask.
  for (QrLevel level = 0; level < 4; ++level) {
    for (int64_t mask = 0; mask < 8; ++mask) {
      QrPlaceFormatInfo(level, mask, b);
      const int64_t bits = QrFormatBits(level, mask);
      int64_t second = 0;
      // Second copy: bits 0..7 go leftward along row 8 from x 20, and bits 8..14 go down column 8
      // from y 14 to 20. (8,13) is the dark module at side - 8.
      for (int64_t i = 0; i < 8; ++i) second |= QrModuleAt(b, 20 - i, 8) << i;
      for (int64_t i = 8; i < 15; ++i) second |= QrModuleAt(b, 8, 21 - 15 + i) << i;
      EXPECT_EQ(second, bits);
      EXPECT_EQ(QrModuleAt(b, 8, 13), 1);
    }
  }
  // Timing modules beside the format copies are left alone.
  EXPECT_EQ(QrModuleAt(b, 8, 6), 1);
  // (8,6) and (6,8) are timing modules at even positions, so they stay dark between the format
  // bits.
  EXPECT_EQ(QrModuleAt(b, 6, 8), 1);
}

// Whole codewords of 0xFF darken every free module except the QrRawModuleCount % 8 remainder bits.
// One extra codeword would overrun the free modules and throws std::invalid_argument.
TEST(QrPlacement, FillsExactlyTheFreeModulesAndNeverTheFunctionArea) {
  for (int64_t v : {1, 2, 7, 40}) {
    const std::vector<uint8_t> map = marked(v);
    std::vector<uint8_t> b = map;
    const int64_t count = QrRawModuleCount(v) / 8;
    QrPlaceCodewords(std::vector<uint8_t>(static_cast<size_t>(count), 0xFF), b);
    EXPECT_EQ(lightCount(b), QrRawModuleCount(v) % 8) << v;  // only the remainder bits stay light
    // Placing too many bits is refused.
    std::vector<uint8_t> c = map;
    EXPECT_THROW(QrPlaceCodewords(std::vector<uint8_t>(static_cast<size_t>(count + 1), 0xFF), c),
                 std::invalid_argument);
  }
}

// Placement starts at the bottom-right module with the codeword's most significant bit. It then
// zigzags upward through columns 20 and 19, right column first.
TEST(QrPlacement, ZigZagOrderOfTheFirstBitsAtVersionOne) {
  std::vector<uint8_t> b = marked(1);
  // One codeword 0x80: only its first bit is dark, at the bottom right corner.
  QrPlaceCodewords(std::vector<uint8_t>{0x80}, b);
  EXPECT_EQ(QrModuleAt(b, 20, 20), 1);
  // Version 1 has 208 free modules, so one dark bit leaves 207 light.
  EXPECT_EQ(lightCount(b), 208 - 1);
  b = marked(1);
  // Bits 2..7 of the first codeword: (19, 20), (20, 19), (19, 19), (20, 18), ...
  QrPlaceCodewords(std::vector<uint8_t>{0x7F}, b);
  for (auto [x, y] : {std::pair{19, 20}, {20, 19}, {19, 19}, {20, 18}, {19, 18}, {20, 17}, {19, 17}}) {
    EXPECT_EQ(QrModuleAt(b, x, y), 1) << x << "," << y;
  }
  EXPECT_EQ(QrModuleAt(b, 20, 20), 0);
  // Fewer codewords than the symbol holds leave the rest light.
  b = marked(1);
  QrPlaceCodewords(std::vector<uint8_t>(10, 0xFF), b);
  // 10 codewords of 0xFF darken 80 modules, leaving 128 of 208 light.
  EXPECT_EQ(lightCount(b), 208 - 80);
}

}  // namespace
