// Resampler on speexdsp's windowed-sinc converter.
#include "sipstack/media/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

namespace sipstack::media {

Resampler::Resampler(uint32_t inRate, uint32_t outRate, int quality, bool adjustable)
    : m_inRate(inRate), m_outRate(outRate) {
  if (inRate == outRate && !adjustable) return;
  int err = 0;
  // Out of memory: process() copies instead. The filter's leading zeros are not skipped: that
  // would make the first output short of a whole frame by a few milliseconds, and a consumer
  // that takes whole frames would then run almost a frame behind for the rest of the call.
  m_state = speex_resampler_init(1, inRate, outRate, quality, &err);
  if (m_state && adjustable) setRatio(double(inRate) / outRate);
}

Resampler::~Resampler() {
  if (m_state) speex_resampler_destroy(m_state);
}

void Resampler::process(const int16_t *in, size_t n, std::vector<int16_t> &out) {
  if (!m_state) {
    out.insert(out.end(), in, in + n);
    return;
  }
  size_t start = out.size();
  size_t room = n * m_outRate / m_inRate + 16;
  out.resize(start + room);
  spx_uint32_t inLen = spx_uint32_t(n), outLen = spx_uint32_t(room);
  speex_resampler_process_int(m_state, 0, in, &inLen, out.data() + start, &outLen);
  out.resize(start + outLen);
}

void Resampler::process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen) {
  if (!m_state) {
    inLen = outLen = std::min(inLen, outLen);
    std::copy(in, in + inLen, out);
    return;
  }
  spx_uint32_t used = spx_uint32_t(inLen), made = spx_uint32_t(outLen);
  speex_resampler_process_int(m_state, 0, in, &used, out, &made);
  inLen = used;
  outLen = made;
}

void Resampler::setRatio(double inPerOut) {
  if (!m_state) return;
  // speexdsp takes the ratio as a fraction of integers, reduced, and carries its position
  // within a sample over from the old denominator to the new one in 32 bits: a large one
  // overflows (and leaves it in an inconsistent state), and a small one (1/1 for an exact 1)
  // rounds the position by up to half a sample, a click. A prime below 50000, and never a
  // ratio of exactly 1, keeps every denominator the same.
  constexpr spx_uint32_t kDen = 49999;
  auto num = spx_uint32_t(std::lround(inPerOut * kDen));
  if (num == kDen) ++num;
  speex_resampler_set_rate_frac(m_state, num, kDen, m_inRate, m_outRate);
}

}  // namespace sipstack::media
