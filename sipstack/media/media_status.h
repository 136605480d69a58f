// Status codes of the media engine: 0 is success, anything else an error with a text.
#pragma once

#include <string>

namespace sipstack::media {

// Values below 1000 are errno codes passed through from the system; the media engine's own
// codes live in their own range so that they never collide with errno or libre's codes.
enum MediaStatus : int {
  kMediaOk = 0,
  kMediaInvalidSlot = 220001,
  kMediaBridgeFull,
  kMediaInvalidLevel,
  kMediaFileNotFound,
  kMediaFileUnreadable,
  kMediaFileFormat,
  kMediaNoSoundServer,
  kMediaInvalidDevice,
  kMediaDeviceOpenFailed,
  kMediaCodecUnsupported,
  kMediaNoTelephoneEvent,
  kMediaInvalidDtmfDigit,
  kMediaNoMedia,
  kMediaRtpSocket,
};

// Human-readable text of a status (errno codes get the system's text). Any thread.
std::string mediaStatusText(int status);

}  // namespace sipstack::media
