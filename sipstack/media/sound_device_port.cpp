// Sound device port: whole frames from the recording queue with a bounded delay; frames
// written straight into the playback stream.
#include "sipstack/media/sound_device_port.h"

#include "sipstack/media/conference_bridge.h"

#include <algorithm>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
// Reading starts once a whole frame is queued; recording queued beyond two frames is old and is
// dropped down to one, so the capture side adds little delay whatever the two clocks do.
constexpr size_t kMaxQueued = 2 * kFrame;
constexpr size_t kKeepQueued = kFrame;
}  // namespace

void SoundDevicePort::swapStreams(std::unique_ptr<platform::audio::PcmCapture> &capture,
                                  std::unique_ptr<platform::audio::PcmPlayback> &playback) {
  std::lock_guard<std::mutex> g(m_mutex);
  std::swap(m_capture, capture);
  std::swap(m_playback, playback);
  m_captureStarted = false;
}

bool SoundDevicePort::open() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_capture || m_playback;
}

bool SoundDevicePort::readFrame(int16_t *frame) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_capture) return false;
  size_t queued = m_capture->available();
  if (!m_captureStarted) {
    if (queued < kKeepQueued) return false;
    m_captureStarted = true;
  }
  if (queued > kMaxQueued) m_capture->trim(kKeepQueued);
  size_t got = m_capture->read(frame, kFrame);
  std::fill(frame + got, frame + kFrame, int16_t(0));
  return got > 0;
}

void SoundDevicePort::writeFrame(const int16_t *frame) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_playback) m_playback->write(frame, kFrame);
}

}  // namespace sipstack::media
