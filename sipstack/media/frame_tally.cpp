// Frame tally: the frames due by the time, less those called for and those given up.
#include "sipstack/media/frame_tally.h"

#include <algorithm>

namespace sipstack::media {

unsigned FrameTally::advance(std::chrono::steady_clock::time_point now) {
  constexpr auto kFrameTime = std::chrono::milliseconds(ConferenceBridge::kFrameMs);
  if (!m_started) {
    m_started = true;
    m_start = m_last = now;
    m_counted = 0;
  }
  // The frame due now, counted from the first call's (which came up to a few ms late, as any).
  const int64_t behind = int64_t((now - m_start) / kFrameTime) - m_counted++;
  const auto gap = now - m_last;
  m_last = now;
  if (behind < 1 || gap < kFrameTime * 3 / 4 || gap > kFrameTime * 5 / 4) return 0;
  m_counted += behind;
  return unsigned(std::min<int64_t>(behind, 1000));
}

}  // namespace sipstack::media
