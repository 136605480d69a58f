// Sample-rate conversion of mono 16-bit audio (speexdsp, or a half-band filter for 2:1 and 1:2).
#pragma once

#include "sipstack/media/half_band_filter.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct SpeexResamplerState_;

namespace sipstack::media {

class Resampler {
 public:
  // The quality for live audio, where delay counts: exactly 2:1 or 1:2 goes through a
  // HalfBandFilter (1.5 ms of delay against 4 ms), any other ratio through speexdsp at quality 4.
  static constexpr int kLowDelay = -1;

  // Converts from `inRate` to `outRate` Hz; equal rates copy unless `adjustable` (see
  // setRatio). Quality 0..10 (speexdsp's scale) or kLowDelay; adjustable takes speexdsp, at
  // quality 4 for kLowDelay.
  Resampler(uint32_t inRate, uint32_t outRate, int quality = kLowDelay, bool adjustable = false);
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

  // An adjustable resampler between equal rates only, for a stream that so far went through
  // untouched: resampling goes on after `past` (the last `n` samples that went out, n >= 64)
  // without a seam, the next output being the next input sample, and then at `inPerOut`.
  void startAfter(const int16_t *past, size_t n, double inPerOut);
  // Outputs to make before the next one falls on a whole input sample (within the ratio's
  // distance from 1 of a sample), where a stream can go on untouched without a seam.
  size_t outputsToWholeSample() const;
  // Input samples taken in that the outputs have not reached yet (the filter's look-ahead),
  // at a whole sample: where a stream going on untouched resumes.
  size_t inputsAhead() const;
  // Outputs still to be dropped after startAfter: as many more input samples are needed (the
  // filter's look-ahead into what follows `past`).
  size_t catchingUp() const { return m_discard; }

 private:
  // Makes (and drops) the outputs still owed after startAfter from `n` samples of `in`;
  // returns the samples taken.
  size_t catchUp(const int16_t *in, size_t n);
  // Converts, following the output's position in the input (m_position).
  void convert(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen);
  SpeexResamplerState_ *m_state = nullptr;
  std::optional<HalfBandFilter> m_halfBand;
  uint32_t m_inRate, m_outRate;
  // Adjustable: the ratio as a fraction over kRatioDen, the position of the next output in
  // input samples taken since startAfter (in 1/kRatioDen), those samples, and the outputs still
  // to drop while resampling catches up with `past`, before the ratio asked for applies.
  uint32_t m_num = 0;
  uint64_t m_position = 0, m_taken = 0;
  size_t m_discard = 0;
  double m_afterDiscard = 1;
  std::vector<int16_t> m_dropped;
};

}  // namespace sipstack::media
