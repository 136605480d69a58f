// Half-band filter: Kaiser-windowed design, halving and doubling in its polyphase form.
#include "sipstack/media/half_band_filter.h"

#include <algorithm>
#include <cmath>

namespace sipstack::media {
namespace {

constexpr size_t kCentre = HalfBandFilter::kDelay;
// Taps beside the centre that are not zero, on one side: every other tap is zero.
constexpr size_t kWing = (HalfBandFilter::kTaps + 1) / 4;
static_assert(HalfBandFilter::kTaps % 4 == 3, "the outermost taps are then not zero");
// Trades the transition's width against the ripple: 5.7 puts the least attenuation from
// 4.6 kHz up (at 16 kHz) at 60 dB.
constexpr double kBeta = 5.7;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; term > 1e-12 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

using Wing = std::array<float, kWing>;

// The taps 0, 2, .. 2 * (kWing - 1), outermost first; the centre tap is a half, and the rest
// mirror these or are zero.
Wing design() {
  std::array<double, kWing> h{};
  double sum = 0;
  for (size_t p = 0; p < kWing; ++p) {
    const double n = double(2 * p) - double(kCentre), r = n / double(kCentre);
    h[p] = std::sin(M_PI * n / 2) / (M_PI * n) * besselI0(kBeta * std::sqrt(1 - r * r)) / besselI0(kBeta);
    sum += 2 * h[p];
  }
  // The wings summing to a half make the gain at DC exactly 1 (the window alone leaves it a
  // little off), and keep the filter a half-band one.
  Wing taps{};
  for (size_t p = 0; p < kWing; ++p) taps[p] = float(h[p] * 0.5 / sum);
  return taps;
}

const Wing &wing() {
  static const Wing taps = design();
  return taps;
}

int16_t saturate(float v) { return int16_t(std::lrint(std::clamp(v, -32768.0f, 32767.0f))); }

}  // namespace

void HalfBandFilter::process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen) {
  size_t used = 0, made = 0;
  if (m_direction == Direction::Halve) {
    // The first of a pair is taken in even without room for the output it leads to.
    while (used < inLen && (!m_waiting || made < outLen)) {
      const float *window = push(in[used++]);
      if (m_waiting) out[made++] = halved(window);
      m_waiting = !m_waiting;
    }
  } else {
    while (made < outLen) {
      if (m_waiting) {
        out[made++] = m_held;
        m_waiting = false;
        continue;
      }
      if (used == inLen) break;
      const float *window = push(in[used++]);
      out[made++] = doubledEven(window);
      // The odd outputs meet the centre tap alone: an input from half the delay ago, as it was.
      m_held = int16_t(window[kTaps - 1 - (kDelay - 1) / 2]);
      m_waiting = true;
    }
  }
  inLen = used;
  outLen = made;
}

const float *HalfBandFilter::push(int16_t sample) {
  m_history[m_next] = m_history[m_next + kTaps] = float(sample);
  m_next = (m_next + 1) % kTaps;
  return m_history.data() + m_next;
}

int16_t HalfBandFilter::halved(const float *window) const {
  const Wing &g = wing();
  float acc = 0.5f * window[kCentre];
  for (size_t p = 0; p < kWing; ++p) acc += g[p] * (window[2 * p] + window[kTaps - 1 - 2 * p]);
  return saturate(acc);
}

int16_t HalfBandFilter::doubledEven(const float *window) const {
  // Of the zero-stuffed input, the even outputs meet the inputs of the last kCentre + 1 samples
  // on the even taps; twice the gain makes up for the zeros.
  const Wing &g = wing();
  float acc = 0;
  for (size_t p = 0; p < kWing; ++p) acc += g[p] * (window[kCentre + p] + window[kTaps - 1 - p]);
  return saturate(2 * acc);
}

}  // namespace sipstack::media
