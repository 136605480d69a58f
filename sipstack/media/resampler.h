// Sample-rate conversion of mono 16-bit audio (speexdsp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace sipstack::media {

class Resampler {
 public:
  // Converts from `inRate` to `outRate` Hz; equal rates copy. Quality 0..10 (speexdsp's scale).
  Resampler(uint32_t inRate, uint32_t outRate, int quality = 4);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // Converts `n` samples and appends the result to `out` (about n * outRate / inRate samples;
  // the filter's delay is carried over between calls). Not thread-safe.
  void process(const int16_t *in, size_t n, std::vector<int16_t> &out);

 private:
  SpeexResamplerState_ *m_state = nullptr;
  uint32_t m_inRate, m_outRate;
};

}  // namespace sipstack::media
