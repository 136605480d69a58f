// What the conference bridge mixes: a port that may produce and consume 20 ms frames.
#pragma once

#include <cstdint>

namespace sipstack::media {

// Frames are mono 16-bit at the bridge rate (ConferenceBridge::kSampleRate). The bridge calls
// both functions on its clock thread with its own lock held: they must be quick and must not
// call back into the bridge.
class BridgePort {
 public:
  virtual ~BridgePort() = default;
  // Fills the next frame of what this port produces; false for "nothing" (taken as silence).
  // Called only while at least one sink listens to this port, so an unheard port keeps its place.
  virtual bool readFrame(int16_t *frame) = 0;
  // Takes the frame mixed for this port, every cycle (silence while no source is connected).
  virtual void writeFrame(const int16_t *frame) = 0;
};

}  // namespace sipstack::media
