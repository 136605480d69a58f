// Sample-rate conversion of mono 16-bit audio (speexdsp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace sipstack::media {

class Resampler {
 public:
  // Converts from `inRate` to `outRate` Hz; equal rates copy unless `adjustable` (see
  // setRatio). Quality 0..10 (speexdsp's scale).
  Resampler(uint32_t inRate, uint32_t outRate, int quality = 4, bool adjustable = false);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // Converts `n` samples and appends the result to `out` (about n * outRate / inRate samples;
  // the filter's delay is carried over between calls). Not thread-safe.
  void process(const int16_t *in, size_t n, std::vector<int16_t> &out);
  // Converts until `inLen` samples are used up or `outLen` are made; both are set to what was
  // used and made. Not thread-safe.
  void process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen);
  // An adjustable resampler only: takes `inPerOut` input samples per output sample from now on
  // (a ratio near inRate / outRate; the filter keeps its history, so the sound goes on without
  // a seam). Not thread-safe.
  void setRatio(double inPerOut);

 private:
  SpeexResamplerState_ *m_state = nullptr;
  uint32_t m_inRate, m_outRate;
};

}  // namespace sipstack::media
