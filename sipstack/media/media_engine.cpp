// Media engine: owns the bridge and its device port; opens sound devices through PulseAudio.
#include "sipstack/media/media_engine.h"

#include "platform/audio/pcm_stream.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/sound_device_port.h"
#include "sipstack/media/wav_player_port.h"

#include <cerrno>
#include <chrono>
#include <utility>

namespace sipstack::media {
namespace {

// Playback latency (server queue and device together): playing starts once two thirds of it is
// queued, which leaves the bridge's writes a cushion against a late cycle or a slow sound server.
// The sound device port starts it at 60 ms (what a clean call needs) and deepens it by a frame
// each time playback runs dry, up to 100 ms, giving a step back after a quiet spell
// (SoundDevicePort).
constexpr unsigned kPlaybackBufferMs = SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs;
constexpr unsigned kPlaybackBacklogMs = 100;

// A sound server that went away during a call is looked for again this often: soon after the
// loss (a restart takes a second or two), then every second.
constexpr platform::audio::ReconnectBackoff kReconnect{std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};

// A server that has just come back brings its devices a moment later (a desktop's session
// manager finds the hardware after the server answers): chosen devices that are missing are
// waited for this long before the call goes on the defaults.
constexpr auto kDeviceGrace = std::chrono::seconds(2);

int deviceError(int err) { return err == ECONNREFUSED ? kMediaNoSoundServer : kMediaDeviceOpenFailed; }

// `serverName` when the listing has it with channels of the kind, else "" (the default).
std::string presentOrDefault(const std::vector<platform::audio::SoundDeviceInfo> &devices,
                             const std::string &serverName, bool capture) {
  for (const auto &d : devices)
    if (d.serverName == serverName && (capture ? d.inputChannels : d.outputChannels) > 0) return serverName;
  return {};
}

// Puts opened streams (or none) in force on the port; the previous ones close here, outside the
// bridge's cycle.
void putInForce(SoundDevicePort &port, std::unique_ptr<platform::audio::CaptureStream> capture,
                std::unique_ptr<platform::audio::PlaybackStream> playback) {
  port.swapStreams(capture, playback);
}

std::string deviceText(const std::string &serverName) { return serverName.empty() ? "the default" : serverName; }

}  // namespace

MediaEngine::MediaEngine(std::function<void(const std::string &line)> log)
    : m_log(std::move(log)),
      m_devicePort(std::make_shared<SoundDevicePort>()),
      m_bridge(std::make_shared<ConferenceBridge>(m_devicePort)) {
  m_bridge->start();
  m_keeper = std::thread([this] { keepDevices(); });
}

MediaEngine::~MediaEngine() {
  {
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_keeper.join();
  m_bridge->stop();
  closeStreams();
  // The connection goes before the members its lost handler touches.
  std::lock_guard<std::mutex> g(m_mutex);
  m_ctx.reset();
}

std::unique_ptr<CallMedia> MediaEngine::create(int callId, const std::string &localHost) {
  return RtpStream::open(m_bridge, callId, localHost, std::chrono::milliseconds(m_rtcpInterval.load()));
}

int MediaEngine::ensureServer() {
  if (m_ctx) {
    platform::audio::PulseContext::Lock lock(*m_ctx);
    if (m_ctx->good()) return kMediaOk;
  }
  m_ctx.reset();  // gone away: connect anew
  auto ctx = std::make_shared<platform::audio::PulseContext>();
  ctx->setLostHandler([this, lost = ctx.get()] {
    {
      std::lock_guard<std::mutex> g(m_wakeMutex);
      m_lostCtx = lost;
    }
    m_wake.notify_all();
  });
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
  if (int st = openStreams(captureName, playbackName)) return st;
  m_chosen = Chosen{captureName, playbackName};
  return kMediaOk;
}

int MediaEngine::openPair(const std::string &captureName, const std::string &playbackName,
                          std::unique_ptr<platform::audio::PcmCapture> &cap,
                          std::unique_ptr<platform::audio::PcmPlayback> &play) {
  if (int err = platform::audio::PcmCapture::open(m_ctx, captureName, ConferenceBridge::kSampleRate, cap))
    return deviceError(err);
  if (int err = platform::audio::PcmPlayback::open(m_ctx, playbackName, ConferenceBridge::kSampleRate,
                                                   kPlaybackBufferMs, play, kPlaybackBacklogMs))
    return deviceError(err);
  return kMediaOk;
}

int MediaEngine::openStreams(const std::string &captureName, const std::string &playbackName) {
  std::unique_ptr<platform::audio::PcmCapture> cap;
  std::unique_ptr<platform::audio::PcmPlayback> play;
  if (int st = openPair(captureName, playbackName, cap, play)) return st;
  putInForce(*m_devicePort, std::move(cap), std::move(play));
  m_streamsCtx = m_ctx.get();
  return kMediaOk;  // the previous streams close here, outside the bridge's cycle
}

int MediaEngine::setNullSoundDevice() {
  std::lock_guard<std::mutex> g(m_mutex);
  closeStreams();
  m_chosen.reset();
  return kMediaOk;
}

void MediaEngine::closeStreams() {
  putInForce(*m_devicePort, nullptr, nullptr);
  m_streamsCtx = nullptr;
}

void MediaEngine::keepDevices() {
  auto wait = kReconnect.first;
  bool retrying = false;
  std::unique_lock<std::mutex> lk(m_wakeMutex);
  for (;;) {
    auto due = [this] { return m_stopping || m_lostCtx; };
    if (retrying)
      m_wake.wait_for(lk, wait, due);
    else
      m_wake.wait(lk, due);
    if (m_stopping) return;
    const platform::audio::PulseContext *lost = std::exchange(m_lostCtx, nullptr);
    lk.unlock();
    if (lost) {
      std::lock_guard<std::mutex> g(m_mutex);
      dropLostServer(lost);
      wait = kReconnect.first;
    } else {
      wait = kReconnect.after(wait);
    }
    retrying = !reopenChosen();
    lk.lock();
  }
}

void MediaEngine::dropLostServer(const platform::audio::PulseContext *lost) {
  if (m_streamsCtx == lost) {
    // Streams of a connection that is gone stay silent for good: the bridge's timer runs the
    // calls until the server is back.
    closeStreams();
    m_serverBackAt.reset();
    if (m_log && m_chosen) m_log("Sound server lost: the call audio waits for it");
  }
  if (m_ctx.get() == lost) m_ctx.reset();
}

bool MediaEngine::reopenChosen() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_chosen || m_streamsCtx) return true;
  if (ensureServer()) return false;
  platform::audio::SoundDeviceListing listing;
  if (platform::audio::listSoundDevices(*m_ctx, listing)) return false;
  m_devices = std::move(listing.devices);
  // A chosen device that did not come back with the server: its kind's default until it does.
  const std::string capture = presentOrDefault(m_devices, m_chosen->capture, true);
  const std::string playback = presentOrDefault(m_devices, m_chosen->playback, false);
  const auto now = std::chrono::steady_clock::now();
  if (!m_serverBackAt) m_serverBackAt = now;
  const bool waiting = now - *m_serverBackAt < kDeviceGrace;
  if ((capture != m_chosen->capture || playback != m_chosen->playback) && waiting) return false;
  std::unique_ptr<platform::audio::PcmCapture> cap;
  std::unique_ptr<platform::audio::PcmPlayback> play;
  if (openPair(capture, playback, cap, play)) return false;
  // A server whose session manager has not yet seen a device that it already lists connects a
  // stream meant for it to the default, and leaves it there: such streams are made again.
  if (waiting && ((!capture.empty() && cap->deviceName() != capture) ||
                  (!playback.empty() && play->deviceName() != playback)))
    return false;
  putInForce(*m_devicePort, std::move(cap), std::move(play));
  m_streamsCtx = m_ctx.get();
  m_serverBackAt.reset();
  if (m_log) m_log("Sound server back: the call audio is on " + deviceText(capture) + " and " + deviceText(playback));
  return true;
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
