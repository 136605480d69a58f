// Texts of the media engine's status codes.
#include "sipstack/media/media_status.h"

#include <cstring>

namespace sipstack::media {

std::string mediaStatusText(int status) {
  switch (status) {
    case kMediaOk: return "Success";
    case kMediaInvalidSlot: return "Invalid conference bridge slot";
    case kMediaBridgeFull: return "Conference bridge has no free slot";
    case kMediaInvalidLevel: return "Invalid signal level";
    case kMediaFileNotFound: return "Sound file not found";
    case kMediaFileUnreadable: return "Sound file cannot be read";
    case kMediaFileFormat: return "Unsupported sound file format";
    case kMediaNoSoundServer: return "Sound server not available";
    case kMediaInvalidDevice: return "Invalid sound device";
    case kMediaDeviceOpenFailed: return "Sound device cannot be opened";
    case kMediaCodecUnsupported: return "Unsupported codec";
    case kMediaNoTelephoneEvent: return "Peer does not accept telephone events";
    case kMediaInvalidDtmfDigit: return "Invalid DTMF digit";
    case kMediaNoMedia: return "Call has no media";
    case kMediaRtpSocket: return "Cannot open RTP socket";
    default: break;
  }
  if (status > 0 && status < 1000) {
    char buf[128];
    // GNU strerror_r may return a static text instead of filling buf.
    const char *text = strerror_r(status, buf, sizeof buf);
    return text ? text : "Unknown error";
  }
  return "Unknown media error " + std::to_string(status);
}

}  // namespace sipstack::media
