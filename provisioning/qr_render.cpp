// One pixel per module: the QR Code symbol of a text as an RGB picture.
#include "provisioning/qr_render.h"

#include <new>
#include <vector>

#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_symbol_layout.h"

namespace provisioning {
namespace {

std::optional<RgbImage> failed(QrError *error, QrError why) {
  if (error != nullptr) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<RgbImage> RenderQrImage(std::string_view text, QrLevel level, int64_t boost, int64_t minVersion,
                                      int64_t maxVersion, int64_t mask, int64_t border, QrError *error) {
  // Border is checked first, so a bad border is reported even when the versions are also wrong.
  if (border < 0 || border > QrMaxBorder) return failed(error, QrError::InvalidBorder);
  // QrBufferLength returns 0 for a maxVersion outside 1..40, so one test covers that together with
  // the minVersion bounds.
  const int64_t length = QrBufferLength(maxVersion);
  if (length == 0 || minVersion < QrMinVersion || minVersion > maxVersion) {
    return failed(error, QrError::InvalidVersionRange);
  }
  // Both buffers are sized for maxVersion, the largest symbol the encoder may pick.
  std::vector<uint8_t> symbol, temp;
  try {
    symbol.resize(static_cast<size_t>(length));
    temp.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc &) {
    return failed(error, QrError::ImageUnavailable);
  }

  QrError why = QrError::None;
  // On a zero return, the reason the encoder wrote into why is passed on unchanged.
  if (QrSymbolFromText(text, temp, symbol, level, minVersion, maxVersion, mask, boost, &why) == 0) {
    return failed(error, why);
  }
  const int64_t size = QrSideLength(symbol);
  if (size == 0) return failed(error, QrError::DataTooLong);

  // The canvas starts white, so only dark modules are painted, each shifted by the border.
  std::optional<RgbImage> image = RgbImage::create(size + 2 * border, size + 2 * border, 0xFFFFFF);
  if (!image) return failed(error, QrError::ImageUnavailable);
  for (int64_t y = 0; y < size; ++y) {
    for (int64_t x = 0; x < size; ++x) {
      if (QrModuleSafe(symbol, x, y) == 1) image->setPixel(x + border, y + border, 0x000000);
    }
  }
  // Cleared on success so that a reused error variable never keeps an earlier failure.
  if (error != nullptr) *error = QrError::None;
  return image;
}

}  // namespace provisioning
