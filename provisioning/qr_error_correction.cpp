// Reed-Solomon codewords over GF(256) and the block tables of the QR Code symbol versions.
#include "provisioning/qr_error_correction.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace provisioning {

// clang-format off
const int8_t QrEccWordsPerBlock[4][41] = {
  // Version: 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16  17  18  19  20  21  22  23  24  25  26  27  28  29  30  31  32  33  34  35  36  37  38  39  40
  {-1,  7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},  // L
  {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},  // M
  {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30, 28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},  // Q
  {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28, 30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},  // H
};

const int8_t QrBlockCounts[4][41] = {
  // Version: 1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40
  {-1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8, 8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},  // L
  {-1, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},  // M
  {-1, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20, 23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},  // Q
  {-1, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25, 25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},  // H
};
// clang-format on

namespace {

// Validates both indexes of the [level][version] tables. eccPerBlock and blockCount below read the
// tables without a check, so each caller in this file runs this first; column 0 (-1) is then never
// reached.
void requireVersionAndLevel(int64_t version, QrLevel level) {
  if (version < QrMinVersion || version > QrMaxVersion) {
    throw std::invalid_argument("QR version outside 1..40");
  }
  if (level < QrLevelL || level > QrLevelH) {
    throw std::invalid_argument("QR error-correction level outside 0..3");
  }
}

int64_t eccPerBlock(int64_t version, QrLevel level) { return QrEccWordsPerBlock[level][version]; }
int64_t blockCount(int64_t version, QrLevel level) { return QrBlockCounts[level][version]; }

}  // namespace

int64_t QrRawModuleCount(int64_t version) {
  if (version < QrMinVersion || version > QrMaxVersion) {
    throw std::invalid_argument("QR version outside 1..40");
  }
  // Version 1 gives (16 + 128) * 1 + 64 = 208 and skips the branch below, so that value is final.
  int64_t raw = (16 * version + 128) * version + 64;
  if (version >= 2) {
    // a is the per-axis count n of QrAlignmentCenters. Version 7: base 1744, a = 3 removes (75 -
    // 10) * 3 - 55 = 140. The 36 below match the two 3x6 blocks QrMarkFunctionArea marks from
    // version 7 on, leaving 1568.
    const int64_t a = version / 7 + 2;
    raw -= (25 * a - 10) * a - 55;
    if (version >= 7) raw -= 36;
  }
  QrRequire(raw >= 208 && raw <= 29648, "raw module count in range");
  return raw;
}

int64_t QrDataCodewordCount(int64_t version, QrLevel level) {
  requireVersionAndLevel(version, level);
  // Integer division drops leftover modules: version 2 has 359, so 44 codewords and 7 spare bits.
  // At 1-H this gives 208 / 8 - 17 * 1 = 9.
  return QrRawModuleCount(version) / 8 - eccPerBlock(version, level) * blockCount(version, level);
}

// Shift-and-add over the bits of b, high bit first. z >> 7 reads z before the shift, so the XOR
// with 0x11D clears bit 8 exactly when doubling set it. Example: a = 0x80, b = 0x02 gives z = 0x80
// after bit 1; bit 0 doubles it to 0x100 ^ 0x11D = 0x1D.
uint8_t QrGfMul(uint8_t a, uint8_t b) {
  unsigned z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11Du);
    z ^= ((b >> i) & 1u) * a;
  }
  return static_cast<uint8_t>(z);
}

void QrRsGenerator(int64_t degree, std::span<uint8_t> result) {
  if (degree < 1 || degree > 30 || result.size() < static_cast<size_t>(degree)) {
    throw std::invalid_argument("Reed-Solomon degree outside 1..30 or result too short");
  }
  const std::span<uint8_t> g = result.first(static_cast<size_t>(degree));
  std::fill(g.begin(), g.end(), 0);
  // Degree 2: [0, 1] becomes [1, 1] (x + 1) with root 1, then [3, 2] with root 2, that is x^2 + 3x
  // + 2 = (x + 1)(x + 2).
  g.back() = 1;  // start with the monomial x^0
  uint8_t root = 1;
  for (int64_t i = 0; i < degree; ++i) {
    // Multiply by (x - root), dropping the implicit leading term.
    for (size_t j = 0; j < g.size(); ++j) {
      g[j] = QrGfMul(g[j], root);
      // Ascending j matters: g[j + 1] is still old when added, so new g[j] = g[j] * root + old g[j
      // + 1].
      if (j + 1 < g.size()) g[j] ^= g[j + 1];
    }
    root = QrGfMul(root, 0x02);
  }
}

void QrRsRemainder(std::span<const uint8_t> data, std::span<const uint8_t> generator,
                   std::span<uint8_t> result) {
  const size_t n = generator.size();
  if (n < 1 || n > 30 || result.size() < n) {
    throw std::invalid_argument("Reed-Solomon degree outside 1..30 or result too short");
  }
  const std::span<uint8_t> r = result.first(n);
  // Zeroed on each call, so the scratch that QrBuildCodewords reuses for every block starts clean.
  std::fill(r.begin(), r.end(), 0);
  for (const uint8_t d : data) {
    // The factor is the next data byte plus the outgoing top coefficient. With generator [3, 2]
    // and data [1], factor 1 leaves r = [3, 2], the remainder of x^2.
    const uint8_t factor = d ^ r[0];
    std::copy(r.begin() + 1, r.end(), r.begin());
    r[n - 1] = 0;
    for (size_t j = 0; j < n; ++j) r[j] ^= QrGfMul(generator[j], factor);
  }
}

void QrBuildCodewords(std::span<uint8_t> data, int64_t version, QrLevel level, std::span<uint8_t> result) {
  requireVersionAndLevel(version, level);
  const int64_t blocks = blockCount(version, level);
  const int64_t ecc = eccPerBlock(version, level);
  const int64_t total = QrRawModuleCount(version) / 8;
  const int64_t dataWords = QrDataCodewordCount(version, level);
  // Short blocks come first. 5-Q: total 134, 4 blocks of 18 ECC words, so shortBlocks = 4 - 2 = 2
  // and shortDataLen = 33 - 18 = 15; 2 * 15 + 2 * 16 = 62 = dataWords.
  const int64_t shortBlocks = blocks - total % blocks;
  const int64_t shortDataLen = total / blocks - ecc;
  if (static_cast<int64_t>(data.size()) < dataWords + ecc || static_cast<int64_t>(result.size()) < total) {
    throw std::invalid_argument("codeword buffers shorter than the version needs");
  }
  QrRequire(shortBlocks * shortDataLen + (blocks - shortBlocks) * (shortDataLen + 1) == dataWords,
            "blocks cover the data codewords");

  std::array<uint8_t, 30> generator{};
  QrRsGenerator(ecc, generator);
  const std::span<const uint8_t> gen(generator.data(), static_cast<size_t>(ecc));
  const std::span<uint8_t> scratch = data.subspan(static_cast<size_t>(dataWords), static_cast<size_t>(ecc));

  int64_t start = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t len = shortDataLen + (i < shortBlocks ? 0 : 1);
    const std::span<const uint8_t> block = data.subspan(static_cast<size_t>(start), static_cast<size_t>(len));
    QrRsRemainder(block, gen, scratch);
    for (int64_t j = 0; j < len; ++j) {
      // Byte j of block i goes to i + j * blocks. The extra byte of a long block comes after all
      // short-length columns: in 5-Q the last bytes of blocks 2 and 3 land at 60 and 61.
      const int64_t pos = j < shortDataLen ? i + j * blocks : shortDataLen * blocks + (i - shortBlocks);
      QrByteAt(result, pos) = QrByteAt(block, j);
    }
    for (int64_t j = 0; j < ecc; ++j) {
      // In 5-Q, ECC word j of block i lands at 62 + i + 4j; the last one (i = 3, j = 17) lands at
      // 133, the final index.
      QrByteAt(result, dataWords + i + j * blocks) = QrByteAt(std::span<const uint8_t>(scratch), j);
    }
    start += len;
  }
}

}  // namespace provisioning
