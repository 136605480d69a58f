// Sound devices with clocks of their own, for the drift benchmark: PulseAudio's pipe source and
// pipe sink, fed and drained through their FIFOs by threads that keep a pace of their own by the
// steady clock (`pace` x the nominal rate). The pipe source takes what is written as it comes,
// and the pipe sink (use_system_clock_for_timing=no) renders whenever its FIFO has room, so the
// server's devices run on these threads' clocks as a USB headset's would on its own crystal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Calls `tick(from, to)` every 5 ms with the device samples [from, to) due by then, at
// `samplesPerSecond` of the steady clock counted from construction, until destroyed.
class DeviceClock {
 public:
  DeviceClock(double samplesPerSecond, std::function<void(uint64_t, uint64_t)> tick)
      : m_rate(samplesPerSecond), m_tick(std::move(tick)), m_start(Clock::now()), m_thread([this] { run(); }) {}
  ~DeviceClock() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // When sample `n` is due, by the steady clock.
  Clock::time_point timeOf(uint64_t n) const {
    return m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / m_rate));
  }
  // The sample due at `t`.
  uint64_t sampleAt(Clock::time_point t) const {
    return uint64_t(std::max(0.0, std::chrono::duration<double>(t - m_start).count() * m_rate));
  }

 private:
  void run() {
    uint64_t done = 0;
    auto next = m_start;
    while (!m_stop) {
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
      const uint64_t due = sampleAt(Clock::now());
      if (due > done) m_tick(done, due);
      done = std::max(done, due);
    }
  }
  const double m_rate;
  const std::function<void(uint64_t, uint64_t)> m_tick;
  const Clock::time_point m_start;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: starts once the rest is set
};

// A microphone: writes a steady sine into the FIFO of a pipe source, with a gap of silence
// (a marker for the delay) when asked. What the FIFO has no room for is lost, as a device loses
// what nobody fetches in time, and counted.
class PipeMicrophone {
 public:
  struct Gap {
    uint64_t sample;          // its first silent sample
    Clock::time_point time;   // when that sample was recorded
  };
  PipeMicrophone(const std::string &fifo, unsigned rate, double pace, double freq, double amplitude, double gapSeconds)
      : m_fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
        m_period(rate / std::gcd(rate, unsigned(freq))),
        m_gapSamples(uint64_t(gapSeconds * rate * pace)) {
    for (unsigned i = 0; i < m_period; ++i)
      m_wave.push_back(int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq * i / rate))));
    m_clock = std::make_unique<DeviceClock>(rate * pace, [this](uint64_t from, uint64_t to) { tick(from, to); });
  }
  ~PipeMicrophone() {
    m_clock.reset();
    if (m_fd >= 0) ::close(m_fd);
  }
  bool open() const { return m_fd >= 0; }
  // The next samples written start a gap. Any thread.
  void markGap() { m_gapAsked = true; }
  void stop() { m_clock->stop(); }
  // After stop(): the gaps made.
  const std::vector<Gap> &gaps() const { return m_gaps; }
  // Samples written and lost so far. Any thread.
  uint64_t written() const { return m_written; }
  uint64_t lost() const { return m_lost; }
  const DeviceClock &clock() const { return *m_clock; }

 private:
  void tick(uint64_t from, uint64_t to) {
    if (m_gapAsked.exchange(false)) {
      m_gaps.push_back({from, m_clock->timeOf(from)});
      m_gapEnd = from + m_gapSamples;
    }
    m_buf.resize(size_t(to - from));
    for (uint64_t n = from; n < to; ++n) m_buf[size_t(n - from)] = n < m_gapEnd ? 0 : m_wave[size_t(n % m_period)];
    const ssize_t w = ::write(m_fd, m_buf.data(), m_buf.size() * 2);
    const uint64_t put = w > 0 ? uint64_t(w) / 2 : 0;  // the server's FIFO takes whole samples
    m_written += put;
    m_lost += (to - from) - put;
  }
  const int m_fd;
  const unsigned m_period;
  const uint64_t m_gapSamples;
  std::vector<int16_t> m_wave, m_buf;
  std::atomic<bool> m_gapAsked{false};
  uint64_t m_gapEnd = 0;
  std::vector<Gap> m_gaps;
  std::atomic<uint64_t> m_written{0}, m_lost{0};
  std::unique_ptr<DeviceClock> m_clock;  // last: its thread uses the rest
};

// A speaker: drains the FIFO of a pipe sink and keeps every `keepEvery`th sample of what it
// played (the device's rate brought down to the analysis's); what the sink had not delivered in
// time plays as silence and is counted. Room for `keepSeconds` is taken at once, so that the
// clock's thread does not stop to move what it kept.
class PipeSpeaker {
 public:
  PipeSpeaker(const std::string &fifo, unsigned rate, double pace, unsigned keepEvery, size_t fifoBytes, int keepSeconds)
      : m_fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), m_keepEvery(keepEvery) {
    m_heard.reserve(size_t(keepSeconds * rate * pace / keepEvery) + rate);
    // The sink keeps its FIFO full: its size is part of the speaker's delay. It can only shrink
    // while nearly empty, so what the sink wrote before we came is drained first.
    std::vector<char> junk(65536);
    for (int i = 0; i < 50 && m_fd >= 0 && fcntl(m_fd, F_SETPIPE_SZ, int(fifoBytes)) < 0; ++i)
      while (::read(m_fd, junk.data(), junk.size()) > 0) {
      }
    m_clock = std::make_unique<DeviceClock>(rate * pace, [this](uint64_t from, uint64_t to) { tick(from, to); });
  }
  ~PipeSpeaker() {
    m_clock.reset();
    if (m_fd >= 0) ::close(m_fd);
  }
  bool open() const { return m_fd >= 0; }
  void stop() { m_clock->stop(); }
  // After stop(): device sample keepEvery x i is heard()[i].
  const std::vector<int16_t> &heard() const { return m_heard; }
  // Samples played and missing (silence) so far. Any thread.
  uint64_t played() const { return m_played; }
  uint64_t missing() const { return m_missing; }
  const DeviceClock &clock() const { return *m_clock; }

 private:
  void tick(uint64_t from, uint64_t to) {
    m_buf.resize(size_t(to - from) * 2);
    size_t got = m_carry.size();
    std::copy(m_carry.begin(), m_carry.end(), m_buf.begin());
    const ssize_t r = ::read(m_fd, m_buf.data() + got, m_buf.size() - got);
    if (r > 0) got += size_t(r);
    m_carry.assign(m_buf.begin() + long(got - got % 2), m_buf.begin() + long(got));
    const uint64_t whole = got / 2;
    for (uint64_t n = from; n < to; ++n) {
      if (n % m_keepEvery) continue;
      int16_t v = 0;
      if (n - from < whole) std::memcpy(&v, m_buf.data() + (n - from) * 2, 2);
      m_heard.push_back(v);
    }
    m_played += whole;
    m_missing += (to - from) - whole;
  }
  const int m_fd;
  const unsigned m_keepEvery;
  std::vector<char> m_buf, m_carry;
  std::vector<int16_t> m_heard;
  std::atomic<uint64_t> m_played{0}, m_missing{0};
  std::unique_ptr<DeviceClock> m_clock;  // last: its thread uses the rest
};

}  // namespace benchsupport
