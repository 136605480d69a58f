// Listing the sound server's capture and playback devices.
#pragma once

#include "platform/audio/pulse_context.h"

#include <string>
#include <vector>

namespace platform::audio {

// One device as the user chooses it. A PulseAudio source (monitors included) is a capture
// device, a sink a playback device; each is listed once.
struct SoundDeviceInfo {
  std::string name;             // the server's description, as shown to users
  std::string serverName;       // the server's name of the source or sink (what streams open)
  unsigned inputChannels = 0;   // > 0 for capture devices
  unsigned outputChannels = 0;  // > 0 for playback devices
  unsigned defaultRate = 0;     // Hz
};

struct SoundDeviceListing {
  std::vector<SoundDeviceInfo> devices;  // sources, then sinks, each in the server's index order
  std::string defaultSource;             // server names of the current defaults
  std::string defaultSink;
};

// Reads the current device set from a connected context. 0, or ECONNREFUSED when the
// connection is down, ETIMEDOUT when the server does not answer within `timeoutMs`.
// `out` is untouched on failure. Any thread except the context's own callbacks.
int listSoundDevices(PulseContext &ctx, SoundDeviceListing &out, int timeoutMs = 3000);

}  // namespace platform::audio
