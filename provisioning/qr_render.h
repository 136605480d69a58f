// Draws the QR Code symbol of a text into an RGB picture, one pixel per module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "provisioning/qr_module_buffer.h"
#include "provisioning/rgb_image.h"

namespace provisioning {

// Largest border accepted by RenderQrImage, in modules.
inline constexpr int64_t QrMaxBorder = 1000;

// Encodes `text` (QrSymbolFromText with level in [0, 3], boost, 1 <= minVersion <= maxVersion
// <= 40, mask in [-1, 7]) and returns a square picture (side + 2 * border) pixels wide, border in
// [0, QrMaxBorder]: module (x, y) at pixel (x + border, y + border), dark modules black
// (0x000000), light modules and the border white (0xFFFFFF). Returns nullopt, with `*error` (when
// given) saying why, when an argument is out of range, the text does not fit maxVersion at the
// level (QrError::DataTooLong: allow higher versions, a lower level or shorter text) or memory
// is short. Never throws for bad arguments. Any thread; the caller owns the picture.
std::optional<RgbImage> RenderQrImage(std::string_view text, QrLevel level, int64_t boost, int64_t minVersion,
                                      int64_t maxVersion, int64_t mask, int64_t border,
                                      QrError *error = nullptr);

}  // namespace provisioning
