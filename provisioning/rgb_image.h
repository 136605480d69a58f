// A 24-bit RGB picture in memory, the drawing surface of the QR code and its card.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace provisioning {

// Pixels row by row from the top, three bytes each (red, green, blue), no padding between rows.
// Colours are given as 0xRRGGBB. A plain value: copyable, comparable, owned by its holder.
class RgbImage {
 public:
  // Largest width and height accepted by create().
  static constexpr int64_t kMaxSide = 16384;

  // A width x height image, every pixel `colour`; width and height in [1, kMaxSide], else
  // nullopt. Also nullopt when the memory cannot be had.
  static std::optional<RgbImage> create(int64_t width, int64_t height, uint32_t colour = 0x000000);

  int64_t width() const { return m_width; }
  int64_t height() const { return m_height; }

  // Colour of pixel (x, y), x in [0, width), y in [0, height); std::out_of_range otherwise.
  uint32_t pixel(int64_t x, int64_t y) const;
  // Sets pixel (x, y) to `colour` (the top byte is ignored); std::out_of_range outside the image.
  void setPixel(int64_t x, int64_t y, uint32_t colour);
  // Fills the rectangle from (x, y) of width x height pixels, clipped to the image; nothing when
  // it lies outside or is empty.
  void fillRect(int64_t x, int64_t y, int64_t width, int64_t height, uint32_t colour);

  // The pixel bytes, width * height * 3 of them.
  std::span<const uint8_t> bytes() const { return m_pixels; }
  // Bytes per row: width * 3.
  int64_t stride() const { return m_width * 3; }

  bool operator==(const RgbImage &other) const = default;

 private:
  RgbImage(int64_t width, int64_t height, std::vector<uint8_t> pixels)
      : m_width(width), m_height(height), m_pixels(std::move(pixels)) {}
  size_t offset(int64_t x, int64_t y) const;

  int64_t m_width = 0;
  int64_t m_height = 0;
  std::vector<uint8_t> m_pixels;
};

}  // namespace provisioning
