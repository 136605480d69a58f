// Mono 16-bit capture and playback streams on one sound device.
#pragma once

#include "platform/audio/pulse_context.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace platform::audio {

// Records from one source into a bounded queue that any thread reads.
class PcmCapture {
 public:
  // Opens source `serverName` (empty: the server's default) at `rate` Hz, mono, with about
  // 10 ms fragments. 0, or ECONNREFUSED (connection down), ENODEV (no such source or it
  // failed), ETIMEDOUT. Keeps `ctx` alive while the stream exists. Not from loop callbacks.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  std::unique_ptr<PcmCapture> &out);
  ~PcmCapture();
  PcmCapture(const PcmCapture &) = delete;
  PcmCapture &operator=(const PcmCapture &) = delete;

  // Takes up to `n` of the oldest samples; returns how many. Any thread.
  size_t read(int16_t *out, size_t n);
  // Samples waiting. Any thread.
  size_t available() const;
  // Drops the oldest samples so that at most `keep` remain. Any thread.
  void trim(size_t keep);

 private:
  PcmCapture() = default;
  static void handleRead(pa_stream *s, size_t bytes, void *self);
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
  size_t m_maxQueued = 0;
  mutable std::mutex m_mutex;  // guards m_queue (loop thread writes, readers take)
  std::deque<int16_t> m_queue;
};

// Plays into one sink; a write that does not fit the server's buffer is dropped.
class PcmPlayback {
 public:
  // Opens sink `serverName` (empty: the server's default) at `rate` Hz, mono, with a target
  // buffer of `bufferMs`. Errors as PcmCapture::open.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  unsigned bufferMs, std::unique_ptr<PcmPlayback> &out);
  ~PcmPlayback();
  PcmPlayback(const PcmPlayback &) = delete;
  PcmPlayback &operator=(const PcmPlayback &) = delete;

  // Queues `n` samples; false when they were dropped (buffer full or stream failed).
  // Any thread except the loop's callbacks.
  bool write(const int16_t *samples, size_t n);

 private:
  PcmPlayback() = default;
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
};

}  // namespace platform::audio
