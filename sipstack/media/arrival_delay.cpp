// Target delay from arrival times: a rising floor of transit times, and a quantile of the
// deliveries' delays above it over a window of time.
#include "sipstack/media/arrival_delay.h"

#include <algorithm>
#include <vector>

namespace sipstack::media {

int64_t ArrivalDelay::floorUs(int64_t nowUs) const {
  if (!m_haveFloor) return 0;
  return m_floor + int64_t(double(std::max<int64_t>(0, nowUs - m_floorAt)) * kFloorRiseRate);
}

void ArrivalDelay::arrived(int64_t arrivalUs, int64_t mediaUs) {
  const int64_t transit = arrivalUs - mediaUs;
  if (!m_haveFloor || transit < floorUs(arrivalUs)) {
    m_haveFloor = true;
    m_floor = transit;
    m_floorAt = arrivalUs;
  }
  const int64_t delay = transit - floorUs(arrivalUs);
  const bool bunched = !m_samples.empty() && arrivalUs - m_lastArrival < kBunchUs;
  m_lastArrival = arrivalUs;
  if (bunched) {
    if (delay <= m_samples.back().delayUs) return;
    m_samples.back().delayUs = delay;
  } else {
    m_samples.push_back({arrivalUs, delay});
  }
  while (!m_samples.empty() && m_samples.front().atUs < arrivalUs - kWindowUs) m_samples.pop_front();
  recompute();
}

void ArrivalDelay::recompute() {
  std::vector<int64_t> d;
  d.reserve(m_samples.size());
  for (const Sample &s : m_samples) d.push_back(s.delayUs);
  int64_t q = 0;
  if (!d.empty()) {
    const size_t at = std::min(d.size() - 1, size_t(double(d.size()) * kQuantile));
    std::nth_element(d.begin(), d.begin() + long(at), d.end());
    q = d[at];
  }
  m_target = std::clamp(q + kMarginUs, m_min, m_max);
}

void ArrivalDelay::reset() {
  m_haveFloor = false;
  m_samples.clear();
  m_target = m_min;
}

}  // namespace sipstack::media
