// The bridge's frames counted by the time a device port is called, for a device's pace.
#pragma once

#include "sipstack/media/conference_bridge.h"

#include <chrono>
#include <cstdint>

namespace sipstack::media {

// Counts the bridge's frames by the time the port is called each way. The bridge runs the
// cycles it owes after a stall back to back, but gives up on those of a long one; a fit that
// counted calls would take the device's samples of those frames for a device running fast.
// Not thread-safe; the owner locks.
class FrameTally {
 public:
  // Longer than the bridge's clock runs late before it gives up catching up: a queue not called
  // for that long was left (nobody listened, or a long stall), and its count starts afresh.
  static constexpr auto kStaleAfter = std::chrono::milliseconds(8 * ConferenceBridge::kFrameMs);

  // A call at `now`: how many frames went by for good without one (0 to 1000). Cycles the
  // bridge still owes come late and then back to back; a call a frame after the last one that
  // is still behind its time comes from a bridge that went on without them.
  unsigned advance(std::chrono::steady_clock::time_point now);
  // The next call starts the count afresh.
  void reset() { m_started = false; }

 private:
  std::chrono::steady_clock::time_point m_start, m_last;
  int64_t m_counted = 0;  // calls so far, and frames given up
  bool m_started = false;
};

}  // namespace sipstack::media
