// What the media path needs of a sound device's streams, whatever serves them: a recording
// queue and a playback queue, each on the device's own clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::audio {

// Mono 16-bit samples recorded by a device, waiting to be read.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Takes up to `n` of the oldest samples; returns how many. Any thread.
  virtual size_t read(int16_t *out, size_t n) = 0;
  // Waits up to `timeoutMs` (>= 0) until at least `n` samples are queued; true when they are.
  virtual bool waitAvailable(size_t n, int timeoutMs) = 0;
  // Samples waiting. Any thread.
  virtual size_t available() const = 0;
  // Drops the oldest samples so that at most `keep` remain, and returns how many it dropped:
  // one step under the queue's lock, so a piece the server appends meanwhile is counted too
  // (or kept). Any thread.
  virtual size_t trim(size_t keep) = 0;
  // The pieces the server hands the recording over in, as asked for, in ms (0: not known).
  virtual unsigned pieceMs() const { return 0; }
};

// Mono 16-bit samples on their way to a device.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Queues `n` samples; false when the stream failed (nothing queued). Any thread.
  virtual bool write(const int16_t *samples, size_t n) = 0;
  // Samples written and not played yet (an estimate that may run up to a server request ahead
  // of the truth). Any thread.
  virtual size_t queued() const = 0;
  // Times the device ran dry so far; after each, playing starts again once two thirds of the
  // buffer are queued. Any thread.
  virtual uint64_t underruns() const = 0;
  // The buffer the device keeps (and two thirds of it to start playing), in ms. Any thread.
  virtual void setBufferMs(unsigned ms) = 0;
  virtual unsigned bufferMs() const = 0;
  // The shallowest buffer the server plays from without running dry (0: no floor of its own).
  virtual unsigned leastBufferMs() const { return 0; }
  // Times the server moved the stream to another device so far (a headset that came and became
  // the default): queued() counts that device's latency from then on, and its clock. Any thread.
  virtual uint64_t moves() const { return 0; }
};

}  // namespace platform::audio
