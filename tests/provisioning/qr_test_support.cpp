// Encoding, symbol reading and PNG writing for the QR encoder tests.
#include "qr_test_support.h"

#include <png.h>

#include <cstdio>
#include <memory>

#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_error_correction.h"
#include "provisioning/qr_symbol_layout.h"

namespace qrtest {

using namespace provisioning;

// Both buffers are sized for maxVersion, with at least 1 byte so an invalid maxVersion still gets
// a non-empty buffer. They start non-zero (0xA5 and 0x5A) rather than cleared. result is
// QrSymbolFromText's return value; the reference test treats 0 as too long.
Encoded encodeText(std::string_view text, QrLevel level, int64_t minVersion, int64_t maxVersion, int64_t mask,
                   int64_t boost) {
  const int64_t length = std::max<int64_t>(QrBufferLength(maxVersion), 1);
  Encoded e;
  e.symbol.assign(static_cast<size_t>(length), 0xA5);
  std::vector<uint8_t> temp(static_cast<size_t>(length), 0x5A);
  e.result = QrSymbolFromText(text, temp, e.symbol, level, minVersion, maxVersion, mask, boost, &e.error);
  return e;
}

int64_t capacity(int64_t mode, int64_t version, QrLevel level) {
  // Data bits left after the 4-bit mode indicator and the character-count field. At version 1-M:
  // 16 codewords give 128 bits, minus 4 and minus a 10-bit numeric count, leaving 114.
  const int64_t bits = QrDataCodewordCount(version, level) * 8 - 4 - QrCountFieldWidth(mode, version);
  switch (mode) {
    case QrModeNumeric:
      // Every 10 bits hold 3 digits; a tail of 7 or more bits holds 2 more, and 4 to 6 bits hold
      // 1. For 114 bits that is 33 + 1 = 34 digits.
      return bits / 10 * 3 + (bits % 10 >= 7 ? 2 : bits % 10 >= 4 ? 1 : 0);
    case QrModeAlphanumeric:
      // Every 11 bits hold 2 characters, and a tail of 6 or more bits holds one more.
      return bits / 11 * 2 + (bits % 11 >= 6 ? 1 : 0);
    default:
      return bits / 8;
  }
}

// Reads the first format copy in placement order, skipping the timing module at (8,6). It then
// looks for an exact match among all 32 level and mask words, with no error correction; no match
// leaves {-1, -1}.
FormatInfo readFormat(const std::vector<uint8_t> &symbol) {
  int64_t bits = 0;
  for (int64_t i = 0; i <= 5; ++i) bits |= QrModuleAt(symbol, 8, i) << i;
  bits |= QrModuleAt(symbol, 8, 7) << 6;
  bits |= QrModuleAt(symbol, 8, 8) << 7;
  bits |= QrModuleAt(symbol, 7, 8) << 8;
  for (int64_t i = 9; i < 15; ++i) bits |= QrModuleAt(symbol, 14 - i, 8) << i;
  for (int64_t level = 0; level < 4; ++level) {
    for (int64_t mask = 0; mask < 8; ++mask) {
      if (QrFormatBits(level, mask) == bits) return {level, mask};
    }
  }
  return {};
}

std::string moduleRows(const std::vector<uint8_t> &symbol) {
  std::string rows;
  const int64_t side = QrSideLength(symbol);
  for (int64_t y = 0; y < side; ++y) {
    for (int64_t x = 0; x < side; ++x) rows += QrModuleAt(symbol, x, y) != 0 ? '1' : '0';
    rows += '\n';
  }
  return rows;
}

// The FILE closes through unique_ptr on every return path. If libpng reports an error, it jumps
// back to the setjmp, which frees the write structs and returns false.
bool writePng(const RgbImage &image, int64_t scale, const std::filesystem::path &file) {
  std::unique_ptr<FILE, decltype(&fclose)> out(fopen(file.c_str(), "wb"), &fclose);
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  const int64_t width = image.width() * scale;
  const int64_t height = image.height() * scale;
  std::vector<uint8_t> row(static_cast<size_t>(width));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      // Output pixel (x, y) takes source pixel (x/scale, y/scale); with scale 3, output columns
      // 0..2 all read source column 0. Only the low (blue) byte becomes the grey value, which
      // suits pixels that are pure black or white.
      row[static_cast<size_t>(x)] = static_cast<uint8_t>(image.pixel(x / scale, y / scale) & 0xFF);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace qrtest
