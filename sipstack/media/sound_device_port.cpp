// Sound device port: whole frames from the recording queue with a small, steady cushion;
// frames written into the playback stream, which keeps what does not fit yet.
#include "sipstack/media/sound_device_port.h"

#include "sipstack/media/conference_bridge.h"

#include <algorithm>
#include <chrono>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
// The recording arrives in pieces of 10 ms. While it is heard it paces the bridge (a cycle runs as
// soon as a whole frame is recorded), so reading starts with one frame queued and each frame
// goes out at once. When the recording falls behind, the cycle waits this long for the rest of
// a frame rather than send a frame with a hole in it.
constexpr size_t kPiece = ConferenceBridge::kSampleRate / 100;
constexpr size_t kStartQueued = kFrame;
constexpr int kMaxWaitMs = 10;
// A backlog that stays over the start level plus a piece and a frame for a whole window (the device's clock
// runs faster than the bridge's, or a stall longer than the bridge catches up on) is old
// audio: it is dropped, once per window at most, down to the start level.
constexpr unsigned kWindowReads = 50;  // one second
constexpr size_t kExcess = kStartQueued + kPiece + kFrame;
// Longer than the bridge's clock runs late before it gives up catching up.
constexpr auto kStaleAfter = std::chrono::milliseconds(8 * ConferenceBridge::kFrameMs);
}  // namespace

void SoundDevicePort::swapStreams(std::unique_ptr<platform::audio::PcmCapture> &capture,
                                  std::unique_ptr<platform::audio::PcmPlayback> &playback) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  std::swap(m_capture, capture);
  std::swap(m_playback, playback);
  m_captureStarted = false;
}

bool SoundDevicePort::open() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_capture || m_playback;
}

bool SoundDevicePort::readFrame(int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!m_capture) return false;
  size_t queued = m_capture->available();
  // Not read for longer than the bridge ever catches up on (nobody listened, or a long stall):
  // what waits is old, so reading starts afresh from the newest recording.
  const auto now = std::chrono::steady_clock::now();
  if (m_captureStarted && now - m_lastRead > kStaleAfter) m_captureStarted = false;
  m_lastRead = now;
  if (!m_captureStarted) {
    if (queued < kStartQueued) return false;
    if (queued > kStartQueued) m_capture->trim(kStartQueued);
    queued = kStartQueued;
    m_captureStarted = true;
    m_lowestQueued = queued;
    m_windowReads = 0;
  }
  if (queued < kFrame) {
    if (!m_capture->waitAvailable(kFrame, kMaxWaitMs)) {
      // The recording stalled: send nothing this cycle and start over with the cushion, keeping
      // what was recorded (no half frame padded with silence).
      m_captureStarted = false;
      return false;
    }
    queued = m_capture->available();
  }
  m_lowestQueued = std::min(m_lowestQueued, queued);
  if (++m_windowReads >= kWindowReads) {
    if (m_lowestQueued >= kExcess) m_capture->trim(queued - (m_lowestQueued - kStartQueued));
    m_windowReads = 0;
    m_lowestQueued = m_capture->available();
  }
  return m_capture->read(frame, kFrame) == kFrame;
}

bool SoundDevicePort::waitFrameReady(std::chrono::steady_clock::time_point until) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!m_capture) return false;
  const auto now = std::chrono::steady_clock::now();
  const int ms = until > now ? int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()) : 0;
  return m_capture->waitAvailable(kFrame, ms);
}

void SoundDevicePort::writeFrame(const int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (m_playback) m_playback->write(frame, kFrame);
}

}  // namespace sipstack::media
