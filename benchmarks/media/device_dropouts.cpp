// Dropouts of the sound device path on the sound server that PULSE_SERVER names (PulseAudio or
// PipeWire's pipewire-pulse), one build per process (run by device_dropouts.sh, which starts the
// servers and interleaves the builds): the media engine records the monitor of sink "MicFeed",
// into which pacat plays a 1020 Hz tone, and sends it to a call (a recorder on the bridge), and
// plays a 1020 Hz tone on sink "Speaker", whose monitor parec records. Every lost, repeated or
// padded stretch shows as a jump in the tone's phase or level. Prints one line:
//   sent <dropouts/min> heard <dropouts/min> source <dropouts/min> own: sent <dropouts/min> heard <dropouts/min>
// where "source" counts the holes parec finds in the tone fed into MicFeed: the server's own
// (the sound server's tools ask for no short latency), which reach our recording too; "own"
// counts those of ours that came with no hole of the server's near them.
// Each dropout's time goes to stderr, with the longest stall of the machine itself around it, to
// tell a fault of the code from a host that froze.
// KALMI_BENCH_SECONDS: length (default 60).
#include "device_call.h"
#include "pulse_tools.h"
#include "sipstack/media/signal_analysis.h"
#include "support/stall_watch.h"
#include "support/temp_dir.h"
#include "sipstack/media/test_ports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace sipstack::media;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr double kToneHz = 1020;

double perMinute(size_t n, size_t samples) { return double(n) * 60.0 * kRate / double(samples); }

// The dropouts in `v`, whose first sample was taken at `start`, in seconds from it; each is
// reported on stderr.
std::vector<double> dropouts(const char *what, const std::vector<int16_t> &v,
                             testsupport::StallWatch::Clock::time_point start, const testsupport::StallWatch &stalls) {
  std::vector<size_t> at;
  testsupport::countGlitches(v, kToneHz, kRate, &at);
  std::vector<double> seconds;
  for (size_t i : at) {
    const auto when = start + std::chrono::microseconds(i * 1000000 / kRate);
    const auto stall = stalls.longestBetween(when - std::chrono::milliseconds(300), when + std::chrono::milliseconds(300));
    std::fprintf(stderr, "%s dropout at %.2f s; the machine's longest stall within 0.3 s: %s\n", what,
                 double(i) / kRate, testsupport::StallWatch::describe(stall).c_str());
    seconds.push_back(double(i) / kRate);
  }
  return seconds;
}

// Those of `ours` with no hole of the server's own (`server`) near them: a cycle the sound
// server's whole graph missed leaves a hole in every stream on it, parec's as well as ours.
// The two recordings start a few ms apart, the detector places a hole within a window, and
// their clocks part slowly (parec's runs at the server's, which on PipeWire's null sinks falls
// 0.05-0.15 % behind the system's that our recorder keeps to: half a second in ten minutes). So
// the holes are paired along the line, through two pairs of holes less than a second apart,
// that leaves the fewest of ours alone.
size_t notTheServers(const std::vector<double> &ours, const std::vector<double> &server) {
  constexpr double kNear = 0.25, kPaired = 1.0;
  constexpr double kSteepest = 0.003;  // two clocks further apart are not a sound server's
  const auto aloneAlong = [&](double offset, double slope) {
    return size_t(std::count_if(ours.begin(), ours.end(), [&](double t) {
      const double expected = t + offset + slope * t;
      return std::none_of(server.begin(), server.end(), [&](double s) { return std::abs(s - expected) <= kNear; });
    }));
  };
  std::vector<std::pair<double, double>> pairs;  // (ours, the server's)
  for (double t : ours)
    for (double s : server)
      if (std::abs(s - t) <= kPaired) pairs.emplace_back(t, s);
  size_t alone = aloneAlong(0, 0);
  for (const auto &[t1, s1] : pairs) {
    alone = std::min(alone, aloneAlong(s1 - t1, 0));
    for (const auto &[t2, s2] : pairs) {
      if (t2 - t1 < 1) continue;
      const double slope = ((s2 - t2) - (s1 - t1)) / (t2 - t1);
      if (std::abs(slope) <= kSteepest) alone = std::min(alone, aloneAlong(s1 - t1 - slope * t1, slope));
    }
  }
  return alone;
}

// Leaves out the first second (parec starts a little after the call's recorder).
std::vector<int16_t> afterFirstSecond(const std::vector<int16_t> &v) {
  return {v.begin() + std::min<long>(long(kRate), long(v.size())), v.end()};
}
}  // namespace

int main() {
  const int seconds = benchsupport::benchSeconds(60);
  testsupport::TempDir dir;
  benchsupport::ToolTone feed("MicFeed", kToneHz, 8000, kRate, (dir / "pacat.log").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tone plays before the call starts

  testsupport::StallWatch stalls;
  MediaEngine engine;
  auto call = std::make_shared<testsupport::RecorderPort>();
  auto tone = std::make_shared<testsupport::PatternPort>(testsupport::sineWave(kToneHz, 8000, kRate, kRate));
  if (!benchsupport::startDeviceCall(engine, "MicFeed.monitor", "Speaker", call, tone)) {
    std::fprintf(stderr, "could not open the sound devices\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // both ways settled
  benchsupport::ToolRecording speaker("Speaker.monitor", kRate, (dir / "heard.raw").string());
  benchsupport::ToolRecording source("MicFeed.monitor", kRate, (dir / "source.raw").string());
  call->restart();
  const auto started = testsupport::StallWatch::Clock::now() + std::chrono::seconds(1);  // after the first second
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::vector<int16_t> heard = afterFirstSecond(speaker.finish()), fed = afterFirstSecond(source.finish());
  const std::vector<int16_t> sent = afterFirstSecond(call->samples());
  for (const auto *v : {&sent, &heard, &fed}) {
    if (testsupport::medianToneAmplitude(*v, kToneHz, kRate) < 2000) {
      std::fprintf(stderr, "the tone did not come through (sinks MicFeed and Speaker needed)\n");
      return 1;
    }
  }
  const auto sentAt = dropouts("sent", sent, started, stalls), heardAt = dropouts("heard", heard, started, stalls),
             fedAt = dropouts("source", fed, started, stalls);
  std::printf("sent %.2f heard %.2f source %.2f own: sent %.2f heard %.2f\n", perMinute(sentAt.size(), sent.size()),
              perMinute(heardAt.size(), heard.size()), perMinute(fedAt.size(), fed.size()),
              perMinute(notTheServers(sentAt, fedAt), sent.size()), perMinute(notTheServers(heardAt, fedAt), heard.size()));
  return 0;
}
