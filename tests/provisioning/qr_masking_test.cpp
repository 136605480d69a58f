// Mask patterns and the penalty rules that choose among them.
#include "provisioning/qr_masking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "provisioning/qr_error_correction.h"
#include "provisioning/qr_symbol_layout.h"

using namespace provisioning;

namespace {

// A symbol of `version` with random codewords placed and its light patterns drawn, and the map.
struct Fixture {
  std::vector<uint8_t> symbol;
  std::vector<uint8_t> map;
};
Fixture randomSymbol(int64_t version, unsigned seed) {
  Fixture f;
  f.map.resize(static_cast<size_t>(QrBufferLength(version)));
  QrMarkFunctionArea(version, f.map);
  f.symbol = f.map;
  std::mt19937 rng(seed);
  std::vector<uint8_t> words(static_cast<size_t>(QrRawModuleCount(version) / 8));
  for (auto &w : words) w = static_cast<uint8_t>(rng());
  QrPlaceCodewords(words, f.symbol);
  QrPaintLightPatterns(f.symbol, version);
  QrPlaceFormatInfo(QrLevelQ, 3, f.symbol);
  return f;
}

std::vector<uint8_t> blank(int64_t side) {
  std::vector<uint8_t> b(static_cast<size_t>((side * side + 7) / 8 + 1), 0);
  b[0] = static_cast<uint8_t>(side);
  return b;
}

TEST(QrXorMask, TwiceRestoresAndFunctionModulesNeverChange) {
  for (int64_t version : {1, 7, 40}) {
    const Fixture f = randomSymbol(version, 7);
    const int64_t side = QrSideLength(f.symbol);
    for (int64_t mask = 0; mask < 8; ++mask) {
      std::vector<uint8_t> s = f.symbol;
      QrXorMask(f.map, s, mask);
      EXPECT_NE(s, f.symbol) << mask;
      for (int64_t y = 0; y < side; ++y) {
        for (int64_t x = 0; x < side; ++x) {
          if (QrModuleAt(f.map, x, y) != 0) {
            ASSERT_EQ(QrModuleAt(s, x, y), QrModuleAt(f.symbol, x, y));
          }
        }
      }
      QrXorMask(f.map, s, mask);
      EXPECT_EQ(s, f.symbol) << mask;
    }
  }
}

TEST(QrXorMask, RowAndColumnMasksAndUnknownMasks) {
  const Fixture f = randomSymbol(2, 1);
  const int64_t side = 25;
  struct Case {
    int64_t mask;
    bool (*inverted)(int64_t x, int64_t y);
  };
  const Case cases[] = {
      {1, [](int64_t, int64_t y) { return y % 2 == 0; }},
      {2, [](int64_t x, int64_t) { return x % 3 == 0; }},
      {4, [](int64_t x, int64_t y) { return (x / 3 + y / 2) % 2 == 0; }},
      {7, [](int64_t x, int64_t y) { return ((x + y) % 2 + x * y % 3) % 2 == 0; }},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> s = f.symbol;
    QrXorMask(f.map, s, c.mask);
    for (int64_t y = 0; y < side; ++y) {
      for (int64_t x = 0; x < side; ++x) {
        const bool changed = QrModuleAt(s, x, y) != QrModuleAt(f.symbol, x, y);
        ASSERT_EQ(changed, QrModuleAt(f.map, x, y) == 0 && c.inverted(x, y))
            << c.mask << ":" << x << "," << y;
      }
    }
  }
  for (int64_t bad : {-1, 8, 100}) {
    std::vector<uint8_t> s = f.symbol;
    QrXorMask(f.map, s, bad);
    EXPECT_EQ(s, f.symbol);
  }
  std::vector<uint8_t> other(static_cast<size_t>(QrBufferLength(3)));
  QrMarkFunctionArea(3, other);
  std::vector<uint8_t> s = f.symbol;
  EXPECT_THROW(QrXorMask(other, s, 0), std::invalid_argument);
}

TEST(QrPenalty, BlankSymbolScoresRunsBlocksAndBalance) {
  // Each all-light line: 3 + (21 - 5) = 19, no finder-like pattern; 400 uniform 2x2 blocks;
  // 0 % dark gives balance step 9.
  EXPECT_EQ(QrMaskPenalty(blank(21)), 42 * 19 + 400 * 3 + 90);
}

TEST(QrPenalty, CheckerboardScoresNothing) {
  std::vector<uint8_t> b = blank(21);
  for (int64_t y = 0; y < 21; ++y) {
    for (int64_t x = 0; x < 21; ++x) QrSetModule(b, x, y, (x + y) % 2 == 0);
  }
  EXPECT_EQ(QrMaskPenalty(b), 0);  // 221 of 441 dark: balance step 0
}

TEST(QrPenalty, FinderLikeRowWithLightOnBothSides) {
  std::vector<uint8_t> b = blank(21);
  for (int64_t x : {0, 2, 3, 4, 6}) QrSetModule(b, x, 10, 1);
  // Row 10: runs 1,1,3,1,1 then 14 light (N1 3 + 9) and the pattern twice (80).
  // Other rows 20 x 19. Columns 0, 2, 3, 4, 6: two light runs of 10 (8 each); 16 others 19.
  // Blocks: 400 minus the 14 touching a dark module. Balance: 5 dark, step 9.
  const int64_t expected = (20 * 19 + 12 + 80) + (5 * 16 + 16 * 19) + (400 - 14) * 3 + 90;
  EXPECT_EQ(QrMaskPenalty(b), expected);
}

TEST(QrRunHistory, FinderPatternCountsByItsLightMargins) {
  const int64_t size = 21;
  // Dark, light, three dark, light, dark at the start of a line, then the rest light.
  QrRunHistory h{};
  for (int64_t run : {0, 1, 1, 3, 1, 1}) QrPushRunLength(run, h, size);
  EXPECT_EQ(h[5], 21);  // the first run took the light area before the line
  EXPECT_EQ(QrCloseRunLine(0, 14, h, size), 2);

  // Followed by one light module and then a dark one: counted once, for the margin before it.
  h = {};
  for (int64_t run : {0, 1, 1, 3, 1, 1, 1}) QrPushRunLength(run, h, size);
  EXPECT_EQ(QrCountFinderLikeRuns(h, size), 1);

  // Unit 2 needs 8 light modules on one side: 4 on both is not enough. (The leading 1 is pushed
  // out again; it only keeps the line's first-run rule away from the runs under test.)
  h = {};
  for (int64_t run : {1, 4, 2, 2, 6, 2, 2, 4}) QrPushRunLength(run, h, size);
  EXPECT_EQ(QrCountFinderLikeRuns(h, size), 0);
  h = {};
  for (int64_t run : {1, 2, 2, 2, 6, 2, 2, 8}) QrPushRunLength(run, h, size);
  EXPECT_EQ(QrCountFinderLikeRuns(h, size), 1);

  // A line ending dark enters the dark run and then the light area after the line.
  h = {};
  for (int64_t run : {5, 1, 1, 3, 1}) QrPushRunLength(run, h, size);
  EXPECT_EQ(QrCloseRunLine(1, 1, h, size), 2);
}

// The four rules module by module, straight from their definition, through the public accessors.
int64_t plainPenalty(const std::vector<uint8_t> &symbol) {
  const int64_t size = QrSideLength(symbol);
  int64_t score = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t a = 0; a < size; ++a) {
      int64_t colour = 0, length = 0;
      QrRunHistory history{};
      for (int64_t b = 0; b < size; ++b) {
        const int64_t m = pass == 0 ? QrModuleAt(symbol, b, a) : QrModuleAt(symbol, a, b);
        if (m == colour) {
          ++length;
          if (length == 5) score += 3;
          if (length > 5) score += 1;
        } else {
          QrPushRunLength(length, history, size);
          if (colour == 0) score += 40 * QrCountFinderLikeRuns(history, size);
          colour = m;
          length = 1;
        }
      }
      score += 40 * QrCloseRunLine(colour, length, history, size);
    }
  }
  int64_t dark = 0;
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) {
      const int64_t c = QrModuleAt(symbol, x, y);
      dark += c;
      if (x + 1 < size && y + 1 < size && c == QrModuleAt(symbol, x + 1, y) &&
          c == QrModuleAt(symbol, x, y + 1) && c == QrModuleAt(symbol, x + 1, y + 1)) {
        score += 3;
      }
    }
  }
  const int64_t total = size * size;
  return score + 10 * ((std::abs(dark * 20 - total * 10) + total - 1) / total - 1);
}

TEST(QrPenalty, EqualsTheRulesAppliedModuleByModule) {
  for (int64_t version = 1; version <= 40; version += 3) {
    for (int64_t mask = 0; mask < 8; ++mask) {
      Fixture f = randomSymbol(version, static_cast<unsigned>(version * 8 + mask));
      QrXorMask(f.map, f.symbol, mask);
      EXPECT_EQ(QrMaskPenalty(f.symbol), plainPenalty(f.symbol)) << version << "/" << mask;
    }
  }
  // Lines full of finder-like patterns and long runs: stripes of 1:1:3:1:1 with light gaps.
  std::vector<uint8_t> b = blank(45);
  for (int64_t y = 0; y < 45; ++y) {
    for (int64_t x = 0; x < 45; ++x)
      QrSetModule(b, x, y,
                  (x % 11 == 0 || x % 11 == 2 || x % 11 == 3 || x % 11 == 4 || x % 11 == 6) && y % 7 != 3);
  }
  EXPECT_EQ(QrMaskPenalty(b), plainPenalty(b));
}

TEST(QrPenalty, RefusesABufferWithoutSymbol) {
  std::vector<uint8_t> b(57, 0);
  EXPECT_THROW(QrMaskPenalty(b), std::invalid_argument);
  b[0] = 25;  // claims more modules than the buffer holds
  EXPECT_THROW(QrMaskPenalty(b), std::logic_error);
}

}  // namespace
