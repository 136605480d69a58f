// PNG files of bit depth 1 (two-entry palette: 0 black, 1 white) from an RGB picture.
#pragma once

#include <optional>
#include <string>

#include "provisioning/rgb_image.h"

namespace provisioning {

// True when a pixel of colour 0xRRGGBB is written white: 0.2126 R + 0.7152 G + 0.0722 B > 160.
bool IsWhiteInPng(uint32_t colour);

// The PNG file bytes of `image`: colour type palette, bit depth 1, no interlacing. nullopt
// when libpng fails. Any thread.
std::optional<std::string> EncodePng1Bit(const RgbImage &image);

}  // namespace provisioning
