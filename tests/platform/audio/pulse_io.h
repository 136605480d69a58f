// Test helpers on a sound server: record a source for a while, feed a tone into a sink.
#pragma once

#include "platform/audio/pcm_stream.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace testsupport {

// Records `ms` from `cap`, reading every 10 ms so that its queue never overflows.
inline std::vector<int16_t> record(platform::audio::PcmCapture &cap, int ms, unsigned rate) {
  std::vector<int16_t> out;
  cap.trim(0);
  size_t want = size_t(rate) * unsigned(ms) / 1000;
  std::vector<int16_t> buf(rate / 50);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms + 2000);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    size_t n = cap.read(buf.data(), buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + long(n));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out.size() > want) out.resize(want);
  return out;
}

// Plays a continuous sine into a playback stream from a thread of its own, 20 ms at a time.
class ToneFeeder {
 public:
  ToneFeeder(std::unique_ptr<platform::audio::PcmPlayback> play, double freq, double amplitude, unsigned rate)
      : m_play(std::move(play)), m_thread([this, freq, amplitude, rate] { run(freq, amplitude, rate); }) {}
  ~ToneFeeder() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void run(double freq, double amplitude, unsigned rate) {
    const size_t frame = rate / 50;
    std::vector<int16_t> buf(frame);
    size_t phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
      for (size_t i = 0; i < frame; ++i, ++phase)
        buf[i] = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq * double(phase) / rate)));
      if (!m_play->write(buf.data(), frame)) phase -= frame;  // full: try the same frame again
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }
  std::unique_ptr<platform::audio::PcmPlayback> m_play;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport
