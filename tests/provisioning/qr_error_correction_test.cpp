// Reed-Solomon arithmetic, block tables, capacities and interleaving of QR Code codewords.
#include "provisioning/qr_error_correction.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace provisioning;

namespace {

// Same helper as in the data tests: literals narrowed to uint8_t.
std::vector<uint8_t> bytes(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

std::vector<uint8_t> remainder(const std::vector<uint8_t> &data, int64_t degree) {
  // 30 is the largest degree QrRsGenerator accepts, so one array fits every generator.
  std::array<uint8_t, 30> g{};
  QrRsGenerator(degree, g);
  std::vector<uint8_t> r(static_cast<size_t>(degree));
  // Only the first `degree` generator coefficients are passed, because the leading 1 is implicit.
  // The remainder has exactly `degree` bytes.
  QrRsRemainder(data, std::span<const uint8_t>(g.data(), static_cast<size_t>(degree)), r);
  return r;
}

// alpha^e by repeated multiplication.
uint8_t gfPow2(int e) {
  uint8_t v = 1;
  // Multiplying by 2 (alpha) one step at a time needs no power table, so it checks QrGfMul
  // independently.
  for (int i = 0; i < e; ++i) v = QrGfMul(v, 2);
  return v;
}

TEST(QrGaloisField, KnownProducts) {
  // 128 x 2 is 0x100, and reducing it gives 0x1D, which fixes the field polynomial as 0x11D.
  EXPECT_EQ(QrGfMul(128, 2), 0x1D);  // alpha^8
  EXPECT_EQ(QrGfMul(255, 255), 226);
  EXPECT_EQ(QrGfMul(0, 77), 0);
  EXPECT_EQ(QrGfMul(1, 77), 77);
}

TEST(QrGaloisField, MultiplicationIsCommutativeAndAlphaHasOrder255) {
  // Steps of 7 and 5 sample the 256 x 256 products instead of testing them all.
  for (int a = 0; a < 256; a += 7) {
    for (int b = 0; b < 256; b += 5) {
      EXPECT_EQ(QrGfMul(uint8_t(a), uint8_t(b)), QrGfMul(uint8_t(b), uint8_t(a)));
    }
  }
  EXPECT_EQ(gfPow2(255), 1);
  // No exponent below 255 gives 1, so powers of alpha run through all 255 nonzero elements.
  for (int e = 1; e < 255; ++e) ASSERT_NE(gfPow2(e), 1) << e;
}

TEST(QrReedSolomon, GeneratorOfDegreeSeven) {
  std::array<uint8_t, 30> g{};
  // Coefficients come from the highest power down, without the leading 1.
  QrRsGenerator(7, g);
  const std::vector<uint8_t> expected = bytes({0x7F, 0x7A, 0x9A, 0xA4, 0x0B, 0x44, 0x75});
  EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.begin() + 7), expected);
  // The same coefficients as powers of alpha: 87, 229, 146, 149, 238, 102, 21.
  const int powers[] = {87, 229, 146, 149, 238, 102, 21};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g[size_t(i)], gfPow2(powers[i])) << i;
}

TEST(QrReedSolomon, GeneratorHasTheConsecutivePowersOfAlphaAsRoots) {
  for (int64_t degree : {7, 10, 13, 17, 22, 26, 28, 30}) {
    std::array<uint8_t, 30> g{};
    QrRsGenerator(degree, g);
    for (int i = 0; i < degree; ++i) {
      // Horner with the implicit leading 1.
      const uint8_t x = gfPow2(i);
      uint8_t v = 1;
      // Each Horner step computes v = v*x + g[j], with field addition as XOR. Every root alpha^0
      // to alpha^(degree-1) must give 0.
      for (int64_t j = 0; j < degree; ++j) v = QrGfMul(v, x) ^ g[size_t(j)];
      EXPECT_EQ(v, 0) << "degree " << degree << " root alpha^" << i;
    }
  }
}

TEST(QrReedSolomon, KnownErrorCorrectionCodewords) {
  // These are the 1-M "01234567" and 1-Q "HELLO WORLD" data codewords from the encoding tests. 16
  // + 10 and 13 + 13 both make version 1's 26 codewords.
  EXPECT_EQ(remainder(bytes({0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC,
                             0x11, 0xEC, 0x11}),
                      10),
            bytes({0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}));
  EXPECT_EQ(
      remainder(bytes({0x20, 0x5B, 0x0B, 0x78, 0xD1, 0x72, 0xDC, 0x4D, 0x43, 0x40, 0xEC, 0x11, 0xEC}), 13),
      bytes({0xA8, 0x48, 0x16, 0x52, 0xD9, 0x36, 0x9C, 0x00, 0x2E, 0x0F, 0xB4, 0x7A, 0x10}));
}

TEST(QrReedSolomon, ArgumentsOutOfRangeAreRefused) {
  std::array<uint8_t, 31> g{};
  EXPECT_THROW(QrRsGenerator(0, g), std::invalid_argument);
  EXPECT_THROW(QrRsGenerator(31, g), std::invalid_argument);
  EXPECT_THROW(QrRsGenerator(10, std::span<uint8_t>(g.data(), 9)), std::invalid_argument);
  std::array<uint8_t, 4> r{};
  // A 5-coefficient generator with a 4-byte remainder buffer must be refused.
  EXPECT_THROW(QrRsRemainder({}, std::span<const uint8_t>(g.data(), 5), r), std::invalid_argument);
}

TEST(QrCapacity, RawModulesAndDataCodewordsAtTheEnds) {
  // 208 modules make 26 codewords at version 1. The data counts 19, 16, 13 and 9 leave 7, 10, 13
  // and 17 error correction words.
  EXPECT_EQ(QrRawModuleCount(1), 208);
  EXPECT_EQ(QrRawModuleCount(2), 359);
  EXPECT_EQ(QrRawModuleCount(7), 1568);
  EXPECT_EQ(QrRawModuleCount(40), 29648);
  const int64_t v1[] = {19, 16, 13, 9};
  const int64_t v40[] = {2956, 2334, 1666, 1276};
  for (QrLevel level = 0; level < 4; ++level) {
    EXPECT_EQ(QrDataCodewordCount(1, level), v1[level]);
    EXPECT_EQ(QrDataCodewordCount(40, level), v40[level]);
  }
  EXPECT_THROW(QrRawModuleCount(0), std::invalid_argument);
  EXPECT_THROW(QrRawModuleCount(41), std::invalid_argument);
  EXPECT_THROW(QrDataCodewordCount(1, 4), std::invalid_argument);
  EXPECT_THROW(QrDataCodewordCount(1, -1), std::invalid_argument);
}

TEST(QrCapacity, EveryVersionSplitsIntoWholeBlocksAndCapacityFallsFromLToH) {
  for (int64_t v = 1; v <= 40; ++v) {
    // Leftover modules that do not fill a byte are dropped.
    const int64_t total = QrRawModuleCount(v) / 8;
    for (QrLevel level = 0; level < 4; ++level) {
      const int64_t blocks = QrBlockCounts[level][v];
      const int64_t ecc = QrEccWordsPerBlock[level][v];
      ASSERT_GE(blocks, 1);
      ASSERT_LE(ecc, 30);
      // Short and long blocks differ by one data codeword only.
      EXPECT_GT(total / blocks - ecc, 0) << v;
      if (level > 0) {
        EXPECT_LT(QrDataCodewordCount(v, level), QrDataCodewordCount(v, level - 1)) << v;
      }
      if (v > 1) {
        EXPECT_GT(QrDataCodewordCount(v, level), QrDataCodewordCount(v - 1, level)) << v;
      }
    }
  }
}

// Codewords 0..n-1 as data; returns the interleaved sequence.
std::vector<uint8_t> interleave(int64_t version, QrLevel level) {
  const int64_t dataWords = QrDataCodewordCount(version, level);
  // 30 spare bytes are added because the data buffer must also hold a block's error correction
  // words (19 + 7 at 1-L).
  std::vector<uint8_t> data(static_cast<size_t>(dataWords + 30));
  // Codeword values wrap modulo 256 past 255, as uint8_t.
  std::iota(data.begin(), data.begin() + dataWords, 0);
  std::vector<uint8_t> result(static_cast<size_t>(QrRawModuleCount(version) / 8), 0xFF);
  QrBuildCodewords(data, version, level, result);
  return result;
}

TEST(QrInterleaving, Version5QuartileShortBlocksFirst) {
  const std::vector<uint8_t> r = interleave(5, QrLevelQ);
  // 5-Q has 134 codewords: 4 blocks of 18 error correction words leave 62 data words, split 15,
  // 15, 16, 16.
  ASSERT_EQ(r.size(), 134u);
  // Blocks 0, 1 hold codewords 0..14 and 15..29; blocks 2, 3 hold 30..45 and 46..61.
  const int starts[] = {0, 15, 30, 46};
  for (int j = 0; j < 15; ++j) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[size_t(i + j * 4)], starts[i] + j) << i << "," << j;
  }
  // Column 15 exists only in the two long blocks, so their last data words 45 and 61 come after
  // the 60 full-column entries.
  EXPECT_EQ(r[60], 45);
  EXPECT_EQ(r[61], 61);
  // Each block's ECC words, read back out of the interleave, match its own remainder.
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> block;
    for (int j = 0; j < (i < 2 ? 15 : 16); ++j) block.push_back(uint8_t(starts[i] + j));
    const std::vector<uint8_t> ecc = remainder(block, 18);
    // Error correction words start at 62 and are interleaved by column, like the data.
    for (int j = 0; j < 18; ++j) EXPECT_EQ(r[size_t(62 + i + j * 4)], ecc[size_t(j)]) << i << "," << j;
  }
}

TEST(QrInterleaving, Version40HighHasTwentyShortAndSixtyOneLongBlocks) {
  EXPECT_EQ(QrBlockCounts[QrLevelH][40], 81);
  EXPECT_EQ(QrEccWordsPerBlock[QrLevelH][40], 30);
  // 81 blocks of 30 error correction words: 20 x (15 + 30) + 61 x (16 + 30) = 3706 codewords.
  EXPECT_EQ(QrDataCodewordCount(40, QrLevelH), 20 * 15 + 61 * 16);
  const std::vector<uint8_t> r = interleave(40, QrLevelH);
  ASSERT_EQ(r.size(), 3706u);
  // Column 15 holds only the long blocks' last codewords: block 20 ends at 20*15+15 = 315.
  EXPECT_EQ(r[15 * 81], uint8_t(315));
  EXPECT_EQ(r[15 * 81 + 60], uint8_t(1275));  // 1275 mod 256 is the last data codeword
}

TEST(QrInterleaving, SingleBlockIsDataThenErrorCorrection) {
  for (QrLevel level = 0; level < 4; ++level) {
    const std::vector<uint8_t> r = interleave(1, level);
    const int64_t k = QrDataCodewordCount(1, level);
    std::vector<uint8_t> data(r.begin(), r.begin() + k);
    for (int64_t j = 0; j < k; ++j) EXPECT_EQ(r[size_t(j)], j);
    // A single block of 26 codewords leaves 26 - k error correction words, placed right after the
    // data in order.
    const std::vector<uint8_t> ecc = remainder(data, 26 - k);
    EXPECT_TRUE(std::equal(ecc.begin(), ecc.end(), r.begin() + k));
  }
}

TEST(QrInterleaving, ShortBuffersAndBadArgumentsAreRefused) {
  std::vector<uint8_t> data(19 + 6), result(26);
  // 25 data bytes are one short of 19 data plus 7 error correction words.
  EXPECT_THROW(QrBuildCodewords(data, 1, QrLevelL, result), std::invalid_argument);  // needs 19 + 7
  data.resize(26);
  EXPECT_THROW(QrBuildCodewords(data, 1, QrLevelL, std::span<uint8_t>(result.data(), 25)),
               std::invalid_argument);
  // Version 0 and level 4 are refused even when the buffers are large enough.
  EXPECT_THROW(QrBuildCodewords(data, 0, QrLevelL, result), std::invalid_argument);
  EXPECT_THROW(QrBuildCodewords(data, 1, 4, result), std::invalid_argument);
  EXPECT_NO_THROW(QrBuildCodewords(data, 1, QrLevelL, result));
}

}  // namespace
