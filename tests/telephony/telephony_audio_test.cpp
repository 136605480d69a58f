// Call audio of the telephony engine on a private PulseAudio server whose null sinks act as
// speakers and whose sink monitors act as microphones: mute through the peer's hold and resume,
// no microphone in a call we hold, the microphone back after a refused hold, a failed transfer
// giving the call its audio back, conference mode, call levels, ring and dial tones, the busy
// sound on a 486, the device listing, the stored device found by its name, and device changes
// reaching the UI, also from a sound server (PulseAudio or PipeWire) that comes after the start
// or restarts.
#include "telephony/call_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/main_settings.h"
#include "core/settings_fixture.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/media/signal_analysis.h"
#include "sipstack/peer_process.h"
#include "sipstack/sip_stack.h"
#include "support/temp_dir.h"
#include "telephony/audio_devices.h"
#include "telephony/call_control.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/tones.h"
#include "telephony_harness.h"
#include "uichannel/request_dispatcher.h"

using namespace telephonytest;
using namespace testsupport;
using sipstacktest::InteractivePeer;
using sipstacktest::PeerProcess;

namespace {

constexpr unsigned kRate = 16000;
constexpr double kAmplitude = 8000;
constexpr int kMicFreq = 700;  // what our microphone picks up

class TelephonyAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsettings::UseTestDeployment();
    s_server = new PulseServer({"SpeakerA", "SpeakerB", "SpeakerC", "MicFeed"});
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_server->ok()) << "private pulseaudio did not start";
    ASSERT_TRUE(s_server->setDefaultSink("SpeakerA"));
    ASSERT_EQ(m_ctx->connect("telephony audio test"), 0);
    std::unique_ptr<platform::audio::PcmPlayback> feed;
    ASSERT_EQ(platform::audio::PcmPlayback::open(m_ctx, "MicFeed", kRate, 60, feed), 0);
    m_micFeed = std::make_unique<ToneFeeder>(std::move(feed), kMicFreq, kAmplitude, kRate);
    ASSERT_TRUE(m_ui.ok());
    ASSERT_TRUE(StartLoopbackStack(&m_tcpPort));
    useDevices("Monitor of MicFeed", "SpeakerA");
  }
  void TearDown() override {
    DestroySipStack();
    CallsMap.Clear();
    ForgetCallAudioState();
    ConferenceMode = 0;
    SetSipTransportAddress("");
  }

  // The id of a device of the listing by its name.
  int64_t deviceId(const std::string &name, bool input) {
    AudioInfo_Structure info;
    EXPECT_EQ(EnumAudio(info), sipstack::kSuccess);
    for (const auto &device : input ? info.input : info.output) {
      if (device.name == name) return device.id;
    }
    ADD_FAILURE() << "no device " << name;
    return -100;
  }
  void useDevices(const std::string &mic, const std::string &speaker) {
    CallsMap.SetSoundDevices(static_cast<int>(deviceId(mic, true)), static_cast<int>(deviceId(speaker, false)));
    ASSERT_EQ(CallsMap.ApplySoundDevices(), sipstack::kSuccess);
  }

  std::unique_ptr<platform::audio::PcmCapture> speaker(const std::string &name) {
    std::unique_ptr<platform::audio::PcmCapture> cap;
    EXPECT_EQ(platform::audio::PcmCapture::open(m_ctx, name + ".monitor", kRate, cap), 0);
    return cap;
  }
  static double level(platform::audio::PcmCapture &cap, int freq, int ms = 400) {
    return medianToneAmplitude(record(cap, ms, kRate), freq, kRate);
  }
  // Waits until the tone is heard (or, with heard false, silent) on `cap`.
  static bool waitLevel(platform::audio::PcmCapture &cap, int freq, bool heard) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const double l = level(cap, freq, 300);
      if (heard ? l > 0.3 * kAmplitude : l < 0.05 * kAmplitude) return true;
    }
    return false;
  }

  // A stack peer that answers at once and plays its bridge on `speakerName`.
  std::unique_ptr<InteractivePeer> startPeer(const std::string &user, const std::string &speakerName,
                                             uint16_t *port) {
    auto peer = std::make_unique<InteractivePeer>(
        std::vector<std::string>{sipstacktest::stackPeerPath(), "--user", user, "--auto-answer"});
    EXPECT_TRUE(peer->waitLine("READY "));
    for (const auto &line : peer->lines()) {
      if (line.rfind("READY ", 0) == 0) *port = static_cast<uint16_t>(std::stoi(line.substr(6)));
    }
    EXPECT_EQ(peer->command("speaker " + speakerName), "OK");
    return peer;
  }
  // The peer's id of its newest incoming call.
  static int peerCall(InteractivePeer &peer) {
    int id = -1;
    peer.waitLine("EVT INCOMING ");
    for (const auto &line : peer.lines()) {
      if (line.rfind("EVT INCOMING ", 0) == 0) id = std::stoi(line.substr(line.rfind(' ') + 1));
    }
    return id;
  }

  // Calls the peer at `port` and waits until the call's audio is connected by the pump.
  int call(uint16_t port, const std::string &number) {
    sipstack::AccountConfig account;
    account.id = "sip:alice@127.0.0.1:" + std::to_string(port);
    int accountId = -1;
    EXPECT_EQ(sipstack::addAccount(account, true, &accountId), sipstack::kSuccess);
    int id = -1;
    EXPECT_EQ(MakeCall(id, accountId, number, "tcp"), sipstack::kSuccess);
    CallsMap.Add(id, number);
    EXPECT_TRUE(waitMedia(id, sipstack::MediaStatus::Active));
    return id;
  }
  bool waitMedia(int id, sipstack::MediaStatus status) {
    return WaitUntil([&] {
      sipstack::CallInfo info;
      return sipstack::getCallInfo(id, &info) == sipstack::kSuccess && info.mediaStatus == status;
    });
  }
  std::string writeTone(int freq, unsigned rate = kRate, unsigned seconds = 1) {
    platform::audio::MonoSound sound{rate, sineWave(freq, kAmplitude, rate, size_t(rate) * seconds)};
    const std::string path =
        (m_dir / ("tone" + std::to_string(freq) + "-" + std::to_string(seconds) + "s.wav")).string();
    EXPECT_EQ(platform::audio::writeWavFile(path, sound), 0);
    return path;
  }

  // baresip (user 0301) answering at once, playing what it receives on SpeakerB and sending a tone of
  // `freq` for a minute.
  std::unique_ptr<PeerProcess> startBaresipPeer(int freq, uint16_t *port) {
    return sipstacktest::startBaresip(m_dir / "bob", "0301", "pulse,SpeakerB", writeTone(freq, 8000, 60), {}, port);
  }
  // SIPp running a server scenario; *port gets its port.
  std::unique_ptr<PeerProcess> startSipp(const std::string &scenario, uint16_t *port) {
    bool listening = false;
    auto sipp = sipstacktest::startSippServer(scenario, m_dir.path(), port, &listening);
    EXPECT_TRUE(listening) << sipp->output();
    return sipp;
  }
  // Calls the stack peer at `port` and has it play the call on its speaker; *peerCallId gets
  // the peer's id of the call.
  int callHeardByPeer(InteractivePeer &peer, uint16_t port, int *peerCallId) {
    const int id = call(port, "0301");
    *peerCallId = peerCall(peer);
    EXPECT_EQ(peer.command("hear " + std::to_string(*peerCallId)), "OK");
    return id;
  }

  // Records `ms` in windows of 100 ms and returns the tone's amplitude in each.
  static std::vector<double> windowLevels(platform::audio::PcmCapture &cap, int freq, int ms,
                                          const std::function<void(size_t window)> &each = {}) {
    std::vector<double> levels;
    for (int at = 0; at < ms; at += 100) {
      if (each) each(levels.size());
      const auto window = record(cap, 100, kRate);
      levels.push_back(toneAmplitude(window, freq, kRate));
    }
    return levels;
  }

  static inline PulseServer *s_server = nullptr;
  std::shared_ptr<platform::audio::PulseContext> m_ctx = std::make_shared<platform::audio::PulseContext>();
  std::unique_ptr<ToneFeeder> m_micFeed;
  RunLog m_log;
  TempDir m_dir;
  UiClient m_ui;
  EventPump m_pump{m_ui};
  uint16_t m_tcpPort = 0;
};

TEST_F(TelephonyAudioTest, MuteSurvivesThePeersHoldAndResume) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  auto atBob = speaker("SpeakerB");
  int bobCall = -1;
  const int id = callHeardByPeer(*bob, port, &bobCall);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true)) << "bob hears our microphone";

  ASSERT_EQ(MuteMeInCall(id), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, false));
  const size_t mediaEvents = m_pump.handled(Event_MediaState);
  ASSERT_EQ(bob->command("hold " + std::to_string(bobCall)), "OK");
  ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::RemoteHold));
  ASSERT_EQ(bob->command("unhold " + std::to_string(bobCall)), "OK");
  ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::Active));
  ASSERT_TRUE(WaitUntil([&] { return m_pump.handled(Event_MediaState) >= mediaEvents + 2; }));
  EXPECT_LT(level(*atBob, kMicFreq), 0.05 * kAmplitude) << "still muted after the resume";

  ASSERT_EQ(UnmuteMeInCall(id), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));

  // A failed all-calls mute puts back only what it changed: this call was unmuted before.
  EXPECT_NE(MuteMeInAllCalls({id, 3}), sipstack::kSuccess);
  EXPECT_GT(level(*atBob, kMicFreq), 0.3 * kAmplitude);
  // ...and a call muted before stays muted through a failed all-calls mute listing it.
  ASSERT_EQ(MuteMeInCall(id), sipstack::kSuccess);
  EXPECT_NE(MuteMeInAllCalls({id, 3}), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, false));
  // The mirror image: a failed all-calls unmute re-mutes what it unmuted.
  EXPECT_NE(UnmuteMeInAllCalls({id, 3}), sipstack::kSuccess);
  EXPECT_LT(level(*atBob, kMicFreq), 0.05 * kAmplitude);
  EXPECT_EQ(UnmuteMeInAllCalls({id}), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));
  ASSERT_EQ(HangupCall(id), sipstack::kSuccess);
}

// While we hold a call the peer hears nothing of our microphone, from the hold request to the
// resume; the resume brings the microphone back unless the call is muted.
TEST_F(TelephonyAudioTest, HeldCallsCarryNothingOfTheMicrophone) {
  uint16_t port = 0;
  auto bob = startBaresipPeer(500, &port);
  ASSERT_TRUE(bob);
  auto atBob = speaker("SpeakerB");
  const int id = call(port, "0301");
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true)) << "bob hears our microphone\n" << bob->output();
  const struct {
    const char *name;
    bool mutedBefore;
    bool unmutedWhileHeld;
    bool heardAfterResume;
  } cases[] = {
      {"hold and resume", false, false, true},
      {"muted, held, resumed", true, false, false},
      {"muted, held, unmuted while held, resumed", true, true, true},
  };
  // What was already on its way when the hold began may still play this long (a loaded
  // machine stretches the path); the rest of the hold must be silent.
  constexpr size_t kDrainWindows = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mutedBefore) {
      ASSERT_EQ(MuteMeInCall(id), sipstack::kSuccess);
      ASSERT_TRUE(waitLevel(*atBob, kMicFreq, false));
    }
    ASSERT_EQ(HoldCall(id), sipstack::kSuccess);
    const auto levels = windowLevels(*atBob, kMicFreq, 3500, [&](size_t window) {
      if (c.unmutedWhileHeld && window == 15) EXPECT_EQ(UnmuteMeInCall(id), sipstack::kSuccess);
    });
    ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::LocalHold));
    const auto loudest = std::max_element(levels.begin() + kDrainWindows, levels.end());
    EXPECT_LT(*loudest, 0.05 * kAmplitude)
        << "bob hears our microphone " << (loudest - levels.begin()) * 100 << " ms into the hold";
    const size_t mediaEvents = m_pump.handled(Event_MediaState);
    ASSERT_EQ(UnholdCall(id), sipstack::kSuccess);
    ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::Active));
    ASSERT_TRUE(WaitUntil([&] { return m_pump.handled(Event_MediaState) > mediaEvents; }));
    if (c.heardAfterResume) {
      EXPECT_TRUE(waitLevel(*atBob, kMicFreq, true)) << "the resume brings the microphone back";
    } else {
      EXPECT_LT(level(*atBob, kMicFreq, 1500), 0.05 * kAmplitude) << "still muted after the resume";
      ASSERT_EQ(UnmuteMeInCall(id), sipstack::kSuccess);
      ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));
    }
  }
  ASSERT_EQ(HangupCall(id), sipstack::kSuccess);
}

// Held by both sides: when the peer resumes first, our hold still keeps the microphone away.
TEST_F(TelephonyAudioTest, CallHeldByBothSidesCarriesNothingOfTheMicrophone) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  auto atBob = speaker("SpeakerB");
  int bobCall = -1;
  const int id = callHeardByPeer(*bob, port, &bobCall);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));
  ASSERT_EQ(bob->command("hold " + std::to_string(bobCall)), "OK");
  ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::RemoteHold));
  ASSERT_EQ(HoldCall(id), sipstack::kSuccess);
  ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::LocalHold));
  const size_t mediaEvents = m_pump.handled(Event_MediaState);
  ASSERT_EQ(bob->command("unhold " + std::to_string(bobCall)), "OK");
  ASSERT_TRUE(WaitUntil([&] { return m_pump.handled(Event_MediaState) > mediaEvents; }));
  EXPECT_LT(level(*atBob, kMicFreq, 1500), 0.05 * kAmplitude) << "bob resumed, we still hold";
  ASSERT_EQ(UnholdCall(id), sipstack::kSuccess);
  ASSERT_TRUE(waitMedia(id, sipstack::MediaStatus::Active));
  EXPECT_TRUE(waitLevel(*atBob, kMicFreq, true));
  ASSERT_EQ(HangupCall(id), sipstack::kSuccess);
}

// A hold the peer refuses (488): the microphone, cut as the hold went out, comes back (SIPp
// echoes it to us), the page hears the call's state again, and the call goes on active.
TEST_F(TelephonyAudioTest, RefusedHoldGivesTheMicrophoneBack) {
  uint16_t port = 0;
  bool listening = false;
  auto sipp = sipstacktest::startSippServer("uas_hold_refused.xml", m_dir.path(), &port, &listening, {"-rtp_echo"});
  ASSERT_TRUE(listening) << sipp->output();
  auto atUs = speaker("SpeakerA");
  const int id = call(port, "0301");
  ASSERT_TRUE(waitLevel(*atUs, kMicFreq, true)) << "SIPp echoes our microphone\n" << sipp->output();
  const size_t eventsBefore = m_ui.events().size();
  ASSERT_EQ(HoldCall(id), sipstack::kSuccess);
  const std::string shown = "CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(id) + ",\"callState\":5}";
  ASSERT_TRUE(m_ui.waitFor([&](const std::vector<std::string> &events) {
    return std::find(events.begin() + static_cast<long>(eventsBefore), events.end(), shown) != events.end();
  })) << sipp->output();
  EXPECT_TRUE(waitLevel(*atUs, kMicFreq, true)) << "the microphone reaches the call again";
  sipstack::CallInfo info;
  ASSERT_EQ(sipstack::getCallInfo(id, &info), sipstack::kSuccess);
  EXPECT_EQ(info.mediaStatus, sipstack::MediaStatus::Active);
  EXPECT_EQ(m_log.count("Hold or resume of call " + std::to_string(id) + " refused: 488"), 1u);
  ASSERT_EQ(HangupCall(id), sipstack::kSuccess);
  EXPECT_EQ(sipp->waitExit(std::chrono::seconds(20)), 0) << sipp->output();
}

// A blind transfer to a busy target, through the page's request: the release step closes the
// devices, the peer's NOTIFY carries 486, and the call gets its audio both ways and its entry
// back while the page hears of it again.
TEST_F(TelephonyAudioTest, FailedTransferGivesTheCallItsAudioBack) {
  uint16_t port = 0, sippPort = 0;
  auto bob = startBaresipPeer(500, &port);
  ASSERT_TRUE(bob);
  auto target = startSipp("uas_busy.xml", &sippPort);
  auto atBob = speaker("SpeakerB");
  auto atUs = speaker("SpeakerA");
  const int id = call(port, "0301");
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true)) << bob->output();
  ASSERT_TRUE(waitLevel(*atUs, 500, true)) << bob->output();

  const size_t eventsBefore = m_ui.events().size();
  std::vector<std::string> request{std::to_string(id), "486", "127.0.0.1:" + std::to_string(sippPort)};
  ASSERT_EQ(HandleRequest("BLINDTRANS", request), "OK");
  const std::string shown = "CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(id) + ",\"callState\":5}";
  ASSERT_TRUE(m_ui.waitFor([&](const std::vector<std::string> &events) {
    return std::find(events.begin() + static_cast<long>(eventsBefore), events.end(), shown) != events.end();
  })) << bob->output() << target->output();
  EXPECT_EQ(target->waitExit(std::chrono::seconds(20)), 0) << target->output();
  EXPECT_EQ(CallsMap.Find(id), std::optional<std::string>("0301"));
  EXPECT_TRUE(waitLevel(*atBob, kMicFreq, true)) << "bob hears us again";
  EXPECT_TRUE(waitLevel(*atUs, 500, true)) << "we hear bob again";

  // Transferred again, to a target that answers: we end the call (baresip leaves that to us).
  uint16_t carolPort = 0;
  auto carol = startPeer("carol", "SpeakerC", &carolPort);
  const size_t eventsBeforeSecond = m_ui.events().size();
  std::vector<std::string> second{std::to_string(id), "carol", "127.0.0.1:" + std::to_string(carolPort)};
  ASSERT_EQ(HandleRequest("BLINDTRANS", second), "OK");
  const std::string ended = "CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(id) + ",\"callState\":6}";
  ASSERT_TRUE(m_ui.waitFor([&](const std::vector<std::string> &events) {
    return std::find(events.begin() + static_cast<long>(eventsBeforeSecond), events.end(), ended) != events.end();
  })) << bob->output();
  const auto after = m_ui.events();
  EXPECT_EQ(std::find(after.begin() + static_cast<long>(eventsBeforeSecond), after.end(), shown), after.end());
  EXPECT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
}

TEST_F(TelephonyAudioTest, ConferenceModeMixesAndSeparatesTheCalls) {
  uint16_t bobPort = 0, carolPort = 0;
  auto bob = startPeer("bob", "SpeakerB", &bobPort);
  auto carol = startPeer("carol", "SpeakerC", &carolPort);
  auto atBob = speaker("SpeakerB");
  const std::string carolTone = writeTone(900);
  const int toBob = call(bobPort, "1");
  const int toCarol = call(carolPort, "2");
  const int bobCall = peerCall(*bob), carolCall = peerCall(*carol);
  ASSERT_EQ(bob->command("hear " + std::to_string(bobCall)), "OK");
  ASSERT_EQ(carol->command("play " + std::to_string(carolCall) + " " + carolTone).rfind("PLAYER", 0), 0u);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));
  EXPECT_LT(level(*atBob, 900), 0.05 * kAmplitude) << "calls are apart";

  ASSERT_EQ(SetConferenceMode(1), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, 900, true)) << "bob hears carol";
  EXPECT_EQ(m_log.count("Connected Ports: "), 1u);
  EXPECT_EQ(SetConferenceMode(1), sipstack::kSuccess);
  EXPECT_EQ(m_log.count("Connected Ports: "), 1u) << "no change, no connections";
  ASSERT_EQ(SetConferenceMode(0), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atBob, 900, false));
  EXPECT_GT(level(*atBob, kMicFreq), 0.3 * kAmplitude) << "each call keeps the sound device";
  EXPECT_EQ(m_log.count("Disconntected Ports: "), 1u);
  ASSERT_EQ(HangupCall(toBob), sipstack::kSuccess);
  ASSERT_EQ(HangupCall(toCarol), sipstack::kSuccess);
}

TEST_F(TelephonyAudioTest, CallLevelsScaleTheirDirection) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  auto atBob = speaker("SpeakerB");
  auto atUs = speaker("SpeakerA");
  const std::string bobTone = writeTone(500);
  const int id = call(port, "1");
  const int bobCall = peerCall(*bob);
  ASSERT_EQ(bob->command("hear " + std::to_string(bobCall)), "OK");
  ASSERT_EQ(bob->command("play " + std::to_string(bobCall) + " " + bobTone).rfind("PLAYER", 0), 0u);
  ASSERT_TRUE(waitLevel(*atBob, kMicFreq, true));
  ASSERT_TRUE(waitLevel(*atUs, 500, true));

  // Level 0.5 is the call as it is; 0.25 halves it.
  const struct {
    const char *direction;
    int freq;
    platform::audio::PcmCapture *at;
    ChosenAudioDevice *device;
  } cases[] = {{"TX", kMicFreq, atBob.get(), &MicDevice}, {"RX", 500, atUs.get(), &HeadphoneDevice}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.direction);
    ASSERT_EQ(AdjustCallLevel(id, c.direction, 0.5f), sipstack::kSuccess);
    EXPECT_DOUBLE_EQ(c.device->Get().volume, 0.5);
    const double full = level(*c.at, c.freq, 600);
    ASSERT_EQ(AdjustCallLevel(id, c.direction, 0.25f), sipstack::kSuccess);
    EXPECT_DOUBLE_EQ(c.device->Get().volume, 0.25);
    level(*c.at, c.freq, 200);  // the level change reaches the speaker
    const double half = level(*c.at, c.freq, 600);
    EXPECT_NEAR(half / full, 0.5, 0.12) << full << " " << half;
  }
  ASSERT_EQ(HangupCall(id), sipstack::kSuccess);
}

TEST_F(TelephonyAudioTest, RingAndDialTonesStartStopAndResume) {
  auto atUs = speaker("SpeakerA");
  CreateTone(RingTone, writeTone(600));
  CreateTone(DialTone, writeTone(800));
  ASSERT_EQ(StartTone(RingTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 600, true));
  EXPECT_LT(level(*atUs, 800), 0.05 * kAmplitude);
  ASSERT_EQ(StopTone(RingTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 600, false));
  ASSERT_EQ(StartTone(RingTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 600, true)) << "started again";
  ASSERT_EQ(StopTone(RingTone), sipstack::kSuccess);
  ASSERT_EQ(StartTone(DialTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 800, true));
  ASSERT_EQ(StopTone(DialTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 800, false));

  // The generated sounds of the build play too.
  CreateTone(DialTone, ToneFolder() + "/dial.wav");
  ASSERT_EQ(StartTone(DialTone), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atUs, 425, true));
  ASSERT_EQ(StopTone(DialTone), sipstack::kSuccess);
}

TEST_F(TelephonyAudioTest, BusySoundIsHeardWhenA486Passes) {
  ASSERT_EQ(sipstack::setNullSoundDevice(), sipstack::kSuccess);
  BusySound.Set(CreateSound(ToneFolder() + "/busy3.wav"));
  ASSERT_TRUE(BusySound.Get());
  auto atDefault = speaker("SpeakerA");
  uint16_t port = 0;
  auto sipp = startSipp("uas_busy.xml", &port);
  sipstack::AccountConfig account;
  account.id = "sip:alice@127.0.0.1:" + std::to_string(port);
  int accountId = -1;
  ASSERT_EQ(sipstack::addAccount(account, true, &accountId), sipstack::kSuccess);
  int id = -1;
  ASSERT_EQ(MakeCall(id, accountId, "486", "tcp"), sipstack::kSuccess);
  ASSERT_TRUE(waitLevel(*atDefault, 425, true)) << "the busy sound plays on the default output";
  ASSERT_FALSE(m_ui.waitEvent("CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(id) + ",\"callState\":6}")
                   .empty());
  ASSERT_TRUE(waitLevel(*atDefault, 425, false)) << "played once, never looped";
  BusySound.Set(nullptr);
}

TEST_F(TelephonyAudioTest, DeviceListingAndTheStoredChoiceFoundByName) {
  testsettings::SettingsPlace place;
  AudioInfo_Structure info;
  ASSERT_EQ(EnumAudio(info), sipstack::kSuccess);
  ASSERT_GE(info.input.size(), 2u);
  ASSERT_GE(info.output.size(), 5u);
  EXPECT_EQ(info.input[0].id, -1);
  EXPECT_EQ(info.output[0].id, -2);
  EXPECT_EQ(info.output[0].name, "Default");
  for (const auto &device : info.output) EXPECT_EQ(device.volume, 1.0);

  const int early = s_server->addNullSink("EarlyOne");
  ASSERT_GE(early, 0);
  ASSERT_GE(s_server->addNullSink("Target"), 0);
  const int64_t before = deviceId("Target", false);
  HeadphoneDevice.Set({before, "Target", "Target", 0.75});
  MicDevice.Set({-1, "Default", "Default", 1.0});
  EXPECT_EQ(SaveAudioDevices(), kMicDeviceFound | kHeadphoneDeviceFound);

  // A device that goes away moves the ones behind it: the choice follows the name.
  ASSERT_TRUE(s_server->removeModule(early));
  const int64_t after = deviceId("Target", false);
  ASSERT_NE(after, before);
  EXPECT_EQ(SaveAudioDevices(), kMicDeviceFound | kHeadphoneDeviceFound);
  EXPECT_EQ(HeadphoneDevice.Get().id, after);
  ApplyDeviceFoundMask(kMicDeviceFound | kHeadphoneDeviceFound);
  EXPECT_EQ(CallsMap.SoundDeviceOut(), after);
  EXPECT_EQ(CallsMap.SoundDeviceIn(), -1);
  auto stored = [] {
    EXPECT_NE(OpenEncryptedSettings(GetSettingsKey(), IniFile(), 0), 0);
    IniSelectGroup("Audio");
    std::string text = IniReadString("HeadphoneDevice", "");
    CloseEncryptedSettings(GetSettingsKey(), 0);
    return text;
  };
  EXPECT_EQ(stored(), "{\\\"id\\\":" + std::to_string(after) +
                          ",\\\"fullName\\\":\\\"Target\\\",\\\"name\\\":\\\"Target\\\",\\\"volume\\\":0.75}");

  // A missing device: the default is stored, the choice stays in memory.
  HeadphoneDevice.Set({after, "Unplugged", "Unplugged", 1.0});
  EXPECT_EQ(SaveAudioDevices(), kMicDeviceFound);
  EXPECT_EQ(stored(), "{\\\"id\\\":-2,\\\"fullName\\\":\\\"Default\\\",\\\"name\\\":\\\"Default\\\",\\\"volume\\\":1.0}");
  EXPECT_EQ(HeadphoneDevice.Get().name, "Unplugged");

  // While the stack is down nothing is known: nothing is overwritten.
  HeadphoneDevice.Set({after, "Target", "Target", 0.75});
  EXPECT_EQ(SaveAudioDevices(), kMicDeviceFound | kHeadphoneDeviceFound);
  const std::string present = stored();
  DestroySipStack();
  HeadphoneDevice.Set({after, "Unplugged", "Unplugged", 1.0});
  EXPECT_EQ(SaveAudioDevices(), kMicDeviceFound | kHeadphoneDeviceFound);
  EXPECT_EQ(stored(), present);
}

TEST_F(TelephonyAudioTest, DeviceChangesReachTheUi) {
  testsettings::SettingsPlace place;
  AddAudioListeners();
  const int module = s_server->addNullSink("Plugged");
  ASSERT_GE(module, 0);
  ASSERT_FALSE(m_ui.waitEvent("SOUNDDEVICEUPDATE").empty());
  EXPECT_NE(place.log().find("AudioCallBack"), std::string::npos);
  const size_t afterAdd = m_ui.eventsWith("SOUNDDEVICEUPDATE").size();
  ASSERT_TRUE(s_server->removeModule(module));
  ASSERT_FALSE(m_ui.waitEvent("SOUNDDEVICEUPDATE", afterAdd + 1).empty());
  ASSERT_TRUE(s_server->setDefaultSink("SpeakerB"));
  ASSERT_TRUE(WaitUntil([&] { return place.log().find("DefaultCallBack") != std::string::npos; }));
  RemoveAudioListeners();
}

// The telephony engine up before its sound server (a desktop session that starts the server
// late), and the server restarting: each time, the device change reaches the UI and the listing
// holds the server's devices once it answers.
class SoundServerComingTest : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  static void SetUpTestSuite() { testsettings::UseTestDeployment(); }
  void TearDown() override {
    RemoveAudioListeners();
    DestroySipStack();
  }
};

bool listsOutput(const std::string &name) {
  AudioInfo_Structure info;
  if (EnumAudio(info) != sipstack::kSuccess) return false;
  return std::any_of(info.output.begin(), info.output.end(), [&](const auto &d) { return d.name == name; });
}

TEST_P(SoundServerComingTest, DevicesReachTheUiOnceTheServerComesAndAfterItRestarts) {
  testsettings::SettingsPlace place;
  SoundServer server(GetParam(), {"SpeakerA"}, false);
  UiClient ui;
  EventPump pump{ui, false};
  ASSERT_TRUE(ui.ok());
  ASSERT_TRUE(StartLoopbackStack());
  AddAudioListeners();
  AudioInfo_Structure info;
  EXPECT_NE(EnumAudio(info), sipstack::kSuccess) << "a listing without a sound server";

  ASSERT_TRUE(server.start());
  ASSERT_FALSE(ui.waitEvent("SOUNDDEVICEUPDATE").empty()) << "the server that came was not reported";
  EXPECT_TRUE(listsOutput("SpeakerA"));

  const size_t before = ui.eventsWith("SOUNDDEVICEUPDATE").size();
  server.stop();
  ASSERT_FALSE(ui.waitEvent("SOUNDDEVICEUPDATE", before + 1).empty()) << "the loss was not reported";
  ASSERT_TRUE(server.start());
  ASSERT_FALSE(ui.waitEvent("SOUNDDEVICEUPDATE", before + 2).empty()) << "the return was not reported";
  EXPECT_TRUE(WaitUntil([] { return listsOutput("SpeakerA"); }));
  // Device events flow again.
  const size_t back = ui.eventsWith("SOUNDDEVICEUPDATE").size();
  ASSERT_GE(server.addNullSink("Plugged"), 0);
  ASSERT_FALSE(ui.waitEvent("SOUNDDEVICEUPDATE", back + 1).empty());
  EXPECT_TRUE(WaitUntil([] { return listsOutput("Plugged"); }));
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerComingTest, ::testing::ValuesIn(soundServerKinds()),
                         [](const auto &info) { return std::string(soundServerName(info.param)); });

}  // namespace
