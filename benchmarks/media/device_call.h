// The media engine on two sound devices chosen by their server names, its recording sent to a
// call (a port on the bridge) and a tone port played on the device: what the device benchmarks
// run, one build per process.
#pragma once

#include "sipstack/media/media_engine.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace benchsupport {

// KALMI_BENCH_SECONDS when it is a positive number, else `fallback`.
inline int benchSeconds(int fallback) {
  const char *s = getenv("KALMI_BENCH_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

// Index of the device named `serverName` in the engine's list; -100 (no device) when absent.
inline int deviceId(const sipstack::media::MediaEngine &engine, const std::string &serverName) {
  const auto devices = engine.soundDevices();
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].serverName == serverName) return int(i);
  return -100;
}

// Opens `capture` and `playback` and connects the recording to `call` and `tone` to the speaker.
// False (with nothing connected) when the devices cannot be opened.
inline bool startDeviceCall(sipstack::media::MediaEngine &engine, const std::string &capture, const std::string &playback,
                            std::shared_ptr<sipstack::media::BridgePort> call,
                            std::shared_ptr<sipstack::media::BridgePort> tone) {
  if (engine.refreshSoundDevices() != 0 ||
      engine.setSoundDevice(deviceId(engine, capture), deviceId(engine, playback)) != 0)
    return false;
  int callSlot = -1, toneSlot = -1;
  if (engine.bridge().addPort(std::move(call), callSlot) != 0 || engine.bridge().addPort(std::move(tone), toneSlot) != 0)
    return false;
  return engine.bridge().connect(0, callSlot) == 0 && engine.bridge().connect(toneSlot, 0) == 0;
}

}  // namespace benchsupport
