// Placeholders for the media-only operations; the media engine replaces them.
#include "sipstack/media_ops.h"

namespace sipstack {

Status setNullSoundDevice() { return kErrMediaUnavailable; }
Status setSoundDevice(int, int) { return kErrMediaUnavailable; }
Status refreshAudioDevices() { return kErrMediaUnavailable; }
Status enumSoundDevices(std::vector<SoundDeviceInfo> *devices, size_t) {
  if (devices) devices->clear();
  return kErrMediaUnavailable;
}
Status confConnect(int, int) { return kErrMediaUnavailable; }
Status confDisconnect(int, int) { return kErrMediaUnavailable; }
Status confAdjustRxLevel(int, float) { return kErrMediaUnavailable; }
Status confAdjustTxLevel(int, float) { return kErrMediaUnavailable; }
Status createWavPlayer(const std::string &, int *) { return kErrMediaUnavailable; }
Status destroyWavPlayer(int) { return kErrMediaUnavailable; }

}  // namespace sipstack
