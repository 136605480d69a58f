// Dropouts of the sound device path on the sound server that PULSE_SERVER names (PulseAudio or
// PipeWire's pipewire-pulse), one build per process (run by device_dropouts.sh, which starts the
// servers and interleaves the builds): the media engine records the monitor of sink "MicFeed",
// into which a 1020 Hz tone is played, and sends it to a call (a recorder on the bridge), and
// plays a 1020 Hz tone on sink "Speaker", whose monitor is recorded. Every lost, repeated or
// padded stretch shows as a jump in the tone's phase or level. Prints one line:
//   sent <dropouts/min> heard <dropouts/min> source <dropouts/min>
// where "source" counts the test's own tone fed into MicFeed (a hole there is not ours).
// KALMI_BENCH_SECONDS: length (default 60).
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_io.h"
#include "sipstack/media/media_engine.h"
#include "sipstack/media/signal_analysis.h"
#include "sipstack/media/test_ports.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace sipstack::media;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr double kToneHz = 1020;

int deviceId(const MediaEngine &engine, const std::string &serverName) {
  const auto devices = engine.soundDevices();
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].serverName == serverName) return int(i);
  return -100;
}

double perMinute(size_t n, size_t samples) { return double(n) * 60.0 * kRate / double(samples); }
}  // namespace

int main() {
  const char *s = getenv("KALMI_BENCH_SECONDS");
  const int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 60;
  auto ctx = std::make_shared<platform::audio::PulseContext>();
  if (ctx->connect("dropout probe")) {
    std::fprintf(stderr, "no sound server\n");
    return 1;
  }
  std::unique_ptr<platform::audio::PcmPlayback> feed;
  std::unique_ptr<platform::audio::PcmCapture> speaker, source;
  if (platform::audio::PcmPlayback::open(ctx, "MicFeed", kRate, 500, feed, 1000) != 0 ||
      platform::audio::PcmCapture::open(ctx, "Speaker.monitor", kRate, speaker, (seconds + 10) * 1000) != 0 ||
      platform::audio::PcmCapture::open(ctx, "MicFeed.monitor", kRate, source, (seconds + 10) * 1000) != 0) {
    std::fprintf(stderr, "sinks MicFeed and Speaker needed\n");
    return 1;
  }
  testsupport::ToneFeeder feeder(std::move(feed), kToneHz, 8000, kRate, 200);

  MediaEngine engine;
  if (engine.refreshSoundDevices() != 0 ||
      engine.setSoundDevice(deviceId(engine, "MicFeed.monitor"), deviceId(engine, "Speaker")) != 0) {
    std::fprintf(stderr, "could not open the sound devices\n");
    return 1;
  }
  auto call = std::make_shared<testsupport::RecorderPort>();
  auto tone = std::make_shared<testsupport::PatternPort>(testsupport::sineWave(kToneHz, 8000, kRate, kRate));
  int callSlot = -1, toneSlot = -1;
  engine.bridge().addPort(call, callSlot);
  engine.bridge().addPort(tone, toneSlot);
  engine.bridge().connect(0, callSlot);
  engine.bridge().connect(toneSlot, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // both ways settled
  call->restart();
  speaker->trim(0);
  source->trim(0);
  std::vector<int16_t> heard, fed;
  std::vector<int16_t> buf(kRate / 10);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heard.insert(heard.end(), buf.begin(), buf.begin() + long(speaker->read(buf.data(), buf.size())));
    fed.insert(fed.end(), buf.begin(), buf.begin() + long(source->read(buf.data(), buf.size())));
  }
  const std::vector<int16_t> sent = call->samples();
  std::printf("sent %.2f heard %.2f source %.2f\n", perMinute(testsupport::countGlitches(sent, kToneHz, kRate), sent.size()),
              perMinute(testsupport::countGlitches(heard, kToneHz, kRate), heard.size()),
              perMinute(testsupport::countGlitches(fed, kToneHz, kRate), fed.size()));
  return 0;
}
