// How deep a buffer plays (jitter buffer, playback cushion): deeper at once on trouble, shallower
// only after a long quiet spell that showed the depth was not needed, and more reluctantly each
// time giving back was followed by trouble.
#pragma once

#include <cstdint>

namespace sipstack::media {

// Depth in steps of the owner's choosing (packets, frames of cushion). Not thread-safe; the
// owner locks.
class AdaptiveDepth {
 public:
  // Depth starts at `minDepth` and stays in [minDepth, max(minDepth, maxDepth)]. A step is given
  // back after `quietTicks` (>= 1) ticks in a row that each showed a step to spare; when
  // trouble comes within `quietTicks` of a give-back, the step comes back and the quiet spell
  // needed from then on doubles (up to kMaxBackoff times `quietTicks`).
  AdaptiveDepth(unsigned minDepth, unsigned maxDepth, uint64_t quietTicks);

  unsigned depth() const { return m_depth; }
  // Trouble (ran dry, a packet came too late): one step deeper, at least `atLeast`.
  void deepen(unsigned atLeast = 0);
  // One tick of the owner's clock (a frame). `spare`: this tick, the buffer had at least a step
  // more than it needed. True when a step was given back this tick.
  bool tick(bool spare);
  // Forgets what was learned (a new stream): the minimum depth and the first quiet spell.
  void reset();
  // Ticks of quiet spell needed now.
  uint64_t quietTicks() const { return m_quietNeeded; }

  static constexpr unsigned kMaxBackoff = 16;

 private:
  unsigned m_min, m_max, m_depth;
  uint64_t m_quietBase, m_quietNeeded;
  uint64_t m_quiet = 0;           // ticks in a row with a step to spare
  uint64_t m_sinceGiveBack = 0;   // ticks since the last give-back (0: none on probation)
};

}  // namespace sipstack::media
