// Adaptive buffer depth with hysteresis: grow on trouble, give back after a quiet spell that
// lengthens each time a give-back proved wrong.
#include "sipstack/media/adaptive_depth.h"

#include <algorithm>

namespace sipstack::media {

AdaptiveDepth::AdaptiveDepth(unsigned minDepth, unsigned maxDepth, uint64_t quietTicks)
    : m_min(minDepth), m_max(std::max(minDepth, maxDepth)), m_depth(minDepth),
      m_quietBase(std::max<uint64_t>(quietTicks, 1)), m_quietNeeded(m_quietBase) {}

void AdaptiveDepth::reset() {
  m_depth = m_min;
  m_quietNeeded = m_quietBase;
  m_quiet = 0;
  m_sinceGiveBack = 0;
}

void AdaptiveDepth::deepen(unsigned atLeast) {
  // Trouble soon after a give-back: that step was needed after all, and the next give-back
  // waits for a longer spell, so a buffer on the edge does not step up and down for good.
  if (m_sinceGiveBack > 0) {
    m_quietNeeded = std::min(m_quietNeeded * 2, m_quietBase * kMaxBackoff);
    m_sinceGiveBack = 0;
  }
  m_depth = std::min(m_max, std::max(m_depth + 1, atLeast));
  m_quiet = 0;
}

bool AdaptiveDepth::tick(bool spare) {
  if (m_sinceGiveBack > 0 && ++m_sinceGiveBack > m_quietNeeded) m_sinceGiveBack = 0;  // it held
  m_quiet = spare ? m_quiet + 1 : 0;
  if (m_depth <= m_min || m_quiet < m_quietNeeded) return false;
  --m_depth;
  m_quiet = 0;
  m_sinceGiveBack = 1;
  return true;
}

}  // namespace sipstack::media
