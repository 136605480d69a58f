// What the conference bridge mixes: a port that may produce and consume 20 ms frames.
#pragma once

#include <chrono>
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
  // Whether the port takes its frames even while nothing at all is connected (a call's stream
  // sends on the bridge's clock). A port that only plays (a tone) does not: with nothing
  // connected and only such ports, the bridge's clock rests.
  virtual bool needsIdleCycles() const { return true; }
  // For the port in slot 0 (the sound device), while someone listens to it: waits until a whole
  // frame of its own is ready or `until` passes, and tells whether one is ready. A device that
  // records paces the bridge this way, so each frame goes out as soon as it is recorded. The
  // clock thread calls it without the bridge's lock. Other ports have no clock of their own.
  virtual bool waitFrameReady(std::chrono::steady_clock::time_point until) {
    (void)until;
    return false;
  }
  // For the port in slot 0: its frames are read the moment they are recorded, so no cycle waits
  // for one (the frames of its listeners go out when it comes). Else a cycle waits up to half a
  // frame, and only a device later than that holds up its listeners alone.
  virtual bool readsOnArrival() const { return false; }
};

}  // namespace sipstack::media
