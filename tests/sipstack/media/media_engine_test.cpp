// The media engine on a private PulseAudio server: device listing and selection, the null
// sound device, a player heard on the speaker, and a call through the sound devices with mute;
// on a private PipeWire, the latencies the call's streams ask for.
#include "sipstack/media/media_engine.h"

#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/sound_device_port.h"
#include "sipstack/media/stream_pair.h"
#include "sipstack/media/test_ports.h"

#include <algorithm>
#include <cstdlib>

using namespace sipstack;
using namespace sipstack::media;
using namespace testsupport;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;

// One server for the whole program: "Speaker" and "Headset" are playback devices whose monitors
// the tests record, "MicFeed" a sink the tests play into so that its monitor acts as a
// microphone.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new PulseServer({"Speaker", "MicFeed", "Headset"}); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_server->ok()) << "private pulseaudio did not start";
    ASSERT_EQ(ctx->connect("test"), 0);
    ASSERT_EQ(engine.refreshSoundDevices(), kMediaOk);
  }
  int deviceId(const std::string &serverName) {
    auto list = engine.soundDevices();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].serverName == serverName) return int(i);
    ADD_FAILURE() << "no device " << serverName;
    return -100;
  }
  std::unique_ptr<platform::audio::PcmCapture> openRecorder(const std::string &source) {
    std::unique_ptr<platform::audio::PcmCapture> cap;
    EXPECT_EQ(platform::audio::PcmCapture::open(ctx, source, kRate, cap), 0);
    return cap;
  }

  static inline PulseServer *s_server = nullptr;
  std::shared_ptr<platform::audio::PulseContext> ctx = std::make_shared<platform::audio::PulseContext>();
  TempDir dir;
  MediaEngine engine;
};
}  // namespace

TEST_F(EngineTest, DevicesAreListedAndSelectedByIdWithErrorsForWrongIds) {
  auto list = engine.soundDevices();
  ASSERT_EQ(list.size(), 6u);
  int speaker = deviceId("Speaker"), micMonitor = deviceId("MicFeed.monitor");
  EXPECT_EQ(list[size_t(speaker)].outputChannels, 2u);
  EXPECT_EQ(list[size_t(micMonitor)].inputChannels, 2u);
  struct Case {
    const char *label;
    int capture, playback;
  } wrong[] = {
      {"playback-only device as capture", speaker, -2},
      {"capture-only device as playback", -1, micMonitor},
      {"default playback id as capture", -2, -2},
      {"id past the list", -1, 6},
      {"negative id", -3, -2},
  };
  for (const auto &c : wrong) EXPECT_EQ(engine.setSoundDevice(c.capture, c.playback), kMediaInvalidDevice) << c.label;
  EXPECT_FALSE(engine.soundDeviceOpen());
  EXPECT_EQ(engine.setSoundDevice(-1, -2), kMediaOk);
  EXPECT_TRUE(engine.soundDeviceOpen());
  EXPECT_EQ(engine.setSoundDevice(micMonitor, speaker), kMediaOk);
  EXPECT_EQ(engine.setSoundDevice(speaker, speaker), kMediaInvalidDevice);
  EXPECT_TRUE(engine.soundDeviceOpen());  // a failed selection keeps the devices in use
  EXPECT_EQ(engine.setNullSoundDevice(), kMediaOk);
  EXPECT_FALSE(engine.soundDeviceOpen());
  // The bridge clocks on without a device while it carries something.
  int player = -1;
  ASSERT_EQ(engine.bridge().addPort(std::make_shared<testsupport::RecorderPort>(), player), kMediaOk);
  uint64_t before = engine.bridge().cycles();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(engine.bridge().cycles() - before, 3u);
  EXPECT_EQ(engine.bridge().removePort(player), kMediaOk);
}

// On PipeWire the streams' latencies set the cycle of their devices' graphs (the shortest
// asked, rounded down to a power of two of frames at 48 kHz). The call's recording asks for
// fragments of a frame, a cycle a busy machine keeps up with.
TEST(EngineOnPipeWireTest, TheCallsRecordingAsksForACycleABusyMachineKeepsUpWith) {
  const auto kinds = soundServerKinds();
  if (std::find(kinds.begin(), kinds.end(), SoundServerKind::PipeWire) == kinds.end()) GTEST_SKIP();
  SoundServer server(SoundServerKind::PipeWire, {"Speaker", "MicFeed"});
  ASSERT_TRUE(server.ok());
  MediaEngine engine;
  ASSERT_EQ(engine.refreshSoundDevices(), kMediaOk);
  const auto list = engine.soundDevices();
  int mic = -100, speaker = -100;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].serverName == "MicFeed.monitor") mic = int(i);
    if (list[i].serverName == "Speaker") speaker = int(i);
  }
  ASSERT_EQ(engine.setSoundDevice(mic, speaker), kMediaOk);
  EXPECT_GE(server.streamLatencyMs("source-outputs", "Call microphone"), 20.0);
}

// Devices on the system's own clock (a sound server's null sinks; most devices are near enough)
// are measured on it both ways, within the band where the call's audio passes through
// untouched (resampling at a ratio that moves wavers a steady tone's phase): the playback by
// what it really played, not by the server's requests, and the recording by the bridge's
// frames, not by the calls a busy machine's bridge made.
TEST_F(EngineTest, DevicesOnTheSystemsClockAreMeasuredOnIt) {
  std::unique_ptr<platform::audio::PcmPlayback> micPlayback;
  ASSERT_EQ(platform::audio::PcmPlayback::open(ctx, "MicFeed", kRate, 40, micPlayback), 0);
  ToneFeeder microphone(std::move(micPlayback), 700, kToneAmplitude, kRate);
  auto port = std::make_shared<SoundDevicePort>();
  {
    std::unique_ptr<platform::audio::PcmCapture> cap;
    std::unique_ptr<platform::audio::PcmPlayback> play;
    ASSERT_EQ(platform::audio::PcmCapture::open(ctx, "MicFeed.monitor", kRate, cap), 0);
    ASSERT_EQ(platform::audio::PcmPlayback::open(ctx, "Speaker", kRate,
                                                 SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs, play),
              0);
    std::unique_ptr<platform::audio::CaptureStream> capture = std::move(cap);
    std::unique_ptr<platform::audio::PlaybackStream> playback = std::move(play);
    port->swapStreams(capture, playback);
  }
  ConferenceBridge bridge(port);
  ASSERT_TRUE(callOnTheDevice(bridge, std::make_shared<PatternPort>(sineWave(1020, kToneAmplitude, kRate, kRate))));
  bridge.start();
  // A fit is trusted about seven seconds after it (re)started: after the first second, when
  // playing settles, or after an underrun, which a loaded machine's stalls bring early on. So
  // both paces are watched until each has been measured for five seconds (a minute at most).
  // Early on a server's latency still settles, which a young fit shows as a pace up to 0.08 %
  // off (so only the figures at the end are held to the band).
  double captureOff = 0, playbackOff = 0;
  int bothMeasuredFor = 0;
  SoundDevicePort::Figures last;
  for (int i = 0; i < 600 && bothMeasuredFor < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = port->figures();
    captureOff = std::max(captureOff, std::abs(last.capturePace - 1));
    playbackOff = std::max(playbackOff, std::abs(last.playbackPace - 1));
    bothMeasuredFor = last.capturePace != 1 && last.playbackPace != 1 ? bothMeasuredFor + 1 : 0;
  }
  bridge.stop();
  std::printf("paces measured off the system's clock by up to %.6f (recording), %.6f (playback); at the end "
              "%.6f, %.6f\n",
              captureOff, playbackOff, last.capturePace - 1, last.playbackPace - 1);
  EXPECT_NE(captureOff, 0.0) << "measured at all";
  EXPECT_NE(playbackOff, 0.0) << "measured at all";
  EXPECT_LT(std::abs(last.capturePace - 1), DriftCompensator::kPassBand);
  EXPECT_LT(std::abs(last.playbackPace - 1), DriftCompensator::kPassBand);
}

TEST_F(EngineTest, WithoutASoundServerDeviceOperationsFail) {
  std::string saved = getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (dir / "nothing").string()).c_str(), 1);
  MediaEngine lonely;
  EXPECT_EQ(lonely.refreshSoundDevices(), kMediaNoSoundServer);
  EXPECT_EQ(lonely.setSoundDevice(-1, -2), kMediaNoSoundServer);
  EXPECT_TRUE(lonely.soundDevices().empty());
  EXPECT_EQ(lonely.setNullSoundDevice(), kMediaOk);
  setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_EQ(mediaStatusText(kMediaNoSoundServer), "Sound server not available");
}

TEST_F(EngineTest, ALoopingToneOnSlotZeroIsHeardOnTheSpeaker) {
  auto rec = openRecorder("Speaker.monitor");
  ASSERT_EQ(engine.setSoundDevice(-1, deviceId("Speaker")), kMediaOk);
  int player = -1;
  EXPECT_EQ(engine.createPlayer((dir / "missing.wav").string(), player), kMediaFileNotFound);
  ASSERT_EQ(engine.createPlayer(writeTone(dir, 700), player), kMediaOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(rms(record(*rec, 300, kRate)), 50);  // created, not connected: silent
  ASSERT_EQ(engine.bridge().connect(player, 0), kMediaOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto got = record(*rec, 600, kRate);
  EXPECT_NEAR(medianToneAmplitude(got, 700, kRate), kToneAmplitude, 0.2 * kToneAmplitude);
  ASSERT_EQ(engine.bridge().disconnect(player, 0), kMediaOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(rms(record(*rec, 300, kRate)), 50);
  EXPECT_EQ(engine.destroyPlayer(0), kMediaInvalidSlot);
  EXPECT_EQ(engine.destroyPlayer(player), kMediaOk);
  EXPECT_EQ(engine.bridge().connect(player, 0), kMediaInvalidSlot);
}

TEST_F(EngineTest, ACallCarriesTheMicrophoneOutAndThePeerToTheSpeakerAndMuteSilencesOnlyTheMicrophone) {
  auto speaker = openRecorder("Speaker.monitor");
  std::unique_ptr<platform::audio::PcmPlayback> micPlayback;
  ASSERT_EQ(platform::audio::PcmPlayback::open(ctx, "MicFeed", kRate, 40, micPlayback), 0);
  ToneFeeder microphone(std::move(micPlayback), 700, kToneAmplitude, kRate);
  ASSERT_EQ(engine.setSoundDevice(deviceId("MicFeed.monitor"), deviceId("Speaker")), kMediaOk);

  LibreLoop loop;
  MediaEngine peerEngine;
  const AudioFormat pcmu{"PCMU", 8000, 1, 0, ""};
  End user = openEnd(loop, engine), peer = openEnd(loop, peerEngine);
  update(loop, user, negotiated(pcmu, peer.call->localRtpPort()));
  update(loop, peer, negotiated(pcmu, user.call->localRtpPort()));
  wire(peerEngine, peer, writeTone(dir, 1100));
  int slot = user.call->bridgeSlot();
  ASSERT_EQ(engine.bridge().connect(slot, 0), kMediaOk);  // the call is heard
  ASSERT_EQ(engine.bridge().connect(0, slot), kMediaOk);  // the microphone reaches the call
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_GT(medianToneAmplitude(listen(*peer.recorder, 600), 700, kRate), 0.6 * kToneAmplitude);
  EXPECT_GT(medianToneAmplitude(record(*speaker, 600, kRate), 1100, kRate), 0.6 * kToneAmplitude);

  ASSERT_EQ(engine.bridge().disconnect(0, slot), kMediaOk);  // mute
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(rms(listen(*peer.recorder, 500)), 50);
  EXPECT_GT(medianToneAmplitude(record(*speaker, 500, kRate), 1100, kRate), 0.6 * kToneAmplitude);

  // A device appearing during the call: the list is refreshed, the call's audio goes on.
  int module = s_server->addNullSink("UsbHeadset");
  ASSERT_GE(module, 0);
  EXPECT_EQ(engine.refreshSoundDevices(), kMediaOk);
  EXPECT_EQ(engine.soundDevices().size(), 8u);
  ASSERT_EQ(engine.bridge().connect(0, slot), kMediaOk);  // unmute
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(medianToneAmplitude(listen(*peer.recorder, 500), 700, kRate), 0.6 * kToneAmplitude);
  s_server->removeModule(module);
  EXPECT_EQ(engine.refreshSoundDevices(), kMediaOk);
  EXPECT_EQ(engine.soundDevices().size(), 6u);

  // Another playback device chosen during the call: the call is heard there from now on.
  auto headset = openRecorder("Headset.monitor");
  ASSERT_EQ(engine.setSoundDevice(deviceId("MicFeed.monitor"), deviceId("Headset")), kMediaOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(medianToneAmplitude(record(*headset, 500, kRate), 1100, kRate), 0.6 * kToneAmplitude);
  EXPECT_LT(rms(record(*speaker, 300, kRate)), 50);
  EXPECT_GT(medianToneAmplitude(listen(*peer.recorder, 500), 700, kRate), 0.6 * kToneAmplitude);

  close(loop, user);
  close(loop, peer);
}
