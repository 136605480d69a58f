// Sound device port: the recording and the playback halves in bridge slot 0, under one lock.
#include "sipstack/media/sound_device_port.h"

#include <mutex>

namespace sipstack::media {

SoundDevicePort::SoundDevicePort(TimeSource now) : m_recording(now), m_playback(now) {}

void SoundDevicePort::swapStreams(std::unique_ptr<platform::audio::CaptureStream> &capture,
                                  std::unique_ptr<platform::audio::PlaybackStream> &playback) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  m_recording.swapStream(capture);
  m_playback.swapStream(playback);
}

bool SoundDevicePort::open() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_recording.open() || m_playback.open();
}

bool SoundDevicePort::readFrame(int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_recording.readFrame(frame);
}

void SoundDevicePort::writeFrame(const int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  m_playback.writeFrame(frame);
}

bool SoundDevicePort::waitFrameReady(std::chrono::steady_clock::time_point until) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_recording.waitFrameReady(until);
}

bool SoundDevicePort::readsOnArrival() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_recording.readsOnArrival();
}

SoundDevicePort::Figures SoundDevicePort::figures() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  const DeviceRecording::Figures recording = m_recording.figures();
  const DevicePlayback::Figures playback = m_playback.figures();
  Figures f;
  f.captureRatio = recording.drift.ratio;
  f.captureResampling = recording.drift.resampling;
  f.capturePace = recording.drift.pace;
  f.captureQueued = recording.queued;
  f.playbackRatio = playback.drift.ratio;
  f.playbackResampling = playback.drift.resampling;
  f.playbackPace = playback.drift.pace;
  f.playbackBufferMs = playback.bufferMs;
  return f;
}

}  // namespace sipstack::media
