// Helpers shared by the QR encoder tests: one-call encoding, reading a symbol back, picture files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/qr_module_buffer.h"
#include "provisioning/rgb_image.h"

namespace qrtest {

struct Encoded {
  int64_t result = 0;
  provisioning::QrError error = provisioning::QrError::None;
  std::vector<uint8_t> symbol;  // QrBufferLength(maxVersion) bytes
  int64_t side() const { return symbol.empty() ? 0 : symbol[0]; }
  int64_t version() const { return side() == 0 ? 0 : (side() - 17) / 4; }
};

// QrSymbolFromText with buffers of QrBufferLength(maxVersion) bytes.
Encoded encodeText(std::string_view text, provisioning::QrLevel level, int64_t minVersion = 1,
                   int64_t maxVersion = 40, int64_t mask = provisioning::QrMaskAuto, int64_t boost = 0);

// The most characters (digits, alphanumeric characters or bytes) of `mode` that `version` holds
// at `level` in one segment.
int64_t capacity(int64_t mode, int64_t version, provisioning::QrLevel level);

// The level and mask whose format bits the symbol's first copy carries; {-1, -1} when none match.
struct FormatInfo {
  int64_t level = -1;
  int64_t mask = -1;
};
FormatInfo readFormat(const std::vector<uint8_t> &symbol);

// Rows of '1' (dark) and '0' (light), one line per row, for comparisons with other encoders.
std::string moduleRows(const std::vector<uint8_t> &symbol);

// Writes `image` enlarged `scale` times as an 8-bit grey PNG; false on any error.
bool writePng(const provisioning::RgbImage &image, int64_t scale, const std::filesystem::path &file);

}  // namespace qrtest
