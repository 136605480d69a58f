// The media engine: conference bridge, call streams, sound devices and sound-file players.
#pragma once

#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/sound_devices.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/rtp_stream.h"
#include "sipstack/media_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sipstack::media {

class SoundDevicePort;

// Made when the SIP stack starts, destroyed when it stops (normally after every call stream it
// made; a stream left over is harmless: it keeps the stopped bridge alive until it goes).
// The bridge runs on the null sound device from the start. Unless a function says otherwise,
// any thread may call it; results are 0 or a MediaStatus.
class MediaEngine : public CallMediaFactory {
 public:
  // Ids that select the server's default devices.
  static constexpr int kDefaultCaptureDevice = -1;
  static constexpr int kDefaultPlaybackDevice = -2;

  // `log` receives the engine's own lines (a sound server lost and found again); any thread.
  explicit MediaEngine(std::function<void(const std::string &line)> log = {});
  ~MediaEngine() override;
  MediaEngine(const MediaEngine &) = delete;
  MediaEngine &operator=(const MediaEngine &) = delete;

  // A call's stream (an RtpStream) bound to `localHost`; nullptr when no RTP socket opens.
  // libre thread.
  std::unique_ptr<CallMedia> create(int callId, const std::string &localHost) override;

  // The mean time between the RTCP reports of the streams made from now on (5 s unless set;
  // tests shorten it).
  void setRtcpInterval(std::chrono::milliseconds interval) { m_rtcpInterval = interval.count(); }

  // Slot 0 is the sound device; calls with media and players have slots of their own.
  ConferenceBridge &bridge() { return *m_bridge; }

  // Re-reads the device list from the sound server. kMediaNoSoundServer when none answers.
  int refreshSoundDevices();
  // The list as last read (ids are indices into it); empty before the first refresh.
  std::vector<platform::audio::SoundDeviceInfo> soundDevices() const;
  // Opens capture device `captureId` (-1: default, else an id with input channels) and
  // playback device `playbackId` (-2: default, else an id with output channels) now and puts
  // them on slot 0; the previous devices close. On failure the previous devices stay:
  // kMediaInvalidDevice, kMediaNoSoundServer or kMediaDeviceOpenFailed.
  // The devices stay chosen by their server names: when the sound server goes away (restart,
  // crash) the bridge goes on with its timer, and once the server answers again (tried with
  // back-off) the same devices are opened again, or the defaults where one is gone.
  int setSoundDevice(int captureId, int playbackId);
  // Closes the sound devices; the bridge goes on clocking with its timer.
  int setNullSoundDevice();
  bool soundDeviceOpen() const;

  // A looping player of a WAVE file in a new slot, connected to nothing (silent until
  // connected; it plays on from where it was each time it is heard). kMediaFileNotFound,
  // kMediaFileUnreadable, kMediaFileFormat, kMediaBridgeFull.
  int createPlayer(const std::string &wavPath, int &slot);
  // Removes a player made by createPlayer. kMediaInvalidSlot for any other slot.
  int destroyPlayer(int slot);

 private:
  int ensureServer();  // m_mutex held
  // Opens `captureName` and `playbackName` (empty: the defaults). m_mutex held.
  int openPair(const std::string &captureName, const std::string &playbackName,
               std::unique_ptr<platform::audio::PcmCapture> &cap, std::unique_ptr<platform::audio::PcmPlayback> &play);
  // The same, put on slot 0.
  int openStreams(const std::string &captureName, const std::string &playbackName);  // m_mutex held
  // Takes slot 0 off the sound server (the bridge's timer goes on); m_mutex held, or the end.
  void closeStreams();
  void keepDevices();  // the reconnecting thread
  // After the sound server `lost` went away: takes its streams off slot 0. m_mutex held.
  void dropLostServer(const platform::audio::PulseContext *lost);
  // Opens the chosen devices again once the server answers; true when done (or nothing to do).
  bool reopenChosen();

  std::function<void(const std::string &)> m_log;
  std::atomic<int64_t> m_rtcpInterval{RtcpSession::kDefaultInterval.count()};  // in ms
  std::shared_ptr<SoundDevicePort> m_devicePort;
  std::shared_ptr<ConferenceBridge> m_bridge;
  mutable std::mutex m_mutex;  // guards m_ctx, m_devices, m_players, m_chosen, m_streamsCtx, m_serverBackAt; serialises device changes
  std::shared_ptr<platform::audio::PulseContext> m_ctx;
  std::vector<platform::audio::SoundDeviceInfo> m_devices;
  std::set<int> m_players;
  // The devices chosen by setSoundDevice (server names; empty: the default), kept while chosen.
  struct Chosen {
    std::string capture, playback;
  };
  std::optional<Chosen> m_chosen;
  const platform::audio::PulseContext *m_streamsCtx = nullptr;  // the connection slot 0's streams are on
  std::optional<std::chrono::steady_clock::time_point> m_serverBackAt;  // the lost server answered again
  std::mutex m_wakeMutex;  // guards m_stopping, m_lostCtx
  std::condition_variable m_wake;
  bool m_stopping = false;
  const platform::audio::PulseContext *m_lostCtx = nullptr;  // a connection that went away, not yet handled
  std::thread m_keeper;
};

}  // namespace sipstack::media
