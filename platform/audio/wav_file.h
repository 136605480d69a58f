// Reading RIFF/WAVE sound files into mono 16-bit samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::audio {

// A sound as mono signed 16-bit samples at its own rate.
struct MonoSound {
  uint32_t sampleRate = 0;       // Hz, 1000..384000
  std::vector<int16_t> samples;  // several channels are averaged into one
};

// Largest file readWavFile accepts; tones and short sounds are far below it.
constexpr size_t kMaxWavFileBytes = 64u << 20;

// Reads a WAVE file with linear PCM of 8, 16, 24 or 32 bits or 32-bit float, 1 to 8 channels.
// Returns 0 and fills `out`, or an errno-style code: ENOENT (no such file), EIO or the open
// error (unreadable, such as EACCES),
// EFBIG (above kMaxWavFileBytes), EBADMSG (not a well-formed WAVE file, or no samples),
// ENOTSUP (an encoding other than the ones above). `out` is untouched on failure. Any thread.
int readWavFile(const std::string &path, MonoSound &out);

// The same for a file's bytes already in memory.
int parseWav(const std::string &bytes, MonoSound &out);

// Writes a mono 16-bit PCM WAVE file (for tools and tests). 0 or errno-style code.
int writeWavFile(const std::string &path, const MonoSound &sound);

}  // namespace platform::audio
