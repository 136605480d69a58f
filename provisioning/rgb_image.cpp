// In-memory 24-bit RGB picture.
#include "provisioning/rgb_image.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace provisioning {

// The size cannot overflow: at most 16384 × 16384 × 3 = 805,306,368 bytes. A std::bad_alloc from
// the vector becomes nullopt, and every pixel is then painted `colour` through fillRect over the
// whole image.
std::optional<RgbImage> RgbImage::create(int64_t width, int64_t height, uint32_t colour) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  try {
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 3));
    RgbImage image(width, height, std::move(pixels));
    image.fillRect(0, 0, width, height, colour);
    return image;
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

// Pixels are stored row by row with three bytes each. For example, in a 10-pixel-wide image, (2,
// 1) sits at (1 × 10 + 2) × 3 = 36. The range check comes first, so no index is computed for a
// pixel outside the image.
size_t RgbImage::offset(int64_t x, int64_t y) const {
  if (x < 0 || x >= m_width || y < 0 || y >= m_height) throw std::out_of_range("pixel outside the image");
  return static_cast<size_t>((y * m_width + x) * 3);
}

uint32_t RgbImage::pixel(int64_t x, int64_t y) const {
  const size_t o = offset(x, y);
  // Red is packed into bits 16–23, green into 8–15 and blue into 0–7, the inverse of setPixel.
  return uint32_t{m_pixels.at(o)} << 16 | uint32_t{m_pixels.at(o + 1)} << 8 | m_pixels.at(o + 2);
}

void RgbImage::setPixel(int64_t x, int64_t y, uint32_t colour) {
  const size_t o = offset(x, y);
  m_pixels.at(o) = static_cast<uint8_t>(colour >> 16);
  m_pixels.at(o + 1) = static_cast<uint8_t>(colour >> 8);
  m_pixels.at(o + 2) = static_cast<uint8_t>(colour);
}

void RgbImage::fillRect(int64_t x, int64_t y, int64_t width, int64_t height, uint32_t colour) {
  if (width <= 0 || height <= 0) return;
  // Clip in 64 bits; the inputs may be anything.
  const int64_t left = std::clamp<int64_t>(x, 0, m_width);
  const int64_t top = std::clamp<int64_t>(y, 0, m_height);
  // Testing x > m_width - width avoids forming x + width when x is huge. With m_width 10: x 8,
  // width 5 gives right 10; x -3, width 5 gives right 2 and left 0.
  const int64_t right = x > m_width - width ? m_width : std::max<int64_t>(x + width, 0);
  const int64_t bottom = y > m_height - height ? m_height : std::max<int64_t>(y + height, 0);
  // A rectangle wholly left of or above the image ends up with right 0 == left, so nothing is
  // drawn.
  if (left >= right || top >= bottom) return;
  const uint8_t rgb[3] = {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                          static_cast<uint8_t>(colour)};
  for (int64_t py = top; py < bottom; ++py) {
    // The clipped span lies inside row py; offset() checks its ends once.
    const size_t first = offset(left, py);
    // Adding 3 makes `end` one past the last byte of pixel right - 1.
    const size_t end = offset(right - 1, py) + 3;
    for (size_t o = first; o < end; o += 3)
      std::copy(rgb, rgb + 3, m_pixels.begin() + static_cast<std::ptrdiff_t>(o));
  }
}

}  // namespace provisioning
