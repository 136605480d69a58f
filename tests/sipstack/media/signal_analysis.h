// Tone generation and measurement for audio tests: sine waves, RMS, Goertzel power.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace testsupport {

inline std::vector<int16_t> sineWave(double freq, double amplitude, unsigned rate, size_t samples,
                                     size_t phaseOffset = 0) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i)
    v[i] = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq * double(i + phaseOffset) / rate)));
  return v;
}

inline double rms(const int16_t *s, size_t n) {
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}
inline double rms(const std::vector<int16_t> &v) { return rms(v.data(), v.size()); }

// Amplitude of the `freq` component (a pure sine of amplitude A gives about A).
inline double toneAmplitude(const int16_t *s, size_t n, double freq, unsigned rate) {
  if (n == 0) return 0;
  double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w), q1 = 0, q2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double q0 = coeff * q1 - q2 + s[i];
    q2 = q1;
    q1 = q0;
  }
  double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  return 2 * std::sqrt(power > 0 ? power : 0) / double(n);
}
inline double toneAmplitude(const std::vector<int16_t> &v, double freq, unsigned rate) {
  return toneAmplitude(v.data(), v.size(), freq, rate);
}

// The median over 40 ms windows of the `freq` amplitude: a few windows spoilt by a busy machine
// (a late cycle, a lost packet) do not move it.
inline double medianToneAmplitude(const std::vector<int16_t> &v, double freq, unsigned rate) {
  const size_t window = rate / 25;
  std::vector<double> levels;
  for (size_t at = 0; at + window <= v.size(); at += window) levels.push_back(toneAmplitude(v.data() + at, window, freq, rate));
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

}  // namespace testsupport
