// A sound device for tests in simulated time: a recording and a playback queue that the test
// moves on its own clock, a piece at a time, as a sound server's device would.
#pragma once

#include "platform/audio/device_stream.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

// What the device records is pushed by the test; the reader takes it as from a sound server.
// waitAvailable() answers at once, unless the test lets its own clock run meanwhile (onWait).
class FakeCapture : public platform::audio::CaptureStream {
 public:
  void record(const int16_t *samples, size_t n) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_queue.insert(m_queue.end(), samples, samples + n);
  }
  size_t read(int16_t *out, size_t n) override {
    std::lock_guard<std::mutex> g(m_mutex);
    n = std::min(n, m_queue.size());
    std::copy(m_queue.begin(), m_queue.begin() + long(n), out);
    m_queue.erase(m_queue.begin(), m_queue.begin() + long(n));
    return n;
  }
  // A test on a clock of its own may let the device record on while a reader waits.
  void onWait(std::function<void(size_t n, int timeoutMs)> wait) { m_wait = std::move(wait); }
  bool waitAvailable(size_t n, int timeoutMs) override {
    if (m_wait && available() < n) m_wait(n, timeoutMs);
    return available() >= n;
  }
  size_t available() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_queue.size();
  }
  size_t trim(size_t keep) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // (The server's thread got in first, after the reader last looked at the queue.)
    m_queue.insert(m_queue.end(), m_beforeTrim.begin(), m_beforeTrim.end());
    m_beforeTrim.clear();
    const size_t drop = m_queue.size() > keep ? m_queue.size() - keep : 0;
    m_queue.erase(m_queue.begin(), m_queue.begin() + long(drop));
    return drop;
  }
  // The device records `samples` at the moment the next trim() comes, before it takes the queue's
  // lock: what a sound server's thread appends between a reader's look at the queue and its trim.
  void recordAtNextTrim(const int16_t *samples, size_t n) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_beforeTrim.insert(m_beforeTrim.end(), samples, samples + n);
  }
  // The pieces the device tells it records in (0: it does not tell), read when a stream is put
  // in force.
  void setPieceMs(unsigned ms) { m_pieceMs = ms; }
  unsigned pieceMs() const override { return m_pieceMs; }

 private:
  unsigned m_pieceMs = 0;
  std::function<void(size_t, int)> m_wait;
  mutable std::mutex m_mutex;  // guards m_queue and m_beforeTrim
  std::deque<int16_t> m_queue;
  std::vector<int16_t> m_beforeTrim;
};

// The test plays pieces of what was written, as the device's clock asks for them. Like a sound
// server's stream, it starts playing once two thirds of its buffer (less a ms) are queued, and after
// running dry waits for as much again. What it played (silence while it waited) is kept. What it
// shows as queued counts the latency of the sink it plays on, as a server's latency does (none
// until the test sets one).
class FakePlayback : public platform::audio::PlaybackStream {
 public:
  explicit FakePlayback(unsigned rate, unsigned bufferMs) : m_rate(rate), m_bufferMs(bufferMs) {}

  // The device plays `n` samples: what its sink took ahead first, and it takes as much again.
  void play(size_t n) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_playing && m_queue.size() >= size_t(m_rate) * m_bufferMs * 2 / 3 / 1000) m_playing = true;
    size_t take = m_playing ? std::min(n, m_queue.size()) : 0;
    if (m_playing && take < n) {
      ++m_underruns;
      m_playing = false;
    }
    m_ahead.insert(m_ahead.end(), m_queue.begin(), m_queue.begin() + long(take));
    m_ahead.insert(m_ahead.end(), n - take, int16_t(0));
    m_queue.erase(m_queue.begin(), m_queue.begin() + long(take));
    m_played.insert(m_played.end(), m_ahead.begin(), m_ahead.begin() + long(n));
    m_ahead.erase(m_ahead.begin(), m_ahead.begin() + long(n));
  }
  // The server rewinds its sink (another stream joined it): the last `n` samples taken, not heard
  // yet, are the stream's to play again, and its queue shows them.
  void rewind(size_t n) {
    std::lock_guard<std::mutex> g(m_mutex);
    n = std::min(n, m_played.size());
    m_queue.insert(m_queue.begin(), m_played.end() - long(n), m_played.end());
    m_played.resize(m_played.size() - n);
  }
  // The stream now plays on a sink of `samples` latency: moved there by the server (`moved`), or
  // the latency of the sink it plays on changed without a word. A sink that `takesAhead` holds
  // that much of the stream's queue before playing it (PulseAudio's: taken at once, what
  // queued() shows stays the same and the stream's own queue holds less); else the latency
  // lies beyond what the stream's queue feeds (a device's own, or its link's), and what queued()
  // shows grows by it.
  void setSinkLatency(size_t samples, bool moved, bool takesAhead = false) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (takesAhead) {
      for (; m_ahead.size() < samples && !m_queue.empty(); m_queue.pop_front()) m_ahead.push_back(m_queue.front());
      for (; m_ahead.size() > samples; m_ahead.pop_back()) m_queue.push_front(m_ahead.back());
    } else {
      m_beyond = samples;
    }
    if (moved) ++m_moves;
  }
  bool write(const int16_t *samples, size_t n) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_queue.insert(m_queue.end(), samples, samples + n);
    return true;
  }
  size_t queued() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_queue.size() + m_ahead.size() + m_beyond;
  }
  uint64_t moves() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_moves;
  }
  uint64_t underruns() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_underruns;
  }
  void setBufferMs(unsigned ms) override {
    std::lock_guard<std::mutex> g(m_mutex);
    const bool sound = std::any_of(m_queue.begin(), m_queue.end(), [](int16_t v) { return std::abs(int(v)) > 256; });
    if (m_playing && ms < m_bufferMs && sound) ++m_loweredOverSound;
    m_bufferMs = ms;
  }
  // Times the buffer was made smaller while it played sound (PulseAudio cuts what it plays then,
  // which in silence is not heard).
  uint64_t loweredOverSound() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_loweredOverSound;
  }
  unsigned bufferMs() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_bufferMs;
  }
  // Takes what was played so far.
  std::vector<int16_t> takePlayed() {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::exchange(m_played, {});
  }

 private:
  mutable std::mutex m_mutex;  // guards every member below
  const unsigned m_rate;
  unsigned m_bufferMs;
  std::deque<int16_t> m_queue;
  bool m_playing = false;
  uint64_t m_underruns = 0;
  uint64_t m_loweredOverSound = 0;
  std::deque<int16_t> m_ahead;  // taken ahead by the sink, not played yet
  size_t m_beyond = 0;          // the sink's latency beyond the stream's queue
  uint64_t m_moves = 0;
  std::vector<int16_t> m_played;
};

}  // namespace testsupport
