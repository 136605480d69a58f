// Random texts, levels, version ranges, masks and borders for the QR encoder: never a crash, an
// out-of-bounds access or a thrown invariant; every symbol it makes is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_render.h"
#include "provisioning/qr_symbol_layout.h"

using namespace provisioning;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  // Arguments from the first six bytes, deliberately including values out of range.
  const QrLevel level = static_cast<int8_t>(data[0]) % 6;
  const int64_t minVersion = static_cast<int8_t>(data[1]) % 45;
  const int64_t maxVersion = static_cast<int8_t>(data[2]) % 45;
  const int64_t mask = static_cast<int8_t>(data[3]) % 10;
  const int64_t boost = data[4] & 1;
  const int64_t border = static_cast<int8_t>(data[5]) % 8;
  const std::string_view text(reinterpret_cast<const char *>(data + 6), size - 6);

  QrError error = QrError::None;
  const std::optional<RgbImage> image =
      RenderQrImage(text, level, boost, minVersion, maxVersion, mask, border, &error);
  const bool argumentsValid = level >= 0 && level <= 3 && minVersion >= 1 && minVersion <= maxVersion &&
                              maxVersion <= 40 && mask >= -1 && mask <= 7 && border >= 0;
  if (!argumentsValid) {
    check(!image && error != QrError::None && error != QrError::DataTooLong);
    return 0;
  }
  check(image.has_value() == (error == QrError::None));
  check(image || error == QrError::DataTooLong);

  // The same through caller buffers that are exactly as long as required, plus guard bytes.
  const int64_t length = QrBufferLength(maxVersion);
  std::vector<uint8_t> temp(static_cast<size_t>(length) + 16, 0xCC),
      symbol(static_cast<size_t>(length) + 16, 0xCC);
  const int64_t ok = QrSymbolFromText(text, std::span<uint8_t>(temp).first(static_cast<size_t>(length)),
                                      std::span<uint8_t>(symbol).first(static_cast<size_t>(length)), level,
                                      minVersion, maxVersion, mask, boost);
  check((ok == 1) == image.has_value());
  for (size_t i = static_cast<size_t>(length); i < symbol.size(); ++i)
    check(symbol[i] == 0xCC && temp[i] == 0xCC);
  if (ok == 1) {
    const int64_t side = QrSideLength(symbol);
    check(side >= 4 * minVersion + 17 && side <= 4 * maxVersion + 17);
    check(image->width() == side + 2 * border);
    for (int64_t y = 0; y < side; ++y) {
      for (int64_t x = 0; x < side; ++x) {
        check((image->pixel(x + border, y + border) == 0) == (QrModuleAt(symbol, x, y) == 1));
      }
    }
  } else {
    check(symbol[0] == 0);
  }
  return 0;
}
