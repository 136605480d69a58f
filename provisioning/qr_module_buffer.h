// QR Code symbol storage shared by every encoder step: buffer size, levels, masks, errors.
#pragma once

#include <cstdint>
#include <span>

namespace provisioning {

// One symbol as bytes: byte 0 the side length (21..177, 0 = no symbol), then the modules row by
// row from the top, module (x, y) at bit i % 8 (least significant first) of byte 1 + i / 8 with
// i = y * side + x; 1 is dark. The caller owns the storage.
using QrModuleBuffer = std::span<uint8_t>;
// Read-only view of the same layout.
using QrModuleView = std::span<const uint8_t>;

// Error-correction level: 0 = L, 1 = M, 2 = Q, 3 = H.
using QrLevel = int64_t;
inline constexpr QrLevel QrLevelL = 0;
inline constexpr QrLevel QrLevelM = 1;
inline constexpr QrLevel QrLevelQ = 2;
inline constexpr QrLevel QrLevelH = 3;

inline constexpr int64_t QrMinVersion = 1;
inline constexpr int64_t QrMaxVersion = 40;
// Mask argument asking the encoder to choose the mask with the lowest penalty.
inline constexpr int64_t QrMaskAuto = -1;
// White border, in modules, that the card draws around the symbol.
inline constexpr int64_t QrQuietBorder = 2;

// Why an encoder entry point produced no symbol.
enum class QrError {
  None,
  // The data does not fit the largest allowed version at the requested level. To recover,
  // allow a higher maxVersion (up to 40), ask for a lower level (L holds the most), or send
  // less data: in byte mode every UTF-8 byte counts, digits-only and upper-case alphanumeric
  // text pack denser. Level H at version 40 holds 1273 bytes.
  DataTooLong,
  InvalidLevel,         // level outside [0, 3]
  InvalidVersionRange,  // not 1 <= minVersion <= maxVersion <= 40
  InvalidMask,          // mask outside [-1, 7]
  InvalidBorder,        // border outside [0, QrMaxBorder]
  InvalidSegment,       // a segment whose mode, count or bits disagree
  BufferTooSmall,       // a work buffer shorter than QrBufferLength(maxVersion)
  ImageUnavailable,     // the picture could not be allocated
};

// A short English description of `error`, for logs and messages; never null.
const char *QrErrorText(QrError error);

// ((4v + 17)^2 + 7) / 8 + 1 bytes: the buffer length for symbols up to `version` in [1, 40]
// (57 for 1, 3918 for 40); 0 for any other version.
int64_t QrBufferLength(int64_t version);

// Throws std::logic_error naming `what`: an internal invariant of the encoder is broken. Checked in
// release builds too; reaching it is a bug in this module, never a consequence of input.
[[noreturn]] void QrInvariantBroken(const char *what);

inline void QrRequire(bool condition, const char *what) {
  if (!condition) QrInvariantBroken(what);
}

// Byte `index` of `buffer`, bounds-checked (QrInvariantBroken outside [0, size)).
inline uint8_t &QrByteAt(std::span<uint8_t> buffer, int64_t index) {
  QrRequire(index >= 0 && static_cast<uint64_t>(index) < buffer.size(), "buffer index in range");
  return buffer[static_cast<size_t>(index)];
}
inline uint8_t QrByteAt(std::span<const uint8_t> buffer, int64_t index) {
  QrRequire(index >= 0 && static_cast<uint64_t>(index) < buffer.size(), "buffer index in range");
  return buffer[static_cast<size_t>(index)];
}

}  // namespace provisioning
