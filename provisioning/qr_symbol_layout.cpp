// Function patterns, format and version information and codeword placement of a QR Code symbol.
#include "provisioning/qr_symbol_layout.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace provisioning {
namespace {

// Level indicators carried by the format information, indexed by QrLevel.
constexpr int64_t QrLevelFormatCodes[4] = {1, 0, 3, 2};

struct ModuleRef {
  size_t byte;
  uint8_t bit;
};

// Checks the coordinates against the side byte and the byte against the buffer length. Module (3,
// 1) of a 21-wide symbol has index 24: byte 4, mask 0x01.
ModuleRef locate(QrModuleView buffer, int64_t x, int64_t y) {
  QrRequire(!buffer.empty(), "module buffer not empty");
  const int64_t side = buffer[0];
  QrRequire(x >= 0 && x < side && y >= 0 && y < side, "module inside the symbol");
  const int64_t index = y * side + x;
  const size_t byte = 1 + static_cast<size_t>(index / 8);
  QrRequire(byte < buffer.size(), "module inside the buffer");
  return {byte, static_cast<uint8_t>(1u << (index % 8))};
}

int64_t sideOfVersion(int64_t version) { return 4 * version + 17; }

void requireVersion(int64_t version) {
  if (version < QrMinVersion || version > QrMaxVersion) {
    throw std::invalid_argument("QR version outside 1..40");
  }
}

void requireSymbolOfVersion(QrModuleView buffer, int64_t version) {
  requireVersion(version);
  if (buffer.size() < static_cast<size_t>(QrBufferLength(version)) ||
      QrSideLength(buffer) != sideOfVersion(version)) {
    throw std::invalid_argument("module buffer does not hold a symbol of this version");
  }
}

}  // namespace

int64_t QrSideLength(QrModuleView buffer) {
  QrRequire(!buffer.empty(), "module buffer not empty");
  return buffer[0];
}

int64_t QrModuleAt(QrModuleView buffer, int64_t x, int64_t y) {
  const ModuleRef m = locate(buffer, x, y);
  return (buffer[m.byte] & m.bit) != 0 ? 1 : 0;
}

int64_t QrModuleSafe(QrModuleView buffer, int64_t x, int64_t y) {
  const int64_t side = QrSideLength(buffer);
  if (x < 0 || x >= side || y < 0 || y >= side) return 0;
  return QrModuleAt(buffer, x, y);
}

void QrSetModule(QrModuleBuffer buffer, int64_t x, int64_t y, int64_t dark) {
  const ModuleRef m = locate(buffer, x, y);
  if (dark != 0) {
    buffer[m.byte] |= m.bit;
  } else {
    buffer[m.byte] &= static_cast<uint8_t>(~m.bit);
  }
}

// Drops writes that fall off the edge; the finder separator rings at -1 and at size rely on this.
void QrPutModuleClipped(QrModuleBuffer buffer, int64_t x, int64_t y, int64_t dark) {
  const int64_t side = QrSideLength(buffer);
  if (x < 0 || x >= side || y < 0 || y >= side) return;
  QrSetModule(buffer, x, y, dark);
}

void QrFillBlock(int64_t left, int64_t top, int64_t width, int64_t height, QrModuleBuffer buffer) {
  for (int64_t dy = 0; dy < height; ++dy) {
    for (int64_t dx = 0; dx < width; ++dx) QrSetModule(buffer, left + dx, top + dy, 1);
  }
}

int64_t QrBitOf(int64_t value, int64_t bit) {
  QrRequire(bit >= 0 && bit <= 62, "bit number in 0..62");
  return (value >> bit) & 1;
}

int64_t QrAlignmentCenters(int64_t version, std::array<uint8_t, 7> &list) {
  requireVersion(version);
  if (version == 1) return 0;
  const int64_t n = version / 7 + 2;
  // The first centre is 6, the last is 4v + 10, and the rest are filled backwards at intervals of
  // step. Version 7: n = 3, step = 35 / 4 * 2 = 16, giving 6, 22, 38. Version 32 uses 26 where the
  // formula gives 28.
  const int64_t step = version == 32 ? 26 : (4 * version + 2 * n + 1) / (2 * n - 2) * 2;
  list[0] = 6;
  int64_t pos = 4 * version + 10;
  for (int64_t i = n - 1; i >= 1; --i, pos -= step) list[static_cast<size_t>(i)] = static_cast<uint8_t>(pos);
  return n;
}

void QrMarkFunctionArea(int64_t version, QrModuleBuffer buffer) {
  requireVersion(version);
  const int64_t length = QrBufferLength(version);
  if (buffer.size() < static_cast<size_t>(length)) {
    throw std::invalid_argument("module buffer shorter than the version needs");
  }
  const int64_t size = sideOfVersion(version);
  // Clearing every byte first means exactly the function modules end up dark and all others light.
  std::fill_n(buffer.begin(), length, uint8_t{0});
  buffer[0] = static_cast<uint8_t>(size);

  QrFillBlock(6, 0, 1, size, buffer);
  QrFillBlock(0, 6, size, 1, buffer);
  QrFillBlock(0, 0, 9, 9, buffer);
  QrFillBlock(size - 8, 0, 8, 9, buffer);
  QrFillBlock(0, size - 8, 9, 8, buffer);

  std::array<uint8_t, 7> centres{};
  const int64_t n = QrAlignmentCenters(version, centres);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      // These three corners of the centre grid coincide with the finder areas, so they get no
      // alignment block.
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      QrFillBlock(centres[i] - 2, centres[j] - 2, 5, 5, buffer);
    }
  }
  if (version >= 7) {
    QrFillBlock(size - 11, 0, 3, 6, buffer);
    QrFillBlock(0, size - 11, 6, 3, buffer);
  }
}

int64_t QrVersionBits(int64_t version) {
  if (version < 7 || version > QrMaxVersion) throw std::invalid_argument("QR version outside 7..40");
  int64_t rem = version;
  // The pre-shift rem >> 11 is 0 or 1, so rem stays below 2^12. The 12 remainder bits sit below
  // the version, which has at most 6 bits.
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  const int64_t bits = version << 12 | rem;
  QrRequire(bits >> 18 == 0, "version information has 18 bits");
  return bits;
}

// Writes light modules plus the alignment centres and leaves the rest as found. It therefore
// expects the function area already dark, as QrMarkFunctionArea leaves it; finder rings at
// distance 0, 1 and 3 stay dark that way.
void QrPaintLightPatterns(QrModuleBuffer buffer, int64_t version) {
  requireSymbolOfVersion(buffer, version);
  const int64_t size = sideOfVersion(version);

  // Odd positions of the timing row and column turn light; even ones keep their dark.
  for (int64_t i = 7; i <= size - 8; i += 2) {
    QrSetModule(buffer, 6, i, 0);
    QrSetModule(buffer, i, 6, 0);
  }

  for (int64_t dy = -4; dy <= 4; ++dy) {
    for (int64_t dx = -4; dx <= 4; ++dx) {
      const int64_t d = std::max(std::abs(dx), std::abs(dy));
      // Chebyshev distance 2 is the light ring inside each finder; distance 4 is the separator
      // just outside it.
      if (d != 2 && d != 4) continue;
      QrPutModuleClipped(buffer, 3 + dx, 3 + dy, 0);
      QrPutModuleClipped(buffer, size - 4 + dx, 3 + dy, 0);
      QrPutModuleClipped(buffer, 3 + dx, size - 4 + dy, 0);
    }
  }

  std::array<uint8_t, 7> centres{};
  const int64_t n = QrAlignmentCenters(version, centres);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          QrSetModule(buffer, centres[i] + dx, centres[j] + dy, dx == 0 && dy == 0 ? 1 : 0);
        }
      }
    }
  }

  if (version >= 7) {
    int64_t bits = QrVersionBits(version);
    for (int64_t i = 0; i < 6; ++i) {
      for (int64_t j = 0; j < 3; ++j) {
        const int64_t k = size - 11 + j;
        QrSetModule(buffer, k, i, bits & 1);
        QrSetModule(buffer, i, k, bits & 1);
        bits >>= 1;
      }
    }
  }
}

int64_t QrFormatBits(QrLevel level, int64_t mask) {
  if (level < QrLevelL || level > QrLevelH || mask < 0 || mask > 7) {
    throw std::invalid_argument("QR level outside 0..3 or mask outside 0..7");
  }
  // Level code above the three mask bits. Level M (code 0) with mask 0 gives data 0, rem 0 and
  // bits 0x5412.
  const int64_t data = QrLevelFormatCodes[level] << 3 | mask;
  int64_t rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  const int64_t bits = (data << 10 | rem) ^ 0x5412;
  QrRequire(bits >> 15 == 0, "format information has 15 bits");
  return bits;
}

void QrPlaceFormatInfo(QrLevel level, int64_t mask, QrModuleBuffer buffer) {
  const int64_t bits = QrFormatBits(level, mask);
  const int64_t size = QrSideLength(buffer);
  if (size < sideOfVersion(QrMinVersion)) throw std::invalid_argument("module buffer holds no symbol");

  // First copy around the top-left finder, stepping over row and column 6. Bits 0..5 go down
  // column 8, bit 6 to y = 7, bits 7 and 8 to the corner, and bits 9..14 along row 8 from x = 5 to
  // 0.
  for (int64_t i = 0; i <= 5; ++i) QrSetModule(buffer, 8, i, QrBitOf(bits, i));
  QrSetModule(buffer, 8, 7, QrBitOf(bits, 6));
  QrSetModule(buffer, 8, 8, QrBitOf(bits, 7));
  QrSetModule(buffer, 7, 8, QrBitOf(bits, 8));
  for (int64_t i = 9; i < 15; ++i) QrSetModule(buffer, 14 - i, 8, QrBitOf(bits, i));

  // The second copy is split: bits 0..7 go right to left along row 8 from x = size - 1, and bits
  // 8..14 go down column 8 from y = size - 7; (8, size - 8) is always dark.
  for (int64_t i = 0; i < 8; ++i) QrSetModule(buffer, size - 1 - i, 8, QrBitOf(bits, i));
  for (int64_t i = 8; i < 15; ++i) QrSetModule(buffer, 8, size - 15 + i, QrBitOf(bits, i));
  QrSetModule(buffer, 8, size - 8, 1);
}

void QrPlaceCodewords(std::span<const uint8_t> codewords, QrModuleBuffer buffer) {
  const int64_t size = QrSideLength(buffer);
  if (size < sideOfVersion(QrMinVersion)) throw std::invalid_argument("module buffer holds no symbol");
  const int64_t bitTotal = static_cast<int64_t>(codewords.size()) * 8;
  int64_t counter = 0;
  for (int64_t right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    // Two-column strips run from the right, with column 6 replaced by 5. Side 21 gives 20 up, 18
    // down, ..., 8 up, 5 down, 3 up, 1 down.
    const bool upward = ((right + 1) & 2) == 0;
    for (int64_t vert = 0; vert < size; ++vert) {
      for (int64_t j = 0; j < 2; ++j) {
        const int64_t x = right - j;
        const int64_t y = upward ? size - 1 - vert : vert;
        // A module that is already dark counts as taken, so the buffer needs every function module
        // dark. Bits go most significant first, and free modules left after the last bit stay
        // light.
        if (counter < bitTotal && QrModuleAt(buffer, x, y) == 0) {
          const uint8_t word = QrByteAt(codewords, counter / 8);
          QrSetModule(buffer, x, y, (word >> (7 - counter % 8)) & 1);
          ++counter;
        }
      }
    }
  }
  // counter never passes bitTotal, so falling short here means the codewords did not fit the free
  // modules.
  if (counter != bitTotal) throw std::invalid_argument("more codeword bits than free modules");
}

}  // namespace provisioning
