// Makes decoded speech a little shorter or longer without a click: one pitch period at a time,
// where the signal is most like itself a period later, cross-faded over that period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sipstack::media {

// The shortest period cut or repeated (2.5 ms, a high voice's pitch) and the longest (10 ms).
constexpr unsigned kStretchMinPeriodMs10 = 25;  // in tenths of a millisecond
constexpr unsigned kStretchMaxPeriodMs = 10;

// Removes one period from `pcm[from, end)` (at `rate` Hz), no longer than `most` samples; the
// samples removed (0: the block is too short for the shortest period).
size_t shortenSpeech(std::vector<int16_t> &pcm, size_t from, unsigned rate, size_t most);
// Repeats one period of `pcm[from, end)`, no longer than `most` samples; the samples added.
size_t lengthenSpeech(std::vector<int16_t> &pcm, size_t from, unsigned rate, size_t most);

}  // namespace sipstack::media
