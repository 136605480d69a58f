// Test helpers on a sound server: record a source for a while, feed a tone into a sink, wait
// for a condition.
#pragma once

#include "platform/audio/pcm_stream.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace testsupport {

// Polls `p` every 20 ms until it holds or `ms` have passed; its last value.
template <typename Pred>
bool eventually(Pred p, int ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p();
}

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

// Plays a continuous sine into a playback stream from a thread of its own, 20 ms at a time,
// keeping `leadMs` written ahead of real time (open the stream with a buffer of at least that
// much): with a lead, a feeder held up by a busy machine does not run the sink dry.
class ToneFeeder {
 public:
  ToneFeeder(std::unique_ptr<platform::audio::PcmPlayback> play, double freq, double amplitude, unsigned rate,
             unsigned leadMs = 0)
      : m_play(std::move(play)), m_thread([this, freq, amplitude, rate, leadMs] { run(freq, amplitude, rate, leadMs); }) {}
  ~ToneFeeder() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void run(double freq, double amplitude, unsigned rate, unsigned leadMs) {
    const size_t frame = rate / 50;
    std::vector<int16_t> buf(frame);
    size_t phase = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!m_stop) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const size_t due = size_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + leadMs) * rate / 1000 + frame;
      while (phase + frame <= due && !m_stop) {
        for (size_t i = 0; i < frame; ++i)
          buf[i] = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq * double(phase + i) / rate)));
        if (!m_play->write(buf.data(), frame)) break;  // stream failed: try again later
        phase += frame;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::unique_ptr<platform::audio::PcmPlayback> m_play;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport
