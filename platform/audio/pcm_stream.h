// Mono 16-bit capture and playback streams on one sound device.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/pulse_context.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::audio {

// Records from one source into a bounded queue that any thread reads.
class PcmCapture {
 public:
  // Opens source `serverName` (empty: the server's default) at `rate` Hz, mono, with about
  // 5 ms fragments; at most `maxQueuedMs` wait in the queue (the oldest go first). 0, or
  // ECONNREFUSED (connection down), ENODEV (no such source or it failed), ETIMEDOUT. Keeps
  // `ctx` alive while the stream exists. Not from loop callbacks.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  std::unique_ptr<PcmCapture> &out, unsigned maxQueuedMs = 500);
  ~PcmCapture();
  PcmCapture(const PcmCapture &) = delete;
  PcmCapture &operator=(const PcmCapture &) = delete;

  // Takes up to `n` of the oldest samples; returns how many. Any thread.
  size_t read(int16_t *out, size_t n);
  // Waits up to `timeoutMs` until at least `n` samples are queued; true when they are. Any
  // thread except the loop's callbacks.
  bool waitAvailable(size_t n, int timeoutMs);
  // Samples waiting. Any thread.
  size_t available() const;
  // Drops the oldest samples so that at most `keep` remain. Any thread.
  void trim(size_t keep);
  // The server name of the source the server connected the stream to. Any thread.
  std::string deviceName() const;

 private:
  PcmCapture() = default;
  static void handleRead(pa_stream *s, size_t bytes, void *self);
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
  size_t m_maxQueued = 0;
  mutable AudioMutex m_mutex;  // guards m_queue, m_waiters, m_wanted (loop thread writes, readers take)
  std::condition_variable_any m_arrived;
  std::deque<int16_t> m_queue;
  unsigned m_waiters = 0;  // threads in waitAvailable()
  size_t m_wanted = 0;     // the fewest samples one of them waits for
};

// Plays into one sink. What does not fit the server's buffer now waits here and goes out as the
// server asks for more, so a burst of writes (a writer catching up after a stall) is played,
// not dropped; a backlog beyond `backlogMs` (the writer ahead of the device for good) is cut
// down to the newest write at once.
// The server's buffer may adapt: it starts shallow (little delay) and deepens by a step each
// time the stream runs dry (a stalled writer or sound server), up to a ceiling; after a quiet
// while without running dry it gets shallower again by a step, dropping a written piece of
// that length.
class PcmPlayback {
 public:
  // Opens sink `serverName` (empty: the server's default) at `rate` Hz, mono, with a target
  // buffer of `bufferMs` (deepening up to `maxBufferMs` when larger) and a backlog of up to
  // `backlogMs` kept here. Errors as PcmCapture::open.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  unsigned bufferMs, std::unique_ptr<PcmPlayback> &out, unsigned backlogMs = 100,
                  unsigned maxBufferMs = 0);
  ~PcmPlayback();
  PcmPlayback(const PcmPlayback &) = delete;
  PcmPlayback &operator=(const PcmPlayback &) = delete;

  // Queues `n` samples; false when the stream failed (nothing queued). Any thread except the
  // loop's callbacks.
  bool write(const int16_t *samples, size_t n);
  // Samples waiting here for room in the server's buffer. Any thread.
  size_t backlog() const;
  // Samples dropped so far because the backlog was over its bound. Any thread.
  uint64_t droppedSamples() const;
  // The server's buffer target now, in ms. Any thread.
  unsigned bufferMs() const;
  // The server name of the sink the server connected the stream to. Any thread.
  std::string deviceName() const;

 private:
  PcmPlayback() = default;
  static void handleWritable(pa_stream *s, size_t bytes, void *self);
  static void handleUnderflow(pa_stream *s, void *self);
  void flush();  // loop lock held
  // Asks the server for a buffer of `ms` (loop lock held).
  void setBuffer(unsigned ms);
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
  // Guarded by the loop lock (write() takes it; the loop's callbacks hold it).
  std::deque<int16_t> m_backlog;
  size_t m_maxBacklog = 0;
  uint64_t m_dropped = 0;
  std::vector<int16_t> m_chunk;
  unsigned m_rate = 0;
  unsigned m_minBufferMs = 0, m_maxBufferMs = 0, m_bufferMs = 0;
  std::chrono::steady_clock::time_point m_lastDry;  // when the stream last ran dry (or opened)
};

}  // namespace platform::audio
