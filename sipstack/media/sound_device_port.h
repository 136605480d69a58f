// Bridge slot 0: the selected capture and playback streams, or the null sound device.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/pcm_stream.h"
#include "sipstack/media/bridge_port.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace sipstack::media {

class SoundDevicePort : public BridgePort {
 public:
  // Puts new streams in force (either may be null: no capture / no playback; both null is the
  // null sound device) and returns the previous ones, so that the caller closes them outside
  // the bridge's cycle. Any thread.
  void swapStreams(std::unique_ptr<platform::audio::PcmCapture> &capture,
                   std::unique_ptr<platform::audio::PcmPlayback> &playback);
  bool open() const;

  bool readFrame(int16_t *frame) override;
  void writeFrame(const int16_t *frame) override;
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override;

 private:
  mutable platform::audio::AudioMutex m_mutex;  // guards the two stream pointers
  std::unique_ptr<platform::audio::PcmCapture> m_capture;
  std::unique_ptr<platform::audio::PcmPlayback> m_playback;
  bool m_captureStarted = false;  // enough was recorded once to read whole frames
  size_t m_lowestQueued = 0;      // fewest samples queued at a read in this window
  unsigned m_windowReads = 0;     // reads in this window
  std::chrono::steady_clock::time_point m_lastRead;
};

}  // namespace sipstack::media
