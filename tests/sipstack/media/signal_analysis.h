// Tone generation and measurement for audio tests: sine waves, RMS, Goertzel power.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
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

// Glitches in a recording of a steady tone of `freq`: places where its phase or level jumps, as a
// lost, repeated, cut or padded stretch of audio makes it do. The tone is mixed down to a
// complex level (2 ms moving average) that a clean tone keeps constant; a glitch is a change of
// more than a quarter of the tone's level between points 6 ms apart. Each glitch counts once
// (the next may start 40 ms later); `at`, when given, receives their sample positions. A
// frequency whose cycles do not fit a 20 ms frame (1020 Hz: 20.4 cycles) turns every whole
// frame lost or repeated into a phase jump of 0.4 cycle.
inline size_t countGlitches(const std::vector<int16_t> &v, double freq, unsigned rate, std::vector<size_t> *at = nullptr) {
  const size_t window = rate / 500, gap = rate * 6 / 1000, holdOff = rate / 25;
  if (v.size() < window + gap + 1) return 0;
  const double w = 2 * M_PI * freq / rate;
  std::vector<std::complex<double>> mixed(v.size()), level(v.size() - window + 1);
  for (size_t i = 0; i < v.size(); ++i) mixed[i] = double(v[i]) * std::polar(1.0, -w * double(i));
  std::complex<double> sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    sum += mixed[i];
    if (i >= window) sum -= mixed[i - window];
    if (i + 1 >= window) level[i + 1 - window] = sum / double(window);
  }
  std::vector<double> mags(level.size());
  for (size_t i = 0; i < level.size(); ++i) mags[i] = std::abs(level[i]);
  std::nth_element(mags.begin(), mags.begin() + long(mags.size() / 2), mags.end());
  const double typical = mags[mags.size() / 2];
  size_t count = 0;
  for (size_t i = gap; i < level.size(); ++i) {
    if (std::abs(level[i] - level[i - gap]) <= 0.25 * typical) continue;
    ++count;
    if (at) at->push_back(i);
    i += holdOff;
  }
  return count;
}

// Glitches in a recording of a tone broken by pauses (a talker's): countGlitches within each
// stretch of tone, leaving out `edgeMs` at each end, where the tone starting and stopping would
// count. A pause made longer or shorter is no glitch; a cut inside a stretch of tone is. `at`,
// when given, receives their sample positions.
inline size_t countGlitchesInBursts(const std::vector<int16_t> &v, double freq, unsigned rate,
                                    std::vector<size_t> *at = nullptr, unsigned edgeMs = 60) {
  const size_t frame = rate / 100, edge = rate * edgeMs / 1000;
  size_t count = 0, start = 0;
  bool inTone = false;
  for (size_t pos = 0; pos + frame <= v.size(); pos += frame) {
    const bool loud = rms(v.data() + pos, frame) > 1000;
    if (loud && !inTone) start = pos;
    const bool ends = inTone && (!loud || pos + 2 * frame > v.size());
    inTone = loud;
    if (!ends) continue;
    const size_t end = loud ? pos + frame : pos;
    if (end <= start + 2 * edge) continue;
    std::vector<size_t> found;
    count += countGlitches(std::vector<int16_t>(v.begin() + long(start + edge), v.begin() + long(end - edge)), freq,
                           rate, at ? &found : nullptr);
    for (size_t f : found) at->push_back(start + edge + f);
  }
  return count;
}

}  // namespace testsupport
