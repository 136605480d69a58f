// Bridge slot 0: the selected capture and playback streams, or the null sound device.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/device_stream.h"
#include "sipstack/media/bridge_port.h"
#include "sipstack/media/device_playback.h"
#include "sipstack/media/device_recording.h"

#include <chrono>
#include <functional>
#include <memory>

namespace sipstack::media {

// The device runs on its own clock, the bridge on the system's: what passes each way is
// resampled a little (DriftCompensator) so that the recording and the playback queues keep
// their level however far the clocks are apart, without a dropped or repeated piece. The
// recording (DeviceRecording) and the playback (DevicePlayback) keep their own state; the port
// puts them in slot 0 under one lock.
class SoundDevicePort : public BridgePort {
 public:
  // The playback buffer in steps of a frame (DevicePlayback).
  static constexpr unsigned kPlaybackStepMs = DevicePlayback::kStepMs;
  static constexpr unsigned kMinPlaybackSteps = DevicePlayback::kMinSteps, kMaxPlaybackSteps = DevicePlayback::kMaxSteps;
  static constexpr uint64_t kPlaybackQuietFrames = DevicePlayback::kQuietFrames;

  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the time the port goes by to tell a recording left unread (tests simulate it).
  explicit SoundDevicePort(TimeSource now = &std::chrono::steady_clock::now);

  // Puts new streams in force (either may be null: no capture / no playback; both null is the
  // null sound device) and returns the previous ones, so that the caller closes them outside
  // the bridge's cycle. Any thread.
  void swapStreams(std::unique_ptr<platform::audio::CaptureStream> &capture,
                   std::unique_ptr<platform::audio::PlaybackStream> &playback);
  bool open() const;

  bool readFrame(int16_t *frame) override;
  void writeFrame(const int16_t *frame) override;
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override;
  bool readsOnArrival() const override;

  // What the port holds to, for tests and measurements. Any thread.
  struct Figures {
    double captureRatio = 1, playbackRatio = 1;  // input samples per output sample
    size_t captureQueued = 0;                    // samples recorded and not sent yet
    bool captureResampling = false, playbackResampling = false;  // else passed through untouched
    double capturePace = 1, playbackPace = 1;  // the device's pace measured against the bridge's
    unsigned playbackBufferMs = 0;  // the depth played at (the server's buffer follows when playing restarts)
  };
  Figures figures() const;

 private:
  mutable platform::audio::AudioMutex m_mutex;  // guards both halves
  DeviceRecording m_recording;
  DevicePlayback m_playback;
};

}  // namespace sipstack::media
