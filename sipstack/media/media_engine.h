// The media engine: conference bridge, call streams, sound devices and sound-file players.
#pragma once

#include "platform/audio/pulse_context.h"
#include "platform/audio/sound_devices.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/rtp_stream.h"
#include "sipstack/media_port.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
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

  MediaEngine();
  ~MediaEngine() override;
  MediaEngine(const MediaEngine &) = delete;
  MediaEngine &operator=(const MediaEngine &) = delete;

  // A call's stream (an RtpStream) bound to `localHost`; nullptr when no RTP socket opens.
  // libre thread.
  std::unique_ptr<CallMedia> create(int callId, const std::string &localHost) override;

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

  std::shared_ptr<SoundDevicePort> m_devicePort;
  std::shared_ptr<ConferenceBridge> m_bridge;
  mutable std::mutex m_mutex;  // guards m_ctx, m_devices, m_players; serialises device changes
  std::shared_ptr<platform::audio::PulseContext> m_ctx;
  std::vector<platform::audio::SoundDeviceInfo> m_devices;
  std::set<int> m_players;
};

}  // namespace sipstack::media
