// Audio through real SIP calls: this process's stack against a second stack process and
// against baresip, both on a private PulseAudio server whose null sinks act as the speakers.
// A known tone goes each way and is measured at the other end (frequency and level) for every
// codec; hold and resume (ours and the peer's) silence and restore it; early media is heard
// before the answer; DTMF reaches baresip as the digits sent; three calls mix on the bridge.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "peer_process.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/codec_registry.h"
#include "sipstack/media/signal_analysis.h"
#include "support/stall_watch.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;
using namespace testsupport;

namespace {

constexpr unsigned kRate = 16000;     // rate the tests record at
constexpr double kAmplitude = 8000;   // of every tone played into a call
constexpr double kHeard = 0.5 * kAmplitude;
constexpr double kSilent = 0.05 * kAmplitude;

std::string tcpUri(const std::string &user, uint16_t port) {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
}

// A tone of whole cycles as a WAVE file (our players loop it; baresip's file source plays it
// once, so its copy lasts longer than its call).
std::string writeTone(const TempDir &dir, int freq, unsigned rate = kRate, unsigned seconds = 1) {
  platform::audio::MonoSound sound{rate, sineWave(freq, kAmplitude, rate, size_t(rate) * seconds)};
  const std::string path = (dir / ("tone" + std::to_string(freq) + "_" + std::to_string(rate) + ".wav")).string();
  EXPECT_EQ(platform::audio::writeWavFile(path, sound), 0);
  return path;
}

uint16_t peerPort(InteractivePeer &peer) {
  if (!peer.waitLine("READY")) return 0;
  for (const std::string &line : peer.lines()) {
    if (line.rfind("READY ", 0) == 0) return static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  return 0;
}

// The call id of the peer's n-th incoming call (0-based), -1 when it does not come.
int peerIncoming(InteractivePeer &peer, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t seen = 0;
    for (const std::string &line : peer.lines()) {
      if (line.rfind("EVT INCOMING ", 0) != 0) continue;
      if (seen++ == n) return std::stoi(line.substr(line.rfind(' ') + 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

class CallAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new PulseServer({"SpeakerA", "SpeakerB", "SpeakerC", "SpeakerD", "MicA"});
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_server->ok()) << "private pulseaudio did not start";
    ASSERT_EQ(m_ctx->connect("call audio test"), 0);
    CodecRegistry::instance().resetToDefaults();
    ASSERT_EQ(startStack(m_log, &m_tcpPort, &m_udpPort), kSuccess);
    AccountConfig account;
    account.id = "sip:alice@127.0.0.1";
    ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
    ASSERT_EQ(setSoundDevice(kDefaultCaptureDevice, deviceId("SpeakerA")), kSuccess);
  }
  void TearDown() override {
    destroy();
    CodecRegistry::instance().resetToDefaults();
  }

  // The id of the playback (or capture) device shown as `name`.
  int deviceId(const std::string &name, bool capture = false) {
    std::vector<SoundDeviceInfo> devices;
    EXPECT_EQ(refreshAudioDevices(), kSuccess);
    EXPECT_EQ(enumSoundDevices(&devices, 20), kSuccess);
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].name == name && (capture ? devices[i].inputCount : devices[i].outputCount) > 0)
        return static_cast<int>(i);
    }
    ADD_FAILURE() << "no " << (capture ? "capture" : "playback") << " device " << name;
    return -100;
  }

  // A recorder of what a speaker plays.
  std::unique_ptr<platform::audio::PcmCapture> speaker(const std::string &name, unsigned maxQueuedMs = 500) {
    std::unique_ptr<platform::audio::PcmCapture> cap;
    EXPECT_EQ(platform::audio::PcmCapture::open(m_ctx, name + ".monitor", kRate, cap, maxQueuedMs), 0);
    return cap;
  }

  // A stack peer with auto-answer whose bridge plays on `speakerName`.
  std::unique_ptr<InteractivePeer> startPeer(const std::string &user, const std::string &speakerName,
                                             uint16_t *port) {
    auto peer = std::make_unique<InteractivePeer>(
        std::vector<std::string>{stackPeerPath(), "--user", user, "--auto-answer"});
    *port = peerPort(*peer);
    EXPECT_NE(*port, 0);
    EXPECT_EQ(peer->command("speaker " + speakerName), "OK");
    return peer;
  }

  MediaStatus mediaOf(int call) {
    CallInfo info;
    return getCallInfo(call, &info) == kSuccess ? info.mediaStatus : MediaStatus::Error;
  }
  bool waitMedia(int call, MediaStatus status) {
    return m_log.waitFor([&] { return mediaOf(call) == status; });
  }

  // Calls `user` and waits until audio flows; plays `tonePath` into the call and hears it.
  int callWithTone(const std::string &user, uint16_t port, const std::string &tonePath, int *player) {
    int call = -1;
    EXPECT_EQ(makeCall(m_account, tcpUri(user, port), &call), kSuccess);
    EXPECT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
    EXPECT_TRUE(waitMedia(call, MediaStatus::Active));
    int slot = -1;
    EXPECT_EQ(getCallConfPort(call, &slot), kSuccess);
    EXPECT_GE(slot, 1);
    CallInfo info;
    EXPECT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_EQ(info.confSlot, slot);
    EXPECT_EQ(createWavPlayer(tonePath, player), kSuccess);
    EXPECT_EQ(confConnect(*player, slot), kSuccess);
    EXPECT_EQ(confConnect(slot, 0), kSuccess);
    return call;
  }

  static double level(platform::audio::PcmCapture &cap, int freq, int ms = 500) {
    return medianToneAmplitude(record(cap, ms, kRate), freq, kRate);
  }
  static void settle(int ms = 300) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  static inline PulseServer *s_server = nullptr;
  std::shared_ptr<platform::audio::PulseContext> m_ctx = std::make_shared<platform::audio::PulseContext>();
  TempDir m_dir;
  EventLog m_log;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  int m_account = -1;
};

TEST_F(CallAudioTest, ToneFlowsBothWaysWithEveryCodec) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  auto speakerA = speaker("SpeakerA");
  auto speakerB = speaker("SpeakerB");
  const std::string ours = writeTone(m_dir, 500);
  const std::string theirs = writeTone(m_dir, 900);
  // G.729 is a speech codec: a pure tone comes through at a lower level that varies from run to
  // run (seen down to a fifth); twice the silence bound still shows the tone arrived.
  const struct {
    const char *codec;
    double minRatio;
  } codecs[] = {{"PCMU", 0.8}, {"PCMA", 0.8}, {"opus", 0.6}, {"G729", 0.1}};
  size_t calls = 0;
  for (const auto &[codec, minRatio] : codecs) {
    SCOPED_TRACE(codec);
    for (const CodecEntry &entry : CodecRegistry::instance().enumerate())
      CodecRegistry::instance().setPriority(entry.id, 0);
    ASSERT_EQ(CodecRegistry::instance().setPriority(codec, 200), kSuccess);
    int player = -1;
    const int call = callWithTone("bob", port, ours, &player);
    const int peerCall = peerIncoming(*bob, calls++);
    ASSERT_GE(peerCall, 0);
    CallInfo info;
    ASSERT_EQ(getCallInfo(call, &info), kSuccess);
    EXPECT_NE(info.remoteSdp.find(codec), std::string::npos) << info.remoteSdp;
    ASSERT_EQ(bob->command("play " + std::to_string(peerCall) + " " + theirs).rfind("PLAYER", 0), 0u);
    ASSERT_EQ(bob->command("hear " + std::to_string(peerCall)), "OK");
    settle();
    const double atB = level(*speakerB, 500);
    const double atA = level(*speakerA, 900);
    EXPECT_GT(atB, minRatio * kAmplitude);
    EXPECT_LT(atB, 1.2 * kAmplitude);
    EXPECT_GT(atA, minRatio * kAmplitude);
    EXPECT_LT(atA, 1.2 * kAmplitude);
    // Each end hears only the other's tone.
    EXPECT_LT(level(*speakerA, 500, 300), kSilent);
    EXPECT_EQ(destroyWavPlayer(player), kSuccess);
    ASSERT_EQ(hangupCall(call), kSuccess);
    ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
    ASSERT_TRUE(bob->waitLine("EVT STATE " + std::to_string(peerCall) + " 6"));
    std::vector<int> left;
    ASSERT_TRUE(m_log.waitFor([&] { return enumCalls(&left) == kSuccess && left.empty(); }));
  }
}

// A 1020 Hz tone crosses a clean loopback call each way for several seconds: from a microphone
// (a sink's monitor) through our capture to the peer's speaker, and from the peer's player
// through our playback. A tone of 20.4 cycles per 20 ms frame turns every frame lost, repeated
// or padded anywhere on the way into a phase jump: none may show in the 32 s heard. What the
// microphone itself carried is recorded too, so that a hole in the test's own tone source is
// told apart from one of our making. A virtual machine's host now and then freezes a processor
// (20-40 ms often, ~100 ms seen), and a kernel that does not preempt itself holds one for 10-20 ms
// on a loaded machine, so the processors are watched while the tone is measured. The
// bridge waits up to 40 ms for a late recording, and the jitter buffers and the playback start
// with about two frames of cushion (less the sound server's own share), which ride out most such
// freezes; a longer one early in a call may still run a buffer dry and cost one gap right after
// it, and the path rides out such freezes once its buffers have deepened.
TEST_F(CallAudioTest, AToneCrossesALoopbackCallWithoutGlitches) {
  constexpr int kFreq = 1020;
  constexpr int kSeconds = 8;
  constexpr auto kSpoilingStall = std::chrono::milliseconds(50);
  // A stall of half a frame or more may run a buffer at its starting depth dry: the playback
  // starts with about 17 ms queued before each write, and a write may wait a few ms more for
  // the sound server's connection (stalls of 12-19 ms ran it dry on a loaded machine whose
  // kernel does not preempt itself). Its gap shows in the recordings within the frames queued
  // on the way (jitter buffer, playback) after it, give or take the recorders' own latency.
  constexpr auto kDryingStall = std::chrono::milliseconds(10);
  constexpr auto kShowsWithin = std::chrono::milliseconds(250);
  constexpr auto kRecorderLag = std::chrono::milliseconds(50);
  StallWatch stalls;
  if (!stalls.realTime()) std::printf("stall watch without real-time priority: a busy machine delays it too\n");
  // The microphone is fed 200 ms ahead, so the feeding thread cannot run it dry on a busy machine.
  std::unique_ptr<platform::audio::PcmPlayback> micFeed;
  ASSERT_EQ(platform::audio::PcmPlayback::open(m_ctx, "MicA", kRate, 500, micFeed, 1000), 0);
  ToneFeeder microphone(std::move(micFeed), kFreq, kAmplitude, kRate, 200);
  ASSERT_EQ(setSoundDevice(deviceId("Monitor of MicA", true), deviceId("SpeakerA")), kSuccess);
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  // Recorded once at the end: queues long enough for the whole recording.
  auto speakerA = speaker("SpeakerA", (kSeconds + 5) * 1000);
  auto speakerB = speaker("SpeakerB", (kSeconds + 5) * 1000);
  auto microphoneA = speaker("MicA", (kSeconds + 5) * 1000);
  const std::string tone = writeTone(m_dir, kFreq);
  size_t calls = 0;
  size_t totalGlitches = 0, microphoneGlitches = 0;
  std::string glitchReport, microphoneReport;
  for (const char *codec : {"opus", "PCMU"}) {
    SCOPED_TRACE(codec);
    for (const CodecEntry &entry : CodecRegistry::instance().enumerate())
      CodecRegistry::instance().setPriority(entry.id, 0);
    ASSERT_EQ(CodecRegistry::instance().setPriority(codec, 200), kSuccess);
    int call = -1;
    ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
    ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
    ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
    int slot = -1;
    ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
    ASSERT_EQ(confConnect(0, slot), kSuccess);
    ASSERT_EQ(confConnect(slot, 0), kSuccess);
    const int peerCall = peerIncoming(*bob, calls++);
    ASSERT_GE(peerCall, 0);
    ASSERT_EQ(bob->command("play " + std::to_string(peerCall) + " " + tone).rfind("PLAYER", 0), 0u);
    ASSERT_EQ(bob->command("hear " + std::to_string(peerCall)), "OK");
    settle(1000);
    const struct {
      platform::audio::PcmCapture *recorder;
      const char *name, *file;
    } sides[] = {{speakerA.get(), "we hear", "_ours"}, {speakerB.get(), "the peer hears", "_peer"},
                 {microphoneA.get(), "the microphone carried", "_mic"}};
    for (int attempt = 1;; ++attempt) {
      size_t glitches = 0, holes = 0, afterSpoiling = 0;
      std::string report, holeReport;
      // Every glitch of ours came right after a stall that may have run a shallow buffer dry.
      bool afterDryingStalls = true;
      StallWatch::Stall drying;
      for (const auto &side : sides) side.recorder->trim(0);
      const auto from = StallWatch::Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
      for (const auto &side : sides) {
        std::vector<int16_t> heard(size_t(kRate) * kSeconds);
        heard.resize(side.recorder->read(heard.data(), heard.size()));
        EXPECT_GT(heard.size(), size_t(kRate) * (kSeconds - 1)) << side.name;
        EXPECT_GT(medianToneAmplitude(heard, kFreq, kRate), kHeard) << side.name;
        std::vector<size_t> at;
        const size_t found = countGlitches(heard, kFreq, kRate, &at);
        std::string where;
        const bool microphone = side.recorder == microphoneA.get();
        for (size_t a : at) {
          where += " " + std::to_string(double(a) / kRate);
          if (microphone) continue;
          const auto when = from + std::chrono::microseconds(int64_t(a) * 1000000 / kRate);
          const StallWatch::Stall before = stalls.longestBetween(when - kShowsWithin, when + kRecorderLag);
          if (before.length < kDryingStall) afterDryingStalls = false;
          if (before.length >= kSpoilingStall) ++afterSpoiling;
          if (before.length.count() > 0) where += " (after a stall of " + StallWatch::describe(before) + ")";
          if (before.length > drying.length) drying = before;
        }
        (microphone ? holes : glitches) += found;
        if (found != 0)
          (microphone ? holeReport : report) += std::string(" ") + codec + ", " + side.name + " at (s):" + where + ";";
        // For a look at a failure: KALMI_KEEP_RECORDINGS=<folder> keeps what each side heard.
        if (const char *keep = getenv("KALMI_KEEP_RECORDINGS"))
          platform::audio::writeWavFile(std::string(keep) + "/" + codec + side.file + ".wav", {kRate, heard});
      }
      // Only a window in which the machine itself stood still longer than that is measured again
      // (twice at most), and said so; any other glitch counts. The decoders may take up to a
      // second to settle after such a stall, so one shortly before the window counts too.
      const StallWatch::Stall stall = stalls.longestBetween(from - std::chrono::seconds(1), StallWatch::Clock::now());
      if (glitches + holes != 0 && stall.length >= kSpoilingStall && attempt < 3) {
        std::printf("%s: the machine stood still for %s while measuring (%s%s); measuring again\n", codec,
                    StallWatch::describe(stall).c_str(), report.c_str(), holeReport.c_str());
        settle(1000);
        continue;
      }
      // So is a window whose every glitch came right after a shorter stall: the buffers it ran
      // dry have deepened, and the next window shows whether the path now rides such stalls out.
      if (glitches != 0 && holes == 0 && afterDryingStalls && attempt < 3) {
        std::printf("%s: each glitch came right after the machine stood still (up to %s;%s); measuring again\n",
                    codec, StallWatch::describe(drying).c_str(), report.c_str());
        settle(1000);
        continue;
      }
      // The last window too: a glitch right after the machine stood still that long is its.
      if (afterSpoiling != 0)
        std::printf("%s: %zu of the glitches came right after the machine stood still for 50 ms or more (%s)\n",
                    codec, afterSpoiling, report.c_str());
      totalGlitches += glitches - afterSpoiling;
      microphoneGlitches += holes;
      glitchReport += report;
      microphoneReport += holeReport;
      break;
    }
    ASSERT_EQ(hangupCall(call), kSuccess);
    ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
    ASSERT_TRUE(bob->waitLine("EVT STATE " + std::to_string(peerCall) + " 6"));
  }
  // A hole in the tone fed to the microphone is the test's own (its feeder ran the sink dry).
  EXPECT_EQ(microphoneGlitches, 0u) << "the test's tone source had holes:" << microphoneReport;
  EXPECT_EQ(totalGlitches, 0u) << glitchReport;
}

TEST_F(CallAudioTest, HoldSilencesTheHeldDirectionAndResumeBringsItBack) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  auto speakerA = speaker("SpeakerA");
  auto speakerB = speaker("SpeakerB");
  int player = -1;
  const int call = callWithTone("bob", port, writeTone(m_dir, 700), &player);
  const int peerCall = peerIncoming(*bob, 0);
  ASSERT_GE(peerCall, 0);
  ASSERT_EQ(bob->command("play " + std::to_string(peerCall) + " " + writeTone(m_dir, 1100)).rfind("PLAYER", 0), 0u);
  ASSERT_EQ(bob->command("hear " + std::to_string(peerCall)), "OK");
  settle();
  ASSERT_GT(level(*speakerA, 1100), kHeard);
  const int mediaEventsBefore = m_log.mediaEvents(call);

  // Our hold (sendonly): the peer stops sending, so we hear nothing; it still hears us.
  ASSERT_EQ(setHold(call), kSuccess);
  ASSERT_TRUE(waitMedia(call, MediaStatus::LocalHold));
  settle();
  EXPECT_LT(level(*speakerA, 1100), kSilent);
  EXPECT_GT(level(*speakerB, 700), kHeard);
  ASSERT_EQ(reinvite(call, kCallUnhold), kSuccess);
  ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
  settle();
  EXPECT_GT(level(*speakerA, 1100), kHeard);
  EXPECT_GT(level(*speakerB, 700), kHeard);

  // The peer's hold (its re-INVITE, sendonly from its side): it no longer hears us.
  ASSERT_EQ(bob->command("hold " + std::to_string(peerCall)), "OK");
  ASSERT_TRUE(waitMedia(call, MediaStatus::RemoteHold));
  settle();
  EXPECT_LT(level(*speakerB, 700), kSilent);
  EXPECT_GT(level(*speakerA, 1100), kHeard);
  ASSERT_EQ(bob->command("unhold " + std::to_string(peerCall)), "OK");
  ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
  settle();
  EXPECT_GT(level(*speakerB, 700), kHeard);
  // One media-state callback per completed offer/answer: hold, resume, peer hold, peer resume.
  EXPECT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) >= mediaEventsBefore + 4; }));

  // The tone no longer connected to the call: the peer hears silence, we still hear the peer.
  int slot = -1;
  ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
  ASSERT_EQ(confDisconnect(player, slot), kSuccess);
  settle(200);
  EXPECT_LT(level(*speakerB, 700), kSilent);
  EXPECT_GT(level(*speakerA, 1100), kHeard);
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

// A 183 with SDP starts the audio before the answer (early media); the 200 keeps it going.
TEST_F(CallAudioTest, EarlyMediaIsHeardBeforeTheAnswer) {
  auto bob = std::make_unique<InteractivePeer>(std::vector<std::string>{stackPeerPath(), "--user", "bob"});
  const uint16_t port = peerPort(*bob);
  ASSERT_NE(port, 0);
  ASSERT_EQ(bob->command("speaker SpeakerB"), "OK");
  auto speakerA = speaker("SpeakerA");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  const int peerCall = peerIncoming(*bob, 0);
  ASSERT_GE(peerCall, 0);
  EXPECT_EQ(m_log.mediaEvents(call), 0);
  ASSERT_EQ(bob->command("answer " + std::to_string(peerCall) + " 183"), "OK");
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Early));
  ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
  EXPECT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) == 1; }));
  int slot = -1;
  ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
  ASSERT_GE(slot, 1);
  ASSERT_EQ(confConnect(slot, 0), kSuccess);
  ASSERT_EQ(bob->command("play " + std::to_string(peerCall) + " " + writeTone(m_dir, 800)).rfind("PLAYER", 0), 0u);
  settle();
  EXPECT_GT(level(*speakerA, 800), kHeard);
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.state, InviteState::Early);
  ASSERT_EQ(bob->command("answer " + std::to_string(peerCall) + " 200"), "OK");
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  EXPECT_TRUE(m_log.waitFor([&] { return m_log.mediaEvents(call) >= 2; }));
  int after = -1;
  ASSERT_EQ(getCallConfPort(call, &after), kSuccess);
  EXPECT_EQ(after, slot);  // the same stream and slot: connections made early still hold
  settle(200);
  EXPECT_GT(level(*speakerA, 800), kHeard);
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

// An answered call whose stream finds no free bridge slot reports a media error, not Active.
TEST_F(CallAudioTest, ACallThatFindsTheBridgeFullReportsAMediaError) {
  uint16_t port = 0;
  auto bob = startPeer("bob", "SpeakerB", &port);
  const std::string tone = writeTone(m_dir, 500);
  std::vector<int> players;
  for (int slot = -1; createWavPlayer(tone, &slot) == kSuccess;) players.push_back(slot);
  ASSERT_EQ(players.size(), 63u);  // every slot but the sound device's
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  EXPECT_TRUE(waitMedia(call, MediaStatus::Error));
  int slot = 0;
  ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
  EXPECT_EQ(slot, -1);
  // A slot freed: the next offer/answer (a resume) finds it.
  ASSERT_EQ(destroyWavPlayer(players.back()), kSuccess);
  ASSERT_EQ(reinvite(call, kCallUnhold), kSuccess);
  EXPECT_TRUE(waitMedia(call, MediaStatus::Active));
  ASSERT_EQ(getCallConfPort(call, &slot), kSuccess);
  EXPECT_EQ(slot, players.back());
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

TEST_F(CallAudioTest, ThreeCallsMixOnTheBridge) {
  // Bob, Carol and Dave each play a tone of their own; connected both ways, each hears the
  // other two; the user (slot 0) hears all three; levels scale; disconnecting stops the flow.
  struct Party {
    std::string user, speakerName;
    int freq;
    std::unique_ptr<InteractivePeer> peer;
    std::unique_ptr<platform::audio::PcmCapture> speaker;
    int call = -1, slot = -1;
  };
  Party parties[] = {{"bob", "SpeakerB", 600, {}, {}}, {"carol", "SpeakerC", 900, {}, {}},
                     {"dave", "SpeakerD", 1300, {}, {}}};
  auto speakerA = speaker("SpeakerA");
  for (Party &p : parties) {
    uint16_t port = 0;
    p.peer = startPeer(p.user, p.speakerName, &port);
    p.speaker = speaker(p.speakerName);
    ASSERT_EQ(makeCall(m_account, tcpUri(p.user, port), &p.call), kSuccess);
    ASSERT_TRUE(m_log.waitCallState(p.call, InviteState::Confirmed));
    ASSERT_TRUE(waitMedia(p.call, MediaStatus::Active));
    ASSERT_EQ(getCallConfPort(p.call, &p.slot), kSuccess);
    const int peerCall = peerIncoming(*p.peer, 0);
    ASSERT_EQ(p.peer->command("play " + std::to_string(peerCall) + " " + writeTone(m_dir, p.freq)).rfind("PLAYER", 0), 0u);
    ASSERT_EQ(p.peer->command("hear " + std::to_string(peerCall)), "OK");
    ASSERT_EQ(confConnect(p.slot, 0), kSuccess);
  }
  for (Party &a : parties) {
    for (Party &b : parties) {
      if (&a == &b) continue;
      ASSERT_EQ(confConnect(a.slot, b.slot), kSuccess);
    }
  }
  settle(400);
  const auto atA = record(*speakerA, 600, kRate);
  for (Party &p : parties) EXPECT_GT(medianToneAmplitude(atA, p.freq, kRate), kHeard) << p.user;
  for (Party &p : parties) {
    const auto heard = record(*p.speaker, 500, kRate);
    for (Party &o : parties) {
      if (&o == &p) {
        EXPECT_LT(medianToneAmplitude(heard, o.freq, kRate), kSilent) << p.user << " hears itself";
      } else {
        EXPECT_GT(medianToneAmplitude(heard, o.freq, kRate), kHeard) << p.user << " hears " << o.user;
      }
    }
  }
  // Carol's transmit level halved: what Carol hears of Bob drops to about half.
  ASSERT_EQ(confAdjustTxLevel(parties[1].slot, 0.5f), kSuccess);
  settle(200);
  const double half = level(*parties[1].speaker, parties[0].freq);
  EXPECT_GT(half, 0.3 * kAmplitude);
  EXPECT_LT(half, 0.7 * kAmplitude);
  // Dave no longer reaches Bob.
  ASSERT_EQ(confDisconnect(parties[2].slot, parties[0].slot), kSuccess);
  settle(200);
  const auto bobHears = record(*parties[0].speaker, 500, kRate);
  EXPECT_LT(medianToneAmplitude(bobHears, parties[2].freq, kRate), kSilent);
  EXPECT_GT(medianToneAmplitude(bobHears, parties[1].freq, kRate), kHeard);
  hangupAll();
  for (Party &p : parties) EXPECT_TRUE(m_log.waitCallState(p.call, InviteState::Disconnected));
}

// baresip with auto-answer: its file source plays a tone to us, it plays what we send on a
// speaker of the private sound server, and its log shows the telephone events it received.
TEST_F(CallAudioTest, BaresipHearsOurToneAndOurDigits) {
  const uint16_t port = freePort(2);  // SIP, and TLS on the next port
  const int rtpBase = freePort(41);
  const auto dir = m_dir / "baresip";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config")
      << "poll_method epoll\n"
      << "sip_listen 127.0.0.1:" << port << "\n"
      << "module_path /usr/lib/baresip/modules\n"
      << "module g711.so\nmodule aufile.so\nmodule pulse.so\nmodule account.so\nmodule menu.so\n"
      << "audio_player pulse,SpeakerB\n"
      << "audio_source aufile," << writeTone(m_dir, 500, 8000, 20) << "\n"
      << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
      << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
  std::ofstream(dir / "accounts") << "<sip:bob@127.0.0.1;transport=tcp>;regint=0;answermode=auto\n";
  PeerProcess baresip({"baresip", "-f", dir.string(), "-n", "127.0.0.1"}, dir / "log.txt", dir);
  ASSERT_TRUE(waitListening(port)) << baresip.output();
  for (const CodecEntry &entry : CodecRegistry::instance().enumerate())
    CodecRegistry::instance().setPriority(entry.id, 0);
  ASSERT_EQ(CodecRegistry::instance().setPriority("PCMU", 200), kSuccess);

  auto speakerA = speaker("SpeakerA");
  auto speakerB = speaker("SpeakerB");
  int player = -1;
  const int call = callWithTone("bob", port, writeTone(m_dir, 700), &player);
  settle(400);
  EXPECT_GT(level(*speakerA, 500), kHeard) << baresip.output();
  const double atBaresip = level(*speakerB, 700);
  EXPECT_GT(atBaresip, kHeard) << baresip.output();
  EXPECT_LT(atBaresip, 1.5 * kAmplitude);
  ASSERT_EQ(sendDtmf(call, "19#*"), kSuccess);
  EXPECT_EQ(sendDtmf(call, "12x"), kErrInvalidArgument);
  // Four digits of 160 ms with 40 ms between them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string received;
  while (std::chrono::steady_clock::now() < deadline) {
    received.clear();
    const std::string out = baresip.output();
    // One "received event: 'D' (end=1)" line per digit that ended.
    const std::string mark = "received event: '";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
      if (out.compare(at + mark.size() + 1, 8, "' (end=1") == 0) received += out[at + mark.size()];
    }
    if (received.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(received, "19#*") << baresip.output();
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

}  // namespace
