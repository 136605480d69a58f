// Mask patterns and the four penalty rules of QR Code.
#include "provisioning/qr_masking.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "provisioning/qr_symbol_layout.h"

namespace provisioning {
namespace {

template <int Mask>
bool maskCondition(unsigned x, unsigned y) {
  if constexpr (Mask == 0) return (x + y) % 2 == 0;
  if constexpr (Mask == 1) return y % 2 == 0;
  if constexpr (Mask == 2) return x % 3 == 0;
  if constexpr (Mask == 3) return (x + y) % 3 == 0;
  if constexpr (Mask == 4) return (x / 3 + y / 2) % 2 == 0;
  if constexpr (Mask == 5) return x * y % 2 + x * y % 3 == 0;
  if constexpr (Mask == 6) return (x * y % 2 + x * y % 3) % 2 == 0;
  if constexpr (Mask == 7) return ((x + y) % 2 + x * y % 3) % 2 == 0;
  return false;
}

// Inverts the non-function modules that meet the condition of Mask; both buffers are known to
// hold size * size modules. The flips of eight modules are gathered into one byte.
template <int Mask>
void xorPattern(QrModuleView functionMap, QrModuleBuffer symbol, unsigned size) {
  const unsigned count = size * size;
  unsigned x = 0, y = 0;
  for (unsigned byte = 0; byte * 8 < count; ++byte) {
    unsigned flips = 0;
    for (unsigned j = 0; j < 8 && byte * 8 + j < count; ++j) {
      flips |= static_cast<unsigned>(maskCondition<Mask>(x, y)) << j;
      if (++x == size) x = 0, ++y;
    }
    symbol[1 + byte] ^= static_cast<uint8_t>(flips & ~unsigned{functionMap[1 + byte]});
  }
}

void pushRun(int64_t length, QrRunHistory &history, int64_t size) {
  if (history[0] == 0) length += size;
  history = {length, history[0], history[1], history[2], history[3], history[4], history[5]};
}

int64_t finderLikeRuns(const QrRunHistory &history) {
  const int64_t n = history[1];
  const bool core = n > 0 && history[2] == n && history[3] == n * 3 && history[4] == n && history[5] == n;
  return (core && history[0] >= n * 4 && history[6] >= n ? 1 : 0) +
         (core && history[6] >= n * 4 && history[0] >= n ? 1 : 0);
}

int64_t closeLine(int64_t colour, int64_t length, QrRunHistory &history, int64_t size) {
  if (colour != 0) {
    pushRun(length, history, size);
    length = 0;
  }
  pushRun(length + size, history, size);
  return finderLikeRuns(history);
}

// Scores one line (a row or a column) of `size` modules, one byte each and `stride` bytes apart,
// for N1 and N3.
int64_t scoreLine(int64_t size, const uint8_t *modules, size_t stride) {
  // Where each run starts, found without branches; runs alternate in colour from a light one,
  // which is empty when the line begins dark.
  std::array<int64_t, 180> starts;
  int64_t runs = 1;
  starts[0] = 0;
  uint8_t previous = 0;
  for (int64_t i = 0; i < size; ++i) {
    const uint8_t module = modules[static_cast<size_t>(i) * stride];
    starts[static_cast<size_t>(runs)] = i;
    runs += module != previous;
    previous = module;
  }
  starts[static_cast<size_t>(runs)] = size;

  int64_t score = 0;
  QrRunHistory history{};
  for (int64_t r = 0; r < runs; ++r) {
    const int64_t length = starts[static_cast<size_t>(r + 1)] - starts[static_cast<size_t>(r)];
    score += length >= 5 ? length - 2 : 0;  // 3 for five modules, 1 for each further one
    if (r + 1 == runs) return score + 40 * closeLine(r % 2, length, history, size);
    pushRun(length, history, size);
    if (r % 2 == 0) score += 40 * finderLikeRuns(history);
  }
  QrInvariantBroken("a line has a last run");
}

}  // namespace

void QrXorMask(QrModuleView functionMap, QrModuleBuffer symbol, int64_t mask) {
  const int64_t size = QrSideLength(symbol);
  if (QrSideLength(functionMap) != size) {
    throw std::invalid_argument("function map and symbol differ in side length");
  }
  if (mask < 0 || mask > 7) return;
  // Checked once for the whole scan; every index below is then inside both buffers.
  const auto needed = static_cast<size_t>((size * size + 7) / 8 + 1);
  QrRequire(symbol.size() >= needed && functionMap.size() >= needed, "buffers hold the whole symbol");
  const auto side = static_cast<unsigned>(size);
  switch (mask) {
    case 0:
      xorPattern<0>(functionMap, symbol, side);
      break;
    case 1:
      xorPattern<1>(functionMap, symbol, side);
      break;
    case 2:
      xorPattern<2>(functionMap, symbol, side);
      break;
    case 3:
      xorPattern<3>(functionMap, symbol, side);
      break;
    case 4:
      xorPattern<4>(functionMap, symbol, side);
      break;
    case 5:
      xorPattern<5>(functionMap, symbol, side);
      break;
    case 6:
      xorPattern<6>(functionMap, symbol, side);
      break;
    case 7:
      xorPattern<7>(functionMap, symbol, side);
      break;
  }
}

int64_t QrMaskPenalty(QrModuleView symbol) {
  const int64_t size = QrSideLength(symbol);
  if (size < 21 || size > 177) throw std::invalid_argument("module buffer holds no symbol");
  QrRequire(symbol.size() >= static_cast<size_t>((size * size + 7) / 8 + 1), "symbol buffer long enough");

  // One byte per module: the rules read every module several times. The size check above covers
  // every index below.
  std::array<uint8_t, 177 * 177> grid;
  const auto count = static_cast<size_t>(size * size);
  const auto side = static_cast<size_t>(size);
  int64_t dark = 0;
  for (size_t b = 0; b * 8 < count; ++b) {
    const unsigned bits = symbol[1 + b];
    const size_t n = std::min<size_t>(8, count - b * 8);
    for (size_t j = 0; j < n; ++j) {
      grid[b * 8 + j] = static_cast<uint8_t>((bits >> j) & 1);
      dark += (bits >> j) & 1;
    }
  }

  int64_t score = 0;
  for (size_t line = 0; line < side; ++line) {
    score += scoreLine(size, grid.data() + line * side, 1);
    score += scoreLine(size, grid.data() + line, side);
  }

  int64_t uniformBlocks = 0;
  for (size_t y = 0; y + 1 < side; ++y) {
    const uint8_t *top = grid.data() + y * side;
    const uint8_t *bottom = top + side;
    for (size_t x = 0; x + 1 < side; ++x) {
      const int sum = top[x] + top[x + 1] + bottom[x] + bottom[x + 1];
      uniformBlocks += (sum == 0) | (sum == 4);
    }
  }
  score += 3 * uniformBlocks;

  const int64_t total = size * size;
  const int64_t k = (std::abs(dark * 20 - total * 10) + total - 1) / total - 1;
  QrRequire(k >= 0 && k <= 9, "balance step in 0..9");
  score += k * 10;
  QrRequire(score >= 0 && score < 2147483647, "penalty below 2^31 - 1");
  return score;
}

void QrPushRunLength(int64_t length, QrRunHistory &history, int64_t size) { pushRun(length, history, size); }

int64_t QrCountFinderLikeRuns(const QrRunHistory &history, int64_t /*size*/) {
  return finderLikeRuns(history);
}

int64_t QrCloseRunLine(int64_t colour, int64_t length, QrRunHistory &history, int64_t size) {
  return closeLine(colour, length, history, size);
}

}  // namespace provisioning
