// Mask patterns and the four penalty rules of QR Code.
#include "provisioning/qr_masking.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "provisioning/qr_symbol_layout.h"

namespace provisioning {
namespace {

bool maskCondition(int64_t mask, int64_t x, int64_t y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    case 7: return ((x + y) % 2 + x * y % 3) % 2 == 0;
    default: return false;
  }
}

// Scores one line (a row or a column) for N1 and N3; `module(i)` gives the colour of its i-th
// module.
template <typename ModuleOf>
int64_t scoreLine(int64_t size, ModuleOf module) {
  int64_t score = 0;
  int64_t colour = 0;
  int64_t length = 0;
  QrRunHistory history{};
  for (int64_t i = 0; i < size; ++i) {
    const int64_t m = module(i);
    if (m == colour) {
      ++length;
      if (length == 5) {
        score += 3;
      } else if (length > 5) {
        score += 1;
      }
    } else {
      QrPushRunLength(length, history, size);
      if (colour == 0) score += 40 * QrCountFinderLikeRuns(history, size);
      colour = m;
      length = 1;
    }
  }
  return score + 40 * QrCloseRunLine(colour, length, history, size);
}

}  // namespace

void QrXorMask(QrModuleView functionMap, QrModuleBuffer symbol, int64_t mask) {
  const int64_t size = QrSideLength(symbol);
  if (QrSideLength(functionMap) != size) {
    throw std::invalid_argument("function map and symbol differ in side length");
  }
  if (mask < 0 || mask > 7) return;
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) {
      if (QrModuleAt(functionMap, x, y) != 0 || !maskCondition(mask, x, y)) continue;
      QrSetModule(symbol, x, y, QrModuleAt(symbol, x, y) ^ 1);
    }
  }
}

int64_t QrMaskPenalty(QrModuleView symbol) {
  const int64_t size = QrSideLength(symbol);
  if (size < 21 || size > 177) throw std::invalid_argument("module buffer holds no symbol");
  QrRequire(symbol.size() >= static_cast<size_t>((size * size + 7) / 8 + 1), "symbol buffer long enough");

  // One byte per module: the rules read every module several times.
  std::array<uint8_t, 177 * 177> grid;
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) grid[static_cast<size_t>(y * size + x)] = static_cast<uint8_t>(QrModuleAt(symbol, x, y));
  }
  const auto at = [&](int64_t x, int64_t y) -> int64_t { return grid.at(static_cast<size_t>(y * size + x)); };

  int64_t score = 0;
  for (int64_t y = 0; y < size; ++y) score += scoreLine(size, [&](int64_t x) { return at(x, y); });
  for (int64_t x = 0; x < size; ++x) score += scoreLine(size, [&](int64_t y) { return at(x, y); });

  int64_t dark = 0;
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) {
      const int64_t c = at(x, y);
      dark += c;
      if (x + 1 < size && y + 1 < size && c == at(x + 1, y) && c == at(x, y + 1) && c == at(x + 1, y + 1)) {
        score += 3;
      }
    }
  }

  const int64_t total = size * size;
  const int64_t k = (std::abs(dark * 20 - total * 10) + total - 1) / total - 1;
  QrRequire(k >= 0 && k <= 9, "balance step in 0..9");
  score += k * 10;
  QrRequire(score >= 0 && score < 2147483647, "penalty below 2^31 - 1");
  return score;
}

void QrPushRunLength(int64_t length, QrRunHistory &history, int64_t size) {
  if (history[0] == 0) length += size;
  for (size_t i = history.size() - 1; i > 0; --i) history[i] = history[i - 1];
  history[0] = length;
}

int64_t QrCountFinderLikeRuns(const QrRunHistory &history, int64_t /*size*/) {
  const int64_t n = history[1];
  const bool core = n > 0 && history[2] == n && history[3] == n * 3 && history[4] == n && history[5] == n;
  return (core && history[0] >= n * 4 && history[6] >= n ? 1 : 0) +
         (core && history[6] >= n * 4 && history[0] >= n ? 1 : 0);
}

int64_t QrCloseRunLine(int64_t colour, int64_t length, QrRunHistory &history, int64_t size) {
  if (colour != 0) {
    QrPushRunLength(length, history, size);
    length = 0;
  }
  length += size;
  QrPushRunLength(length, history, size);
  return QrCountFinderLikeRuns(history, size);
}

}  // namespace provisioning
