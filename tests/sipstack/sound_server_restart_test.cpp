// A call's audio when the sound server restarts or crashes during the call, on PulseAudio and on
// PipeWire: our microphone reaches the peer again, and the peer is heard on our speaker again,
// on the devices chosen before. The peer (a second stack process) plays and records on a server
// of its own that stays up, so what it hears is our side alone.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "peer_process.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/media/signal_analysis.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;
using namespace testsupport;

namespace {

constexpr unsigned kRate = 16000;
constexpr double kAmplitude = 8000;
constexpr int kOurTone = 600;    // fed into our microphone
constexpr int kPeerTone = 900;   // played by the peer into the call
constexpr auto kBackWithin = std::chrono::seconds(5);

int deviceId(const std::string &name, bool capture) {
  std::vector<SoundDeviceInfo> devices;
  if (refreshAudioDevices() != kSuccess || enumSoundDevices(&devices, 20) != kSuccess) return -100;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == name && (capture ? devices[i].inputCount : devices[i].outputCount) > 0) return int(i);
  return -100;
}

// How long until `recorder` hears `freq` clearly in a 300 ms window; nullopt when not within `limit`.
std::optional<std::chrono::milliseconds> timeUntilHeard(platform::audio::PcmCapture &recorder, int freq,
                                                        std::chrono::steady_clock::time_point from,
                                                        std::chrono::seconds limit) {
  recorder.trim(0);
  while (std::chrono::steady_clock::now() - from < limit) {
    if (medianToneAmplitude(record(recorder, 300, kRate), freq, kRate) > 0.5 * kAmplitude)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  }
  return std::nullopt;
}

// This process's side on the server under test: a tone fed into the microphone sink, and a
// recorder of the speaker. Made again after each restart, as any client of the server would.
struct OurSide {
  std::shared_ptr<platform::audio::PulseContext> ctx = std::make_shared<platform::audio::PulseContext>();
  std::unique_ptr<ToneFeeder> microphone;
  std::unique_ptr<platform::audio::PcmCapture> speaker;

  bool open() {
    std::unique_ptr<platform::audio::PcmPlayback> feed;
    if (ctx->connect("test side") != 0 ||
        platform::audio::PcmPlayback::open(ctx, "MicA", kRate, 200, feed, 1000) != 0 ||
        platform::audio::PcmCapture::open(ctx, "SpeakerA.monitor", kRate, speaker) != 0)
      return false;
    microphone = std::make_unique<ToneFeeder>(std::move(feed), kOurTone, kAmplitude, kRate, 100);
    return true;
  }
};

class SoundServerRestartTest : public ::testing::TestWithParam<SoundServerKind> {};

std::string caseName(const ::testing::TestParamInfo<SoundServerKind> &info) { return soundServerName(info.param); }

}  // namespace

TEST_P(SoundServerRestartTest, ACallGetsItsChosenDevicesBackAfterARestartAndACrash) {
  TempDir dir;
  // The peer's server and its recorder come first: PULSE_SERVER names the last server made.
  SoundServer peerServer(SoundServerKind::PulseAudio, {"PeerSpeaker"});
  ASSERT_TRUE(peerServer.ok());
  auto peerCtx = std::make_shared<platform::audio::PulseContext>();
  ASSERT_EQ(peerCtx->connect("peer side"), 0);
  std::unique_ptr<platform::audio::PcmCapture> peerHears;
  ASSERT_EQ(platform::audio::PcmCapture::open(peerCtx, "PeerSpeaker.monitor", kRate, peerHears), 0);
  InteractivePeer bob({stackPeerPath(), "--user", "bob", "--auto-answer"});
  ASSERT_TRUE(bob.waitLine("READY"));
  uint16_t port = 0;
  for (const std::string &line : bob.lines())
    if (line.rfind("READY ", 0) == 0) port = uint16_t(std::stoi(line.substr(6)));
  ASSERT_EQ(bob.command("speaker PeerSpeaker"), "OK");

  // Ours: the chosen devices are not the server's defaults ("Other" is), so a call that came
  // back on the defaults would be heard nowhere.
  SoundServer server(GetParam(), {"Other", "MicA", "SpeakerA"});
  ASSERT_TRUE(server.ok());
  EventLog log;
  uint16_t tcpPort = 0, udpPort = 0;
  ASSERT_EQ(startStack(log, &tcpPort, &udpPort), kSuccess);
  AccountConfig account;
  account.id = "sip:alice@127.0.0.1";
  int accountId = -1;
  ASSERT_EQ(addAccount(account, true, &accountId), kSuccess);
  const int mic = deviceId("Monitor of MicA", true), speakerA = deviceId("SpeakerA", false);
  ASSERT_GE(mic, 0);
  ASSERT_GE(speakerA, 0);
  ASSERT_EQ(setSoundDevice(mic, speakerA), kSuccess);
  auto ours = std::make_unique<OurSide>();
  ASSERT_TRUE(ours->open());

  int call = -1;
  ASSERT_EQ(makeCall(accountId, "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp", &call), kSuccess);
  ASSERT_TRUE(log.waitCallState(call, InviteState::Confirmed));
  ASSERT_TRUE(log.waitFor([&] {
    CallInfo info;
    return getCallInfo(call, &info) == kSuccess && info.mediaStatus == MediaStatus::Active;
  }));
  int slot = -1;
  ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
  ASSERT_EQ(confConnect(0, slot), kSuccess);
  ASSERT_EQ(confConnect(slot, 0), kSuccess);
  std::string peerCall;
  ASSERT_TRUE(bob.waitLine("EVT INCOMING"));
  for (const std::string &line : bob.lines())
    if (line.rfind("EVT INCOMING ", 0) == 0) peerCall = line.substr(line.rfind(' ') + 1);
  platform::audio::MonoSound tone{kRate, sineWave(kPeerTone, kAmplitude, kRate, kRate)};
  const std::string tonePath = (dir / "peer.wav").string();
  ASSERT_EQ(platform::audio::writeWavFile(tonePath, tone), 0);
  ASSERT_EQ(bob.command("play " + peerCall + " " + tonePath).rfind("PLAYER", 0), 0u);
  ASSERT_EQ(bob.command("hear " + peerCall), "OK");

  EXPECT_TRUE(timeUntilHeard(*peerHears, kOurTone, std::chrono::steady_clock::now(), kBackWithin))
      << "the peer does not hear us before any restart";
  EXPECT_TRUE(timeUntilHeard(*ours->speaker, kPeerTone, std::chrono::steady_clock::now(), kBackWithin))
      << "we do not hear the peer before any restart";
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "restart");
    ours.reset();
    server.stop(crash);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server.start());
    const auto back = std::chrono::steady_clock::now();
    ours = std::make_unique<OurSide>();
    ASSERT_TRUE(ours->open());
    const auto peerHearsUs = timeUntilHeard(*peerHears, kOurTone, back, kBackWithin);
    const auto weHearPeer = timeUntilHeard(*ours->speaker, kPeerTone, back, kBackWithin);
    EXPECT_TRUE(peerHearsUs) << "our microphone did not reach the peer again";
    EXPECT_TRUE(weHearPeer) << "the peer is not heard on our speaker again; the server's streams:\n"
                            << server.pactl({"list", "sink-inputs"}) << server.pactl({"list", "short", "sinks"});
    std::printf("%s %s: the peer hears us %lld ms after the server was back, we hear it after %lld ms\n",
                soundServerName(GetParam()), crash ? "crash" : "restart",
                peerHearsUs ? (long long)peerHearsUs->count() : -1LL, weHearPeer ? (long long)weHearPeer->count() : -1LL);
    CallInfo info;
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_EQ(info.state, InviteState::Confirmed);
  }
  EXPECT_EQ(hangupCall(call), kSuccess);
  ours.reset();
  destroy();
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerRestartTest, ::testing::ValuesIn(soundServerKinds()), caseName);
