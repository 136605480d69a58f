// Sound devices on both sound servers (PulseAudio, PipeWire with pipewire-pulse): what the
// streams tell the server about themselves, and a server that restarts, crashes or starts late
// (the device watcher connects again and reports the devices).
#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/device_watcher.h"

#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/sound_devices.h"
#include "sipstack/media/signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace platform::audio;
using namespace testsupport;

namespace {
constexpr unsigned kRate = 16000;
constexpr int kReportedWithinMs = 5000;  // the watcher's longest wait between attempts is 2 s

bool listed(const std::string &serverName) {
  PulseContext ctx;
  SoundDeviceListing l;
  if (ctx.connect("test") != 0 || listSoundDevices(ctx, l) != 0) return false;
  return std::any_of(l.devices.begin(), l.devices.end(), [&](const auto &d) { return d.serverName == serverName; });
}

class SoundServersTest : public ::testing::TestWithParam<SoundServerKind> {};

std::string caseName(const ::testing::TestParamInfo<SoundServerKind> &info) { return soundServerName(info.param); }

}  // namespace

TEST_P(SoundServersTest, ServerCarriesAToneAndComesBackWithItsSinks) {
  SoundServer server(GetParam(), {"SpeakerA", "HeadsetB"});
  ASSERT_TRUE(server.ok()) << soundServerName(GetParam()) << " did not start";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "after a crash");
    auto ctx = std::make_shared<PulseContext>();
    ASSERT_EQ(ctx->connect("test"), 0);
    // The connection knows which server it talks to (streams on PipeWire record in longer fragments).
    EXPECT_EQ(ctx->serverName().find("PipeWire") != std::string::npos, GetParam() == SoundServerKind::PipeWire)
        << ctx->serverName();
    SoundDeviceListing l;
    ASSERT_EQ(listSoundDevices(*ctx, l), 0);
    EXPECT_EQ(l.defaultSink, "SpeakerA");
    EXPECT_TRUE(listed("HeadsetB.monitor"));
    std::unique_ptr<PcmCapture> cap;
    ASSERT_EQ(PcmCapture::open(ctx, "HeadsetB.monitor", kRate, cap), 0);
    std::unique_ptr<PcmPlayback> play;
    ASSERT_EQ(PcmPlayback::open(ctx, "HeadsetB", kRate, 60, play), 0);
    ToneFeeder feeder(std::move(play), 750, 6000, kRate, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // (WirePlumber restores a stream's mixing after a restart: the level may differ by 3 dB.)
    EXPECT_GT(medianToneAmplitude(record(*cap, 600, kRate), 750, kRate), 3000);
    if (round == 0) {
      server.stop(true);
      EXPECT_FALSE(listed("HeadsetB.monitor"));
      ASSERT_TRUE(server.start());
    }
  }
}

// The watcher reports the loss of the server and its return, and then device changes again.
TEST_P(SoundServersTest, WatcherConnectsAgainAfterARestartAndACrash) {
  SoundServer server(GetParam(), {"SpeakerA"});
  ASSERT_TRUE(server.ok());
  DeviceWatcher watcher;
  std::atomic<int> changes{0};
  ASSERT_EQ(watcher.start({[&] { ++changes; }, [] {}}), 0);
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "restart");
    int before = changes.load();
    server.stop(crash);
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }, kReportedWithinMs)) << "loss not reported";
    before = changes.load();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }, kReportedWithinMs)) << "return not reported";
    // Watching again: a new device is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = changes.load();
    ASSERT_GE(server.addNullSink("UsbHeadset"), 0);
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }, kReportedWithinMs)) << "no device events after the return";
  }
}

// A program that is up before its sound server: the watcher reports the devices once it comes.
TEST_P(SoundServersTest, WatcherStartedBeforeTheServerReportsItsDevices) {
  SoundServer server(GetParam(), {"SpeakerA"}, false);
  DeviceWatcher watcher;
  std::atomic<int> changes{0};
  EXPECT_EQ(watcher.start({[&] { ++changes; }, [] {}}), ECONNREFUSED);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(changes.load(), 0);
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(eventually([&] { return changes.load() > 0; }, kReportedWithinMs));
  EXPECT_TRUE(listed("SpeakerA"));
  const int before = changes.load();
  ASSERT_GE(server.addNullSink("UsbHeadset"), 0);
  EXPECT_TRUE(eventually([&] { return changes.load() > before; }, kReportedWithinMs));
}

// The desktop shows the call's streams under the application's name and icon, and its policies
// (pausing music, routing calls to a headset) see them as a phone call.
TEST_P(SoundServersTest, CallStreamsCarryTheApplicationAndThePhoneRole) {
  SoundServer server(GetParam(), {"SpeakerA"});
  ASSERT_TRUE(server.ok());
  setSoundClientIdentity("Kalmi Dialcraft", "kalmi-dialcraft");
  auto ctx = std::make_shared<PulseContext>();
  const int connected = ctx->connect("test");
  setSoundClientIdentity("", "");
  ASSERT_EQ(connected, 0);
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, "SpeakerA.monitor", kRate, cap), 0);
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "SpeakerA", kRate, 60, play), 0);
  struct Case {
    const char *list, *mediaName;
  };
  for (const Case &c : {Case{"sink-inputs", "Call audio"}, Case{"source-outputs", "Call microphone"}}) {
    SCOPED_TRACE(c.list);
    const std::string text = server.pactl({"list", c.list});
    EXPECT_NE(text.find("application.name = \"Kalmi Dialcraft\""), std::string::npos) << text;
    EXPECT_NE(text.find("application.icon_name = \"kalmi-dialcraft\""), std::string::npos) << text;
    EXPECT_NE(text.find("media.role = \"phone\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("media.name = \"") + c.mediaName + "\""), std::string::npos) << text;
  }
}

// A call's recording records a tone without holes. On PipeWire a stream's fragment sets the
// cycle of the whole graph of its device (every stream on it): a cycle of a few ms is more than
// a busy machine keeps up with, and each missed cycle is a hole in every recording of that device.
// So the recording asks for cycles of at least a bridge frame.
TEST_P(SoundServersTest, ARecordingHearsAToneWithoutHolesAndAsksForNoShortCycle) {
  SoundServer server(GetParam(), {"MicFeed"});
  ASSERT_TRUE(server.ok());
  auto ctx = std::make_shared<PulseContext>();
  ASSERT_EQ(ctx->connect("test"), 0);
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "MicFeed", kRate, 500, play, 1000), 0);
  ToneFeeder feeder(std::move(play), 1020, 8000, kRate, 200);
  std::unique_ptr<PcmCapture> cap;
  ASSERT_EQ(PcmCapture::open(ctx, "MicFeed.monitor", kRate, cap, 20000), 0);
  if (GetParam() == SoundServerKind::PipeWire) {
    EXPECT_GE(server.streamLatencyMs("source-outputs", "Call microphone"), 20.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto tone = record(*cap, 8000, kRate);
  ASSERT_GT(medianToneAmplitude(tone, 1020, kRate), 4000);
  const size_t holes = countGlitches(tone, 1020, kRate);
  std::printf("holes in 8 s of recording on %s: %zu\n", soundServerName(GetParam()), holes);
  EXPECT_LE(holes, 2u);
}

// What a playback shows as queued follows what is: written in real time (as the bridge writes),
// the queue keeps its course (PipeWire plays a little faster for a few seconds to bring it down
// to a level of its own), and the figure the sound device port holds its level against must keep
// it too. On PipeWire it rose and sank by 30-35 ms over the first ten seconds instead (libpulse
// asks there for the stream's timing only every 1.5 s), and the port, chasing it, drained the
// server's buffer dry.
TEST_P(SoundServersTest, APlaybacksQueuedFollowsWhatIsQueued) {
  SoundServer server(GetParam(), {"SpeakerA"});
  ASSERT_TRUE(server.ok());
  auto ctx = std::make_shared<PulseContext>();
  ASSERT_EQ(ctx->connect("test"), 0);
  // Playing starts with 80 ms and a lead of 20 ms: a writer held up by a busy machine does not
  // run it dry. (Much deeper, PipeWire plays faster for a while to bring it down.)
  std::unique_ptr<PcmPlayback> play;
  ASSERT_EQ(PcmPlayback::open(ctx, "SpeakerA", kRate, 120, play), 0);
  const size_t frame = kRate / 50;
  const std::vector<int16_t> tone = sineWave(1020, 6000, kRate, frame);
  // The writer keeps time at the priority the bridge's clock has, so that a loaded machine does
  // not hold it up until the playback runs dry; back to normal after it.
  struct AudioPriority {
    AudioPriority() { raiseAudioThreadPriority(); }
    ~AudioPriority() {
      sched_param normal{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 0);
    }
  } priority;
  // One stretch of 10 s written in real time, from a lead of five frames: queued less what the
  // sink had to play by now, taken right after each write, its mean over each half second from the
  // third second to the tenth.
  const auto measureStretch = [&] {
    std::vector<double> means;
    double sum = 0;
    unsigned n = 0;
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int k = 0; k < 500; ++k) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(20);
      for (int lead = k == 0 ? 5 : 1; lead > 0; --lead) {
        if (!play->write(tone.data(), frame)) return std::vector<double>{};
        written += frame;
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double offMs = (double(play->queued()) - double(written)) * 1000 / kRate + elapsed * 1000;
      if (k < 100) continue;
      sum += offMs;
      if (++n == 25) {
        means.push_back(sum / n);
        sum = 0;
        n = 0;
      }
    }
    return means;
  };
  // A machine busy enough to hold even this writer up beyond the lead runs the playback dry, and
  // what is queued then starts a new course: such a stretch says nothing of how the figure follows
  // the queue, and the next one is measured instead.
  std::vector<double> means;
  for (int stretch = 0; stretch < 3 && means.empty(); ++stretch) {
    const uint64_t dryBefore = play->underruns();
    means = measureStretch();
    ASSERT_FALSE(means.empty()) << "a write failed";
    if (play->underruns() != dryBefore) {
      std::printf("on %s, stretch %d ran dry: the writer was held up\n", soundServerName(GetParam()), stretch + 1);
      means.clear();
    }
  }
  ASSERT_FALSE(means.empty()) << "the writer fell behind in three stretches: no steady queue to follow";
  // The line through the means (the device's clock drifts), and the farthest any strays from it.
  const double count = double(means.size()), meanX = (count - 1) / 2;
  double meanY = 0, sxy = 0, sxx = 0;
  for (double m : means) meanY += m / count;
  for (size_t i = 0; i < means.size(); ++i) {
    sxy += (double(i) - meanX) * (means[i] - meanY);
    sxx += (double(i) - meanX) * (double(i) - meanX);
  }
  const double slope = sxy / sxx;
  double farthest = 0;
  for (size_t i = 0; i < means.size(); ++i)
    farthest = std::max(farthest, std::abs(means[i] - (meanY + slope * (double(i) - meanX))));
  std::printf("on %s, what shows as queued strays from its course by up to %.1f ms (course %.1f ms a second):",
              soundServerName(GetParam()), farthest, 2 * slope);
  for (double m : means) std::printf(" %.1f", m);
  std::printf("\n");
  // (PipeWire's spell of playing faster bends the course by up to 7 ms.)
  EXPECT_LT(farthest, 12.0);
}

// The server moves a call's playback to another sink (as it does when a headset comes and
// becomes the default): the stream tells of the move, once, and plays on there. Its own changes
// of the buffer are no moves.
TEST_P(SoundServersTest, APlaybackMovedByTheServerTellsOfIt) {
  SoundServer server(GetParam(), {"SpeakerA", "HeadsetB"});
  ASSERT_TRUE(server.ok());
  auto ctx = std::make_shared<PulseContext>();
  ASSERT_EQ(ctx->connect("test"), 0);
  std::unique_ptr<PcmCapture> headset;
  ASSERT_EQ(PcmCapture::open(ctx, "HeadsetB.monitor", kRate, headset), 0);
  std::unique_ptr<PcmPlayback> opened;
  ASSERT_EQ(PcmPlayback::open(ctx, "SpeakerA", kRate, 80, opened), 0);
  PcmPlayback *play = opened.get();
  ToneFeeder feeder(std::move(opened), 750, 6000, kRate, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  play->setBufferMs(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(play->moves(), 0u);
  ASSERT_TRUE(server.moveSinkInput("Call audio", "HeadsetB"));
  EXPECT_TRUE(eventually([&] { return play->moves() == 1; })) << play->moves() << " moves told";
  EXPECT_EQ(play->deviceName(), "HeadsetB");
  EXPECT_GT(medianToneAmplitude(record(*headset, 600, kRate), 750, kRate), 3000);
  EXPECT_EQ(play->moves(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServersTest, ::testing::ValuesIn(soundServerKinds()), caseName);
