// Resampler on speexdsp's windowed-sinc converter.
#include "sipstack/media/resampler.h"

#include <speex/speex_resampler.h>


namespace sipstack::media {

Resampler::Resampler(uint32_t inRate, uint32_t outRate, int quality) : m_inRate(inRate), m_outRate(outRate) {
  if (inRate == outRate) return;
  int err = 0;
  // Out of memory: process() copies instead. The filter's leading zeros are not skipped: that
  // would make the first output short of a whole frame by a few milliseconds, and a consumer
  // that takes whole frames would then run almost a frame behind for the rest of the call.
  m_state = speex_resampler_init(1, inRate, outRate, quality, &err);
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

}  // namespace sipstack::media
