// Silence as the sound device's queues tell it: where leaving samples out is not heard.
#pragma once

#include "sipstack/media/conference_bridge.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace sipstack::media {

// Below -42 dBFS: a cut in it is not heard.
constexpr int kQuietPeak = 256;

// Whether all of the `n` samples are quiet (`n` 0: true).
inline bool isQuiet(const int16_t *samples, size_t n = ConferenceBridge::kFrameSamples) {
  return std::all_of(samples, samples + n, [](int16_t v) { return std::abs(int(v)) <= kQuietPeak; });
}

}  // namespace sipstack::media
