// Media-only stack operations: sound devices, the conference bridge and its players. Each one
// runs on the caller's thread against the running instance's media engine; without a running
// instance (before start(), after destroy()) it answers kErrStackNotRunning.
#pragma once

#include <string>
#include <vector>

#include "sipstack/status.h"

namespace sipstack {

// Ids of setSoundDevice() that select the sound server's default devices.
inline constexpr int kDefaultCaptureDevice = -1;
inline constexpr int kDefaultPlaybackDevice = -2;

struct SoundDeviceInfo {
  std::string name;             // the name shown to users
  unsigned inputCount = 0;      // capture channels (0: no capture device)
  unsigned outputCount = 0;     // playback channels (0: no playback device)
  unsigned defaultSampleRate = 0;
};

// Closes the sound devices; the bridge goes on mixing calls and players on its own clock.
Status setNullSoundDevice();
// Opens capture device `captureId` (-1 default, else an id with input channels) and playback
// device `playbackId` (-2 default, else an id with output channels) now, as slot 0. On failure
// the devices in use stay: media errors "Invalid sound device", "Sound server not available",
// "Sound device cannot be opened". May take a few seconds when the sound server hangs.
Status setSoundDevice(int captureId, int playbackId);
// Re-reads the device list from the sound server (also during calls).
Status refreshAudioDevices();
// The device list as last read (ids are the indices), at most maxCount entries. The first call
// reads the list when it was never read; without a sound server the list is empty (success).
Status enumSoundDevices(std::vector<SoundDeviceInfo> *devices, size_t maxCount);
// One-way bridge connection: source's audio is mixed into what sink hears. Connecting twice or
// disconnecting what is not connected succeeds; a slot without a port is an error.
Status confConnect(int source, int sink);
Status confDisconnect(int source, int sink);
// Level factors of a slot (>= 0; 1.0 unchanged, 0 silent): rx scales what the slot's port
// produces, tx what is mixed for it.
Status confAdjustRxLevel(int slot, float level);
Status confAdjustTxLevel(int slot, float level);
// A looping WAV player added to the bridge, connected to nothing; *slot gets its slot. A
// missing or unreadable file is an error status and *slot is left alone.
Status createWavPlayer(const std::string &path, int *slot);
// Removes a player made by createWavPlayer; any other slot is an error.
Status destroyWavPlayer(int slot);

}  // namespace sipstack
