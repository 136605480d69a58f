// Media engine: owns the bridge and its device port; opens sound devices through PulseAudio.
#include "sipstack/media/media_engine.h"

#include "platform/audio/pcm_stream.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/sound_device_port.h"
#include "sipstack/media/wav_player_port.h"

#include <cerrno>

namespace sipstack::media {
namespace {

// Playback latency (server queue and device together): playing starts once two thirds of it is
// queued, which leaves the bridge's writes a cushion against a late cycle or a slow sound server.
// It starts shallow and deepens by a frame each time playback runs dry, up to the ceiling.
constexpr unsigned kPlaybackBufferMs = 60;
constexpr unsigned kMaxPlaybackBufferMs = 100;
constexpr unsigned kPlaybackBacklogMs = 100;

int deviceError(int err) { return err == ECONNREFUSED ? kMediaNoSoundServer : kMediaDeviceOpenFailed; }

}  // namespace

MediaEngine::MediaEngine()
    : m_devicePort(std::make_shared<SoundDevicePort>()), m_bridge(std::make_shared<ConferenceBridge>(m_devicePort)) {
  m_bridge->start();
}

MediaEngine::~MediaEngine() {
  m_bridge->stop();
  std::unique_ptr<platform::audio::PcmCapture> cap;
  std::unique_ptr<platform::audio::PcmPlayback> play;
  m_devicePort->swapStreams(cap, play);
}

std::unique_ptr<CallMedia> MediaEngine::create(int callId, const std::string &localHost) {
  return RtpStream::open(m_bridge, callId, localHost);
}

int MediaEngine::ensureServer() {
  if (m_ctx) {
    platform::audio::PulseContext::Lock lock(*m_ctx);
    if (m_ctx->good()) return kMediaOk;
  }
  m_ctx.reset();  // gone away: connect anew
  auto ctx = std::make_shared<platform::audio::PulseContext>();
  if (ctx->connect("softphone audio")) return kMediaNoSoundServer;
  ctx->raiseLoopPriority();  // its thread moves the recording into the capture queue
  m_ctx = ctx;
  return kMediaOk;
}

int MediaEngine::refreshSoundDevices() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (int st = ensureServer()) return st;
  platform::audio::SoundDeviceListing listing;
  if (int err = platform::audio::listSoundDevices(*m_ctx, listing)) return deviceError(err == ETIMEDOUT ? ECONNREFUSED : err);
  m_devices = std::move(listing.devices);
  return kMediaOk;
}

std::vector<platform::audio::SoundDeviceInfo> MediaEngine::soundDevices() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_devices;
}

int MediaEngine::setSoundDevice(int captureId, int playbackId) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (int st = ensureServer()) return st;
  if (m_devices.empty()) {
    platform::audio::SoundDeviceListing listing;
    if (platform::audio::listSoundDevices(*m_ctx, listing) == 0) m_devices = std::move(listing.devices);
  }
  auto resolve = [this](int id, int defaultId, bool capture, std::string &name) {
    if (id == defaultId) return true;
    if (id < 0 || size_t(id) >= m_devices.size()) return false;
    const auto &d = m_devices[size_t(id)];
    if ((capture ? d.inputChannels : d.outputChannels) == 0) return false;
    name = d.serverName;
    return true;
  };
  std::string captureName, playbackName;
  if (!resolve(captureId, kDefaultCaptureDevice, true, captureName) ||
      !resolve(playbackId, kDefaultPlaybackDevice, false, playbackName))
    return kMediaInvalidDevice;
  std::unique_ptr<platform::audio::PcmCapture> cap;
  std::unique_ptr<platform::audio::PcmPlayback> play;
  if (int err = platform::audio::PcmCapture::open(m_ctx, captureName, ConferenceBridge::kSampleRate, cap))
    return deviceError(err);
  if (int err = platform::audio::PcmPlayback::open(m_ctx, playbackName, ConferenceBridge::kSampleRate,
                                                   kPlaybackBufferMs, play, kPlaybackBacklogMs,
                                                   kMaxPlaybackBufferMs))
    return deviceError(err);
  m_devicePort->swapStreams(cap, play);
  return kMediaOk;  // the previous streams close here, outside the bridge's cycle
}

int MediaEngine::setNullSoundDevice() {
  std::lock_guard<std::mutex> g(m_mutex);
  std::unique_ptr<platform::audio::PcmCapture> cap;
  std::unique_ptr<platform::audio::PcmPlayback> play;
  m_devicePort->swapStreams(cap, play);
  return kMediaOk;
}

bool MediaEngine::soundDeviceOpen() const { return m_devicePort->open(); }

int MediaEngine::createPlayer(const std::string &wavPath, int &slot) {
  std::shared_ptr<WavPlayerPort> port;
  if (int st = WavPlayerPort::load(wavPath, port)) return st;
  std::lock_guard<std::mutex> g(m_mutex);
  if (int st = m_bridge->addPort(port, slot)) return st;
  m_players.insert(slot);
  return kMediaOk;
}

int MediaEngine::destroyPlayer(int slot) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_players.count(slot)) return kMediaInvalidSlot;
  m_players.erase(slot);
  return m_bridge->removePort(slot);
}

}  // namespace sipstack::media
