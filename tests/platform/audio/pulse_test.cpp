// Sound devices on a private PulseAudio server: listing, change notifications, streams that
// carry a tone from a sink to its monitor, and the sound-file player.
#include "platform/audio/sound_devices.h"

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/device_watcher.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/sound_file_player.h"
#include "sipstack/media/signal_analysis.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace platform::audio;
using namespace testsupport;

namespace {
constexpr unsigned kRate = 16000;
constexpr size_t kFrame = kRate / 50;
constexpr double kToneHz = 1020;

// One private server for all tests here (starting one costs about two seconds).
class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_server = new PulseServer({"SpeakerA", "HeadsetB"}); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "private pulseaudio did not start";
    ASSERT_EQ(ctx->connect("test"), 0);
  }
  static inline PulseServer *s_server = nullptr;
  PulseServer &server = *s_server;
  std::shared_ptr<PulseContext> ctx = std::make_shared<PulseContext>();
};

// framesAt's answer for frames written one by one until the playback cuts its backlog.
constexpr size_t kUntilCut = SIZE_MAX;

// What writeToneInRealTime did.
struct ToneWritten {
  size_t samples = 0;
  // The longest the server went without handing the recording anything while the tone was
  // written and played. A server that stood still (or a whole machine: a busy host stalls its
  // virtual machines now and then) for 40 ms or more plays a gap into the tone, whatever its
  // clients do.
  std::chrono::milliseconds longestStandstill{0};
};

// Beyond this the server did not keep time. Its pieces come every 10 ms, here at most some
// 20 ms apart; a 40 ms standstill shows as some 65 ms between them.
constexpr std::chrono::milliseconds kStandstill{60};

// Writes 4 s of a tone (kToneHz: 20.4 cycles in a frame, so a frame lost shows as a phase
// jump) into `play`, `framesAt(tick)` frames at each 20 ms tick, the first at once, from a thread
// run as the bridge's clock is (so that a busy machine does not delay it); `cap` is emptied
// when writing starts, and watched for pieces that stop coming until the tone has played out.
ToneWritten writeToneInRealTime(PulseContext &ctx, PcmPlayback &play, PcmCapture &cap,
                                const std::function<size_t(int)> &framesAt) {
  using Clock = std::chrono::steady_clock;
  const auto tone = sineWave(kToneHz, 6000, kRate, kRate * 4);
  ToneWritten result;
  std::atomic<bool> writing{true};
  ctx.raiseLoopPriority();
  cap.trim(0);
  std::thread watcher([&] {
    raiseAudioThreadPriority();
    size_t seen = cap.available();
    auto lastPiece = Clock::now();
    while (writing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const size_t now = cap.available();
      if (now == seen) continue;
      seen = now;
      const auto at = Clock::now();
      result.longestStandstill =
          std::max(result.longestStandstill, std::chrono::duration_cast<std::chrono::milliseconds>(at - lastPiece));
      lastPiece = at;
    }
  });
  std::thread writer([&] {
    raiseAudioThreadPriority();
    auto next = Clock::now();
    for (int tick = 0;; ++tick) {
      const size_t frames = framesAt(tick);
      const uint64_t droppedBefore = play.droppedSamples();
      for (size_t n = frames; n > 0; --n, result.samples += kFrame) {
        if (result.samples + kFrame > tone.size()) return;
        EXPECT_TRUE(play.write(tone.data() + result.samples, kFrame));
        if (frames == kUntilCut && play.droppedSamples() != droppedBefore) n = 1;
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what waits plays out
  writing = false;
  watcher.join();
  return result;
}

// What `cap` recorded of a tone, from its first loud sample to its last, less a frame at
// each end (where the tone starts and stops).
std::vector<int16_t> heardTone(PcmCapture &cap) {
  std::vector<int16_t> got(cap.available());
  got.resize(cap.read(got.data(), got.size()));
  auto loud = [](int16_t v) { return std::abs(v) > 3000; };
  const auto first = std::find_if(got.begin(), got.end(), loud);
  const auto last = std::find_if(got.rbegin(), got.rend(), loud).base();
  if (last - first <= long(2 * kFrame)) return {};
  return {first + long(kFrame), last - long(kFrame)};
}

const SoundDeviceInfo *find(const SoundDeviceListing &l, const std::string &serverName) {
  auto it = std::find_if(l.devices.begin(), l.devices.end(), [&](const auto &d) { return d.serverName == serverName; });
  return it == l.devices.end() ? nullptr : &*it;
}
}  // namespace

TEST_F(PulseTest, ListsSourcesThenSinksWithChannelsRatesAndDefaults) {
  SoundDeviceListing l;
  ASSERT_EQ(listSoundDevices(*ctx, l), 0);
  ASSERT_EQ(l.devices.size(), 4u);
  EXPECT_GT(l.devices[0].inputChannels, 0u);  // sources first
  EXPECT_GT(l.devices[1].inputChannels, 0u);
  EXPECT_GT(l.devices[2].outputChannels, 0u);
  const SoundDeviceInfo *sink = find(l, "SpeakerA");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->name, "SpeakerA");
  EXPECT_EQ(sink->inputChannels, 0u);
  EXPECT_EQ(sink->outputChannels, 2u);
  EXPECT_GT(sink->defaultRate, 0u);
  const SoundDeviceInfo *monitor = find(l, "HeadsetB.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->inputChannels, 2u);
  EXPECT_EQ(monitor->outputChannels, 0u);
  EXPECT_FALSE(l.defaultSink.empty());
  EXPECT_TRUE(find(l, l.defaultSink));
}

TEST_F(PulseTest, AddedAndRemovedDevicesAndANewDefaultOutputAreReported) {
  DeviceWatcher watcher;
  std::atomic<int> changes{0}, defaults{0};
  ASSERT_EQ(watcher.start({[&] { ++changes; }, [&] { ++defaults; }}), 0);
  int module = server.addNullSink("UsbHeadset");
  ASSERT_GE(module, 0);
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
  SoundDeviceListing l;
  ASSERT_EQ(listSoundDevices(*ctx, l), 0);
  EXPECT_TRUE(find(l, "UsbHeadset"));
  int before = changes.load();
  ASSERT_TRUE(server.removeModule(module));
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
  ASSERT_EQ(listSoundDevices(*ctx, l), 0);
  EXPECT_FALSE(find(l, "UsbHeadset"));

  SoundDeviceListing now;
  ASSERT_EQ(listSoundDevices(*ctx, now), 0);
  std::string other = now.defaultSink == "HeadsetB" ? "SpeakerA" : "HeadsetB";
  ASSERT_TRUE(server.setDefaultSink(other));
  EXPECT_TRUE(eventually([&] { return defaults.load() == 1; }));
  ASSERT_TRUE(server.setDefaultSink(other));  // no change: no report
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(defaults.load(), 1);
}

TEST_F(PulseTest, AToneWrittenToASinkIsRecordedFromItsMonitor) {
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, "HeadsetB.monitor", kRate, cap), 0);
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "HeadsetB", kRate, 40, play), 0);
  ToneFeeder feeder(std::move(play), 750, 6000, kRate);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto got = record(*cap, 600, kRate);
  ASSERT_GT(got.size(), kRate / 2);
  EXPECT_NEAR(medianToneAmplitude(got, 750, kRate), 6000, 1200);
  EXPECT_LT(toneAmplitude(got, 1500, kRate), 300);
}

// A playback that runs dry (its writer stood still for 200 ms, far longer than any buffer here)
// counts it, and what waits to be played is told while it plays and once it has played out. Its
// owner sets a deeper buffer, which the stream keeps.
TEST_F(PulseTest, APlaybackCountsItsUnderrunsAndTellsWhatIsQueued) {
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "SpeakerA", kRate, 40, play, 100), 0);
  const std::vector<int16_t> frame(kRate / 50, 1000);
  EXPECT_EQ(play->bufferMs(), 40u);
  EXPECT_EQ(play->queued(), 0u);
  // A sink that has just woken up may take the first writes in one large block without
  // running dry: stall a few times.
  for (int stall = 0; stall < 8 && play->underruns() == 0; ++stall) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(play->write(frame.data(), frame.size()));
    EXPECT_GT(play->queued(), frame.size()) << "ten frames written at once, the server holds 40 ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 200));  // plays out, then runs dry
  }
  EXPECT_GE(play->underruns(), 1u);
  EXPECT_LT(play->queued(), frame.size() / 2) << "played out";
  play->setBufferMs(80);
  EXPECT_EQ(play->bufferMs(), 80u);
  const uint64_t before = play->underruns();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(play->write(frame.data(), frame.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200 + 200));
  EXPECT_EQ(play->underruns(), before + 1);
  EXPECT_EQ(play->bufferMs(), 80u);
}

// A writer that was held up for a 20 ms frame and then writes it at once with the next one (as
// the bridge does when it catches up) finds less room than it writes: the stream keeps
// what does not fit and plays it, so the tone has no gap or jump. 1020 Hz puts 20.4 cycles in
// a frame, so a frame lost shows as a phase jump.
TEST_F(PulseTest, FramesWrittenInABurstAreAllPlayed) {
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, "HeadsetB.monitor", kRate, cap, 10000), 0);
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "HeadsetB", kRate, 100, play), 0);
  const ToneWritten written = writeToneInRealTime(*ctx, *play, *cap, [](int tick) {
    return tick % 10 < 8 ? 1 : tick % 10 == 9 ? 2 : 0;  // a tick held up, then caught up
  });
  if (written.longestStandstill > kStandstill)
    GTEST_SKIP() << "the sound server stood still for " << written.longestStandstill.count() << " ms";
  EXPECT_EQ(play->droppedSamples(), 0u);
  // The tone, from its start to its end, without a glitch.
  const std::vector<int16_t> heard = heardTone(*cap);
  EXPECT_GT(heard.size(), written.samples - 4 * kFrame);
  std::vector<size_t> at;
  EXPECT_EQ(countGlitches(heard, kToneHz, kRate, &at), 0u) << (at.empty() ? 0 : at[0]);
}

// A writer that got ahead of the device by more than the backlog's bound (a device that started
// late, or one whose clock runs slower than the writer's) loses one piece once, and does not
// lose a few samples again at each later step ahead: the backlog is cut down to the newest
// write, not to its bound, where it would have stayed.
TEST_F(PulseTest, AWriterAheadOfThePlaybackLosesOnePieceOnceAndThenNothing) {
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, "HeadsetB.monitor", kRate, cap, 10000), 0);
  std::unique_ptr<PcmPlayback> play;
  // A backlog bound well above the steps ahead, so that only they, and not a server that stood
  // still for a moment, could reach it again.
  ASSERT_EQ(PcmPlayback::open(ctx, "HeadsetB", kRate, 80, play, 300), 0);
  uint64_t droppedAtStart = 0;
  const ToneWritten written = writeToneInRealTime(*ctx, *play, *cap, [&](int tick) -> size_t {
    // How much a server takes of a burst before it starts playing varies from run to run, and
    // what it holds while playing varies by some 10 ms: writing up to the cut, rather than a
    // fixed burst, leaves the same backlog each time.
    if (tick == 0) return kUntilCut;
    if (tick == 1) droppedAtStart = play->droppedSamples();
    return tick == 50 || tick == 100 ? 2 : 1;  // twice a frame further ahead
  });
  EXPECT_GT(droppedAtStart, 0u);
  EXPECT_EQ(play->droppedSamples(), droppedAtStart);
  if (written.longestStandstill > kStandstill)
    GTEST_SKIP() << "the sound server stood still for " << written.longestStandstill.count() << " ms";
  // After the piece lost at the start (and what the server had taken before it), the tone
  // without a glitch to its end.
  std::vector<int16_t> heard = heardTone(*cap);
  ASSERT_GT(heard.size(), size_t(kRate));
  heard.erase(heard.begin(), heard.begin() + long(kRate / 5));
  std::vector<size_t> at;
  EXPECT_EQ(countGlitches(heard, kToneHz, kRate, &at), 0u) << (at.empty() ? 0 : at[0]);
}

TEST_F(PulseTest, OpeningAMissingDeviceOrWithoutAServerFails) {
  std::unique_ptr<PcmCapture> cap;
  std::unique_ptr<PcmPlayback> play;
  EXPECT_EQ(PcmCapture::open(ctx, "no.such.source", kRate, cap), ENODEV);
  EXPECT_EQ(PcmPlayback::open(ctx, "no-such-sink", kRate, 40, play), ENODEV);
  EXPECT_FALSE(cap);
  EXPECT_FALSE(play);
  auto unconnected = std::make_shared<PulseContext>();
  EXPECT_EQ(PcmCapture::open(unconnected, "", kRate, cap), ECONNREFUSED);
  SoundDeviceListing l;
  EXPECT_EQ(listSoundDevices(*unconnected, l), ECONNREFUSED);
}

TEST_F(PulseTest, SoundFilePlayerPlaysFromTheStartAndRestartsWhenPlayedAgain) {
  TempDir dir;
  // 400 ms at 600 Hz, then 400 ms at 1200 Hz.
  MonoSound s{kRate, sineWave(600, 7000, kRate, kRate * 2 / 5)};
  auto high = sineWave(1200, 7000, kRate, kRate * 2 / 5);
  s.samples.insert(s.samples.end(), high.begin(), high.end());
  ASSERT_EQ(writeWavFile((dir / "busy.wav").string(), s), 0);
  SoundFilePlayer missing((dir / "none.wav").string());
  EXPECT_EQ(missing.loadStatus(), ENOENT);
  EXPECT_EQ(missing.play(), ENOENT);

  SoundDeviceListing l;
  ASSERT_EQ(listSoundDevices(*ctx, l), 0);
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, l.defaultSink + ".monitor", kRate, cap), 0);
  SoundFilePlayer player((dir / "busy.wav").string());
  ASSERT_EQ(player.loadStatus(), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(player.play(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));  // returns at once
  EXPECT_TRUE(player.playing());
  auto whole = record(*cap, 1100, kRate);
  EXPECT_GT(toneAmplitude(whole, 600, kRate), 1500);
  EXPECT_GT(toneAmplitude(whole, 1200, kRate), 1500);
  EXPECT_TRUE(eventually([&] { return !player.playing(); }));

  ASSERT_EQ(player.play(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(550));  // into the 1200 Hz half
  ASSERT_EQ(player.play(), 0);                                  // again: from the start
  auto after = record(*cap, 300, kRate);
  EXPECT_GT(toneAmplitude(after, 600, kRate), 2000);
  EXPECT_GT(toneAmplitude(after, 600, kRate), 2 * toneAmplitude(after, 1200, kRate));
}
