// Pitch-period cuts and repeats with a cross-fade (the overlap-add of time-scale modification).
#include "sipstack/media/time_stretch.h"

#include <algorithm>
#include <cmath>

namespace sipstack::media {
namespace {

// The period in [minL, maxL] over which `x` is most like itself (normalised correlation of one
// period with the next), searched on every `step`-th lag and sample to bound the work at high
// rates.
size_t bestPeriod(const int16_t *x, size_t minL, size_t maxL, size_t step) {
  size_t best = minL;
  double bestScore = -2;
  for (size_t L = minL; L <= maxL; L += step) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < L; i += step) {
      const double a = x[i], b = x[i + L];
      xy += a * b;
      xx += a * a;
      yy += b * b;
    }
    const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 1;  // silence: anywhere
    if (score > bestScore + 1e-9) {
      bestScore = score;
      best = L;
    }
  }
  return best;
}

bool periods(size_t n, unsigned rate, size_t most, size_t &minL, size_t &maxL, size_t &step) {
  minL = size_t(rate) * kStretchMinPeriodMs10 / 10000;
  maxL = std::min({size_t(rate) * kStretchMaxPeriodMs / 1000, most, n / 2});
  step = std::max<size_t>(1, rate / 16000);  // every lag up to 16 kHz: a tone cut off its period by a sample is heard
  return minL > 0 && maxL >= minL;
}

}  // namespace

size_t shortenSpeech(std::vector<int16_t> &pcm, size_t from, unsigned rate, size_t most) {
  size_t minL, maxL, step;
  if (from > pcm.size() || !periods(pcm.size() - from, rate, most, minL, maxL, step)) return 0;
  int16_t *x = pcm.data() + from;
  const size_t L = bestPeriod(x, minL, maxL, step);
  // The first period fades into the second; the second's place is given up.
  for (size_t i = 0; i < L; ++i) {
    const double w = double(i + 1) / double(L + 1);
    x[i] = int16_t(std::lround(x[i] * (1 - w) + x[i + L] * w));
  }
  pcm.erase(pcm.begin() + long(from + L), pcm.begin() + long(from + 2 * L));
  return L;
}

size_t lengthenSpeech(std::vector<int16_t> &pcm, size_t from, unsigned rate, size_t most) {
  size_t minL, maxL, step;
  if (from > pcm.size() || !periods(pcm.size() - from, rate, most, minL, maxL, step)) return 0;
  const int16_t *x = pcm.data() + from;
  const size_t L = bestPeriod(x, minL, maxL, step);
  // After the first period, the second fades into a repeat of the first, and the second follows.
  std::vector<int16_t> fade(L);
  for (size_t i = 0; i < L; ++i) {
    const double w = double(i + 1) / double(L + 1);
    fade[i] = int16_t(std::lround(x[L + i] * (1 - w) + x[i] * w));
  }
  pcm.insert(pcm.begin() + long(from + L), fade.begin(), fade.end());
  return L;
}

}  // namespace sipstack::media
