// How long a received stream must wait for its packets: the target delay, a time, measured from
// when packets arrive against their RTP timestamps.
#pragma once

#include <cstdint>
#include <deque>

namespace sipstack::media {

// Each delivery (packets that come together) is measured by RFC 3550's relative transit time: its
// arrival less its oldest packet's timestamp (both in microseconds), against the floor, the least
// transit lately seen. The floor rises slowly by itself (kFloorRiseRate) so that a sender clock
// slower than ours, or a longer route, is followed; a lower transit (a sender clock faster than
// ours) moves it down at once. How far each delivery came above the floor is kept for kWindowUs
// of arrival time, which runs on through pauses; the target is the kQuantile of those delays plus
// kMarginUs, never below the minimum: it grows as soon as packets come later than it allows, and
// shrinks kWindowUs after they stopped, whatever the sender's pattern. A stall's burst is one
// delivery, one delay among hundreds. Not thread-safe; the owner locks.
class ArrivalDelay {
 public:
  static constexpr int64_t kWindowUs = 8'000'000;
  static constexpr double kQuantile = 0.99;
  // Packets that come less than this after the one before are one delivery (read together, a
  // backlog handed over at once).
  static constexpr int64_t kBunchUs = 5'000;
  static constexpr int64_t kMarginUs = 4'000;
  static constexpr double kFloorRiseRate = 0.007;  // 7 ms a second: a sender 0.5 % slow is followed

  ArrivalDelay(int64_t minTargetUs, int64_t maxTargetUs) : m_min(minTargetUs), m_max(maxTargetUs) {}

  // A packet with RTP time `mediaUs` (its timestamp, unwrapped, in microseconds) read at
  // `arrivalUs`. Packets bunched together are one delivery, measured by the latest of them.
  void arrived(int64_t arrivalUs, int64_t mediaUs);
  // The least transit (arrival less media time) at `nowUs`: a packet with media time m arrives at
  // m + floorUs() at the earliest.
  int64_t floorUs(int64_t nowUs) const;
  int64_t targetUs() const { return m_target; }
  // Whether a packet was measured yet (else there is no floor).
  bool measured() const { return m_haveFloor; }
  // Forgets everything (another source): the minimum target, no floor.
  void reset();

 private:
  void recompute();

  struct Sample {
    int64_t atUs, delayUs;
  };
  int64_t m_min, m_max, m_target = m_min;
  bool m_haveFloor = false;
  int64_t m_floor = 0, m_floorAt = 0;  // the floor, as it was at m_floorAt
  int64_t m_lastArrival = 0;
  std::deque<Sample> m_samples;  // by arrival; the last one the delivery going on
};

}  // namespace sipstack::media
