// Resampler on speexdsp's windowed-sinc converter, or on a half-band filter at 2:1 and 1:2.
#include "sipstack/media/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

namespace sipstack::media {
namespace {
// speexdsp takes the ratio as a fraction of integers, reduced, and carries its position
// within a sample over from the old denominator to the new one in 32 bits: a large one
// overflows (and leaves it in an inconsistent state), and a small one (1/1 for an exact 1)
// rounds the position by up to half a sample, a click. A prime below 50000, and never a
// ratio of exactly 1 once resampling runs, keeps every denominator the same.
constexpr spx_uint32_t kRatioDen = 49999;
}  // namespace

Resampler::Resampler(uint32_t inRate, uint32_t outRate, int quality, bool adjustable)
    : m_inRate(inRate), m_outRate(outRate) {
  if (inRate == outRate && !adjustable) return;
  const bool halfOrDouble = inRate == 2 * uint64_t(outRate) || outRate == 2 * uint64_t(inRate);
  if (quality == kLowDelay && !adjustable && halfOrDouble) {
    using Direction = HalfBandFilter::Direction;
    m_halfBand.emplace(inRate > outRate ? Direction::Halve : Direction::Double);
    return;
  }
  if (quality == kLowDelay) quality = 4;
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
  if (m_halfBand) {
    const size_t start = out.size(), room = n * m_outRate / m_inRate + 1;
    out.resize(start + room);
    size_t made = room;
    m_halfBand->process(in, n, out.data() + start, made);
    out.resize(start + made);
    return;
  }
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
  if (m_halfBand) {
    m_halfBand->process(in, inLen, out, outLen);
    return;
  }
  if (!m_state) {
    inLen = outLen = std::min(inLen, outLen);
    std::copy(in, in + inLen, out);
    return;
  }
  const size_t used = catchUp(in, inLen);
  if (m_discard > 0) {
    inLen = used;
    outLen = 0;
    return;
  }
  size_t u = inLen - used;
  convert(in + used, u, out, outLen);
  inLen = used + u;
}

void Resampler::convert(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen) {
  spx_uint32_t used = spx_uint32_t(inLen), made = spx_uint32_t(outLen);
  speex_resampler_process_int(m_state, 0, in, &used, out, &made);
  inLen = used;
  outLen = made;
  m_taken += used;
  m_position += uint64_t(made) * m_num;
}

void Resampler::setRatio(double inPerOut) {
  if (!m_state) return;
  auto num = spx_uint32_t(std::lround(inPerOut * kRatioDen));
  if (num == kRatioDen) ++num;
  speex_resampler_set_rate_frac(m_state, num, kRatioDen, m_inRate, m_outRate);
  m_num = num;
}

void Resampler::startAfter(const int16_t *past, size_t n, double inPerOut) {
  if (!m_state) return;
  // At exactly 1 the filter's position within a sample is 0 and stays 0, so it carries over to
  // any ratio after it unrounded. With the leading zeros skipped, output k is input sample k:
  // the outputs that `past` makes (and those it makes once the next input comes) are dropped.
  speex_resampler_set_rate_frac(m_state, kRatioDen, kRatioDen, m_inRate, m_outRate);
  speex_resampler_reset_mem(m_state);
  speex_resampler_skip_zeros(m_state);
  m_num = kRatioDen;
  m_position = m_taken = 0;
  m_discard = n;
  m_afterDiscard = inPerOut;
  m_dropped.resize(n);
  catchUp(past, n);
}

size_t Resampler::catchUp(const int16_t *in, size_t n) {
  // These outputs went out already, untouched; the ratio asked for applies once they are made.
  size_t used = 0;
  while (m_discard > 0 && used < n) {
    size_t u = n - used, k = std::min(m_discard, m_dropped.size());
    convert(in + used, u, m_dropped.data(), k);
    used += u;
    m_discard -= k;
    if (m_discard == 0) setRatio(m_afterDiscard);
    if (u == 0 && k == 0) break;
  }
  return used;
}

size_t Resampler::outputsToWholeSample() const {
  if (m_num == 0 || m_discard > 0) return 0;
  const uint64_t frac = m_position % kRatioDen;
  if (frac == 0) return 0;
  if (m_num > kRatioDen) {
    const uint64_t step = m_num - kRatioDen;
    return size_t((kRatioDen - frac + step - 1) / step);
  }
  const uint64_t step = kRatioDen - m_num;
  return size_t((frac + step - 1) / step);
}

size_t Resampler::inputsAhead() const {
  const uint64_t at = (m_position + kRatioDen / 2) / kRatioDen;
  return at < m_taken ? size_t(m_taken - at) : 0;
}

}  // namespace sipstack::media
