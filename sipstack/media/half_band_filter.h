// Halving or doubling the sample rate of mono 16-bit audio on a short half-band filter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sipstack::media {

// A 51-tap linear-phase half-band FIR (Kaiser window) at the higher rate: flat within 0.01 dB
// up to 0.2125 of that rate (3.4 kHz at 16 kHz), at least 60 dB down from 0.2875 of it (4.6 kHz)
// up, and 25 samples of delay there (about 1.5 ms at 16 kHz, against 4 ms for speexdsp's filter
// at quality 4). Halving takes an output from each pair of inputs; doubling makes two outputs
// from each input. The filter starts from silence (no leading zeros skipped) and keeps its
// history between calls, so a frame of an even number of samples always gives a whole frame
// out. Outputs are saturated to int16. Not thread-safe.
class HalfBandFilter {
 public:
  enum class Direction { Halve, Double };
  // Taps of the filter, and its delay in samples at the higher rate.
  static constexpr size_t kTaps = 51;
  static constexpr size_t kDelay = kTaps / 2;

  explicit HalfBandFilter(Direction direction) : m_direction(direction) {}

  // Converts until `inLen` samples are used up or `outLen` are made; both are set to what was
  // used and made. An output that does not fit waits for the next call.
  void process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen);

 private:
  // Adds a sample to the history and returns the newest kTaps samples, oldest first.
  const float *push(int16_t sample);
  int16_t halved(const float *window) const;
  int16_t doubledEven(const float *window) const;

  Direction m_direction;
  // The last kTaps inputs, twice over so that they always lie in one run from m_next.
  std::array<float, 2 * kTaps> m_history{};
  size_t m_next = 0;
  // Halving: an input waits for the other of its pair. Doubling: the second output of the last
  // input had no room in the last call.
  bool m_waiting = false;
  int16_t m_held = 0;
};

}  // namespace sipstack::media
