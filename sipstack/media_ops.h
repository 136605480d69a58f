// Media-only stack operations (sound devices, conference bridge, players) until the media engine
// provides them; each answers kErrMediaUnavailable.
#pragma once

#include <string>
#include <vector>

#include "sipstack/status.h"

namespace sipstack {

struct SoundDeviceInfo {
  std::string name;
  unsigned inputCount = 0;
  unsigned outputCount = 0;
  unsigned defaultSampleRate = 0;
};

Status setNullSoundDevice();
Status setSoundDevice(int captureId, int playbackId);
Status refreshAudioDevices();
Status enumSoundDevices(std::vector<SoundDeviceInfo> *devices, size_t maxCount);
Status confConnect(int source, int sink);
Status confDisconnect(int source, int sink);
Status confAdjustRxLevel(int slot, float level);
Status confAdjustTxLevel(int slot, float level);
// A looping WAV player added to the bridge; *slot gets its slot.
Status createWavPlayer(const std::string &path, int *slot);
Status destroyWavPlayer(int slot);

}  // namespace sipstack
