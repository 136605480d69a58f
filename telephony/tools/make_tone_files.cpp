// Writes the softphone's three sounds as WAVE files: make_tone_files <folder>.
//   ringtone.wav  a two-tone ring (440/480 Hz) for 2 s, then 4 s of silence; loops.
//   dial.wav      a 425 Hz ringback tone for 1 s, then 4 s of silence; loops.
//   busy3.wav     three 425 Hz beeps of 480 ms with 480 ms gaps; played once.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio/wav_file.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr double kAmplitude = 9000;

// Appends `ms` of the sum of the given frequencies (silence for none), with 5 ms ramps so that
// no click is heard at the edges.
void append(std::vector<int16_t> &out, std::vector<double> freqs, int ms) {
  const size_t n = size_t(kRate) * ms / 1000;
  const size_t ramp = kRate / 200;
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (double f : freqs) v += std::sin(2 * std::numbers::pi * f * double(i) / kRate);
    if (!freqs.empty()) v /= double(freqs.size());
    double gain = 1.0;
    if (i < ramp) gain = double(i) / ramp;
    if (n - i < ramp) gain = double(n - i) / ramp;
    out.push_back(static_cast<int16_t>(std::lround(v * gain * kAmplitude)));
  }
}

bool write(const std::string &path, std::vector<int16_t> samples) {
  platform::audio::MonoSound sound{kRate, std::move(samples)};
  if (platform::audio::writeWavFile(path, sound) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tone_files <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<int16_t> ring, dial, busy;
  append(ring, {440, 480}, 2000);
  append(ring, {}, 4000);
  append(dial, {425}, 1000);
  append(dial, {}, 4000);
  for (int i = 0; i < 3; ++i) {
    append(busy, {425}, 480);
    append(busy, {}, 480);
  }
  bool ok = write(dir + "/ringtone.wav", ring) && write(dir + "/dial.wav", dial) && write(dir + "/busy3.wav", busy);
  return ok ? 0 : 1;
}
