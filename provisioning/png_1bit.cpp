// PNG files of bit depth 1 written with libpng into memory.
#include "provisioning/png_1bit.h"

#include <png.h>

#include <vector>

namespace provisioning {

// Weighted channel brightness above 160 counts as white: pure green 0x00FF00 gives about 182, so
// white; pure red gives about 54, so black.
bool IsWhiteInPng(uint32_t colour) {
  const double r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 160.0;
}

namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::string *>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char *>(data), length);
}

void flushNothing(png_structp) {}

}  // namespace

std::optional<std::string> EncodePng1Bit(const RgbImage &image) {
  const auto width = static_cast<png_uint_32>(image.width());
  const auto height = static_cast<png_uint_32>(image.height());
  // Each row packs 8 pixels per byte, most significant bit first: a width of 10 gives 2 bytes, and
  // x = 9 sets bit 0x40 of byte 1. Zeroed bits stay black.
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>((width + 7) / 8, 0));
  for (png_uint_32 y = 0; y < height; ++y)
    for (png_uint_32 x = 0; x < width; ++x)
      if (IsWhiteInPng(image.pixel(x, y))) rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
  std::vector<png_bytep> rowPointers;
  for (auto &row : rows) rowPointers.push_back(row.data());

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng jumps back here on any error during writing; the structs are freed and no PNG is
  // returned.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  // Output is appended to the string instead of a file; flushing has nothing to do.
  png_set_write_fn(png, &out, appendToString, flushNothing);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette index 0 is black and index 1 is white, matching the bits set above for white pixels.
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  png_write_image(png, rowPointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace provisioning
