// Buffer size, error texts and the invariant failure of the QR encoder.
#include "provisioning/qr_module_buffer.h"

#include <stdexcept>
#include <string>

namespace provisioning {

const char *QrErrorText(QrError error) {
  switch (error) {
    case QrError::None:
      return "no error";
    case QrError::DataTooLong:
      return "data too long for the allowed versions at this level";
    case QrError::InvalidLevel:
      return "error-correction level outside 0..3";
    case QrError::InvalidVersionRange:
      return "version range outside 1 <= min <= max <= 40";
    case QrError::InvalidMask:
      return "mask outside -1..7";
    case QrError::InvalidBorder:
      return "border outside the allowed range";
    case QrError::InvalidSegment:
      return "inconsistent data segment";
    case QrError::BufferTooSmall:
      return "work buffer shorter than the largest version needs";
    case QrError::ImageUnavailable:
      return "image could not be created";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer, so
  // the result is never null.
  return "unknown error";
}

int64_t QrBufferLength(int64_t version) {
  // The 0 result doubles as the range check that RenderQrImage relies on for maxVersion.
  if (version < QrMinVersion || version > QrMaxVersion) return 0;
  // Version 1: side 21 gives 441 modules, so (441 + 7) / 8 = 56 bytes plus the side byte = 57.
  const int64_t side = 4 * version + 17;
  return (side * side + 7) / 8 + 1;
}

void QrInvariantBroken(const char *what) {
  throw std::logic_error(std::string("QR encoder invariant broken: ") + what);
}

}  // namespace provisioning
