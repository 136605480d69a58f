// A call's playback moved by the sound server to a sink of more latency (a headset that connects
// and becomes the default), on a private server this program starts (PulseAudio, or PipeWire
// with KALMI_BENCH_SERVERS=pipewire): the sound device port plays a far end that talks for two
// seconds and pauses for one on sink "Speaker", kept at about 1 ms of latency by a recording of
// its monitor that asks for it (as a desktop's other streams may), and `pactl move-sink-input`
// moves it to sink "Headset", whose latency is the one our stream asks for (20-30 ms). Counts the
// times the playback ran dry (and played again from two thirds of its buffer) and the dropouts
// heard within the far end's stretches of tone on both sinks' monitors. One build per process;
// device_sink_move.sh interleaves two builds. Prints one line:
//   ran dry <n> (at <s> ...) after the move; heard dropouts <n>; buffer <ms> ms at the end
// KALMI_BENCH_SECONDS: length after the move (default 150: the first steps given back after a
// run dry come 30 s, then 60 s and 120 s later).
#include "child_process.h"
#include "device_call.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_server.h"
#include "pulse_tools.h"
#include "sipstack/media/signal_analysis.h"
#include "sipstack/media/sound_device_port.h"
#include "sipstack/media/test_ports.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace sipstack::media;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr double kToneHz = 1020;
constexpr int kMoveAtSecond = 10;
}  // namespace

int main() {
  const int seconds = benchsupport::benchSeconds(150);
  const char *servers = getenv("KALMI_BENCH_SERVERS");
  const bool pipeWire = servers && std::string(servers) == "pipewire";
  testsupport::TempDir dir;
  testsupport::SoundServer server(pipeWire ? testsupport::SoundServerKind::PipeWire : testsupport::SoundServerKind::PulseAudio,
                                  {"Speaker"});
  if (!server.ok() || server.addNullSink("Headset") < 0) {
    std::fprintf(stderr, "the sound server did not start\n");
    return 1;
  }
  // "Speaker" is held at about 1 ms by a recording that asks for it; an idle null sink renders
  // in blocks of seconds, so "Headset" is kept awake by one that asks for no short latency, and
  // a stream's own request sets its latency.
  benchsupport::Child lowLatency({"sh", "-c", "exec parec --latency-msec=1 --device=Speaker.monitor >/dev/null 2>&1"},
                                 (dir / "parec.log").string());
  benchsupport::Child keepAwake({"sh", "-c", "exec parec --latency-msec=200 --device=Headset.monitor >/dev/null 2>&1"},
                                (dir / "parec2.log").string());
  auto ctx = std::make_shared<platform::audio::PulseContext>();
  std::unique_ptr<platform::audio::PcmPlayback> opened;
  if (ctx->connect("sink move") != 0 ||
      platform::audio::PcmPlayback::open(ctx, "Speaker", kRate,
                                         SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs, opened) != 0) {
    std::fprintf(stderr, "could not open the playback\n");
    return 1;
  }
  platform::audio::PcmPlayback *playback = opened.get();
  auto port = std::make_shared<SoundDevicePort>();
  {
    std::unique_ptr<platform::audio::CaptureStream> capture;
    std::unique_ptr<platform::audio::PlaybackStream> play = std::move(opened);
    port->swapStreams(capture, play);
  }
  std::vector<int16_t> farEnd = testsupport::sineWave(kToneHz, 8000, kRate, 2 * kRate);
  farEnd.resize(3 * kRate, 0);
  ConferenceBridge bridge(port);
  int slot = -1;
  if (bridge.addPort(std::make_shared<testsupport::PatternPort>(farEnd), slot) != 0 || bridge.connect(slot, 0) != 0) {
    std::fprintf(stderr, "could not connect the far end\n");
    return 1;
  }
  benchsupport::ToolRecording speaker("Speaker.monitor", kRate, (dir / "speaker.raw").string());
  benchsupport::ToolRecording headset("Headset.monitor", kRate, (dir / "headset.raw").string());
  bridge.start();

  const auto start = benchsupport::Clock::now();
  const auto moveAt = start + std::chrono::seconds(kMoveAtSecond);
  const auto end = moveAt + std::chrono::seconds(seconds);
  bool moved = false;
  uint64_t underruns = playback->underruns(), atMove = 0;
  std::vector<double> dryAt;
  for (auto now = start; now < end; now = benchsupport::Clock::now()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!moved && now >= moveAt) {
      if (!server.moveSinkInput("Call audio", "Headset")) {
        std::fprintf(stderr, "could not move the playback\n");
        return 1;
      }
      moved = true;
      atMove = underruns;
    }
    if (playback->underruns() != underruns) {
      underruns = playback->underruns();
      dryAt.push_back(std::chrono::duration<double>(now - moveAt).count());
    }
  }
  const unsigned bufferMs = port->figures().playbackBufferMs;
  bridge.stop();
  size_t heard = 0;
  for (auto *recording : {&speaker, &headset})
    heard += testsupport::countGlitchesInBursts(recording->finish(), kToneHz, kRate);
  std::string times;
  for (const double t : dryAt)
    if (t >= 0) times += " " + std::to_string(int(t + 0.5));
  std::printf("ran dry %zu (at%s s) after the move, %llu before; heard dropouts %zu; buffer %u ms at the end\n",
              size_t(std::count_if(dryAt.begin(), dryAt.end(), [](double t) { return t >= 0; })), times.c_str(),
              static_cast<unsigned long long>(atMove), heard, bufferMs);
  return 0;
}
