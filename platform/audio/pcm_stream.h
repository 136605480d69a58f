// Mono 16-bit capture and playback streams on one sound device.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/device_stream.h"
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
class PcmCapture : public CaptureStream {
 public:
  // Opens source `serverName` (empty: the server's default) at `rate` Hz, mono, with 10 ms
  // fragments asked for (20 ms on PipeWire); at most `maxQueuedMs` wait in the queue (the oldest
  // go first). 0, or ECONNREFUSED (connection down), ENODEV (no such source or it failed),
  // ETIMEDOUT. Keeps `ctx` alive while the stream exists. Not from loop callbacks.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  std::unique_ptr<PcmCapture> &out, unsigned maxQueuedMs = 500);
  ~PcmCapture() override;
  PcmCapture(const PcmCapture &) = delete;
  PcmCapture &operator=(const PcmCapture &) = delete;

  // As CaptureStream; waitAvailable() not from the loop's callbacks.
  size_t read(int16_t *out, size_t n) override;
  bool waitAvailable(size_t n, int timeoutMs) override;
  size_t available() const override;
  size_t trim(size_t keep) override;
  unsigned pieceMs() const override;
  // The server name of the source the server connected the stream to. Any thread.
  std::string deviceName() const;

 private:
  PcmCapture() = default;
  static void handleRead(pa_stream *s, size_t bytes, void *self);
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
  size_t m_maxQueued = 0;
  unsigned m_pieceMs = 0;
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
// The server's buffer is set by the owner (setBufferMs), who decides how deep to play from the
// underruns counted here.
class PcmPlayback : public PlaybackStream {
 public:
  // Opens sink `serverName` (empty: the server's default) at `rate` Hz, mono, with a target
  // buffer of `bufferMs` (at least leastBufferMs()) and a backlog of up to `backlogMs` kept here. Errors as
  // PcmCapture::open.
  static int open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                  unsigned bufferMs, std::unique_ptr<PcmPlayback> &out, unsigned backlogMs = 100);
  ~PcmPlayback() override;
  PcmPlayback(const PcmPlayback &) = delete;
  PcmPlayback &operator=(const PcmPlayback &) = delete;

  // As PlaybackStream, not from the loop's callbacks.
  bool write(const int16_t *samples, size_t n) override;
  size_t queued() const override;
  uint64_t underruns() const override;
  void setBufferMs(unsigned ms) override;
  unsigned bufferMs() const override;
  // On PipeWire 80 ms (see kPipeWireLeastBufferMs), else 0. Any thread.
  unsigned leastBufferMs() const override;
  // As PlaybackStream: the server's word that it moved the stream (to another sink, a device
  // that came, or the default changed). Any thread.
  uint64_t moves() const override;
  // Samples waiting here for room in the server's buffer. Any thread.
  size_t backlog() const;
  // Samples dropped so far because the backlog was over its bound. Any thread.
  uint64_t droppedSamples() const;
  // The server name of the sink the server connected the stream to. Any thread.
  std::string deviceName() const;

 private:
  PcmPlayback() = default;
  static void handleWritable(pa_stream *s, size_t bytes, void *self);
  static void handleUnderflow(pa_stream *s, void *self);
  static void handleMoved(pa_stream *s, void *self);
  void flush();  // loop lock held
  // Asks the server for fresh timing once the last is older than a tenth of a second, one request
  // at a time (see kTimingRefreshUs). Loop lock held.
  void refreshTiming();
  std::shared_ptr<PulseContext> m_ctx;
  pa_stream *m_stream = nullptr;
  // Guarded by the loop lock (write() takes it; the loop's callbacks hold it).
  std::deque<int16_t> m_backlog;
  size_t m_maxBacklog = 0;
  uint64_t m_dropped = 0;
  std::vector<int16_t> m_chunk;
  unsigned m_rate = 0;
  unsigned m_bufferMs = 0;
  unsigned m_leastBufferMs = 0;
  uint64_t m_underruns = 0;
  uint64_t m_moves = 0;
  bool m_refreshTiming = false;            // on PipeWire
  pa_operation *m_timingUpdate = nullptr;  // the request in flight, or done and not released yet
};

}  // namespace platform::audio
