// Clock drift between a microphone and a speaker on real sound-server devices, one build per
// process (run by device_drift.sh, which starts a private PulseAudio with a pipe source "Mic" and
// a pipe sink "Speaker" and interleaves the builds). The microphone records a 1020 Hz tone at
// 1.002 x its nominal rate by the steady clock, the speaker plays at 0.998 x (see
// pipe_devices.h). The media engine sends the recording to a call (a port that notes when each
// frame goes out) and plays a 1020 Hz tone on the speaker. Measured over the run:
// - packets per second the call got, by the steady clock (50 when the media clock keeps time);
// - jumps (lost, repeated or padded stretches) in what was sent and what was heard, with their
//   times: the tone's phase or level jumps there (testsupport::countGlitches);
// - the delay through each direction, from markers: every tenth of the run both the microphone
//   and the far end's tone leave a 100 ms gap of silence at a known moment, and the gap's start
//   is found in the call's frames (when the frame carrying it went out) and in what the speaker
//   played (when the speaker played it). Microphone: recorded -> sent; speaker: read by the
//   bridge -> played, which includes the sink's FIFO (a constant share).
// Prints one line
//   pps <sent/s> sent-jumps <n> heard-jumps <n> mic-delay <first>><last> speaker-delay <first>><last>
//   clocks <mic pace>/<speaker pace> lost <mic samples>/<speaker samples>
// where the paces are measured (samples the server took and gave by the steady clock over the
// run), then the jump times and every marker's delay on lines of their own.
//   device_drift <Mic FIFO> <Speaker FIFO>
// KALMI_BENCH_SECONDS: length (default 600); KALMI_BENCH_PACES: the two paces as
// "<microphone>/<speaker>" (default 1.002/0.998; 1/1 shows what the path does without drift).
#include "device_call.h"
#include "pipe_devices.h"
#include "sipstack/media/signal_analysis.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

using namespace sipstack::media;
using benchsupport::Clock;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr unsigned kFrame = ConferenceBridge::kFrameSamples;
constexpr unsigned kDeviceRate = 48000;
constexpr unsigned kKeepEvery = kDeviceRate / kRate;  // the speaker's samples analysed at the bridge's rate
constexpr double kToneHz = 1020, kAmplitude = 8000;
constexpr double kGapSeconds = 0.1;
constexpr int kGapFrames = int(kGapSeconds * 1000) / int(ConferenceBridge::kFrameMs);
constexpr size_t kSpeakerFifoBytes = 16384;  // 170 ms at 48 kHz

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The call: what the bridge sends it, and when each frame went out. Room for `seconds` is taken
// at once: the bridge's cycle must not wait while a long recording moves.
class TimedCallPort : public BridgePort {
 public:
  explicit TimedCallPort(int seconds) {
    m_samples.reserve(size_t(seconds) * kRate * 11 / 10);
    m_times.reserve(size_t(seconds) * 1000 / ConferenceBridge::kFrameMs * 11 / 10);
  }
  bool readFrame(int16_t *) override { return false; }
  void writeFrame(const int16_t *frame) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(m_mutex);
    m_samples.insert(m_samples.end(), frame, frame + kFrame);
    m_times.push_back(now);
  }
  void take(std::vector<int16_t> &samples, std::vector<Clock::time_point> &times) {
    std::lock_guard<std::mutex> g(m_mutex);
    samples.swap(m_samples);
    times.swap(m_times);
  }

 private:
  std::mutex m_mutex;  // guards both vectors
  std::vector<int16_t> m_samples;
  std::vector<Clock::time_point> m_times;  // of each frame
};

// The far end: a steady tone, with a gap of silence when asked.
class MarkedTonePort : public BridgePort {
 public:
  MarkedTonePort() : m_wave(testsupport::sineWave(kToneHz, kAmplitude, kRate, kRate / 20)) {}
  bool readFrame(int16_t *frame) override {
    if (m_gapAsked.exchange(false)) {
      m_gapLeft = kGapFrames;
      std::lock_guard<std::mutex> g(m_mutex);
      m_gaps.push_back(Clock::now());
    }
    for (unsigned i = 0; i < kFrame; ++i, m_pos = (m_pos + 1) % m_wave.size()) frame[i] = m_gapLeft > 0 ? 0 : m_wave[m_pos];
    if (m_gapLeft > 0) --m_gapLeft;
    return true;
  }
  void writeFrame(const int16_t *) override {}
  bool needsIdleCycles() const override { return false; }
  void markGap() { m_gapAsked = true; }
  std::vector<Clock::time_point> gaps() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_gaps;
  }

 private:
  const std::vector<int16_t> m_wave;  // a whole number of the tone's cycles
  size_t m_pos = 0;
  int m_gapLeft = 0;
  std::atomic<bool> m_gapAsked{false};
  std::mutex m_mutex;  // guards m_gaps
  std::vector<Clock::time_point> m_gaps;
};

struct Stretch {
  size_t begin, end;
};

// Stretches of at least `minSeconds` whose 5 ms windows are all quiet (far below the tone).
std::vector<Stretch> quietStretches(const std::vector<int16_t> &v, double minSeconds) {
  const size_t window = kRate / 200, least = size_t(minSeconds * kRate);
  std::vector<Stretch> out;
  size_t start = 0;
  bool quiet = false;
  for (size_t at = 0; at + window <= v.size(); at += window) {
    const bool q = testsupport::rms(v.data() + at, window) < kAmplitude / 16;
    if (q && !quiet) start = at;
    if (!q && quiet && at - start >= least) out.push_back({start, at});
    quiet = q;
  }
  return out;
}

// Jump positions in `v`, analysed in pieces of 10 s (the detector holds the whole signal).
std::vector<size_t> jumpPositions(const std::vector<int16_t> &v) {
  const size_t piece = 10 * kRate, margin = kRate / 10;
  std::vector<size_t> out;
  for (size_t at = 0; at < v.size(); at += piece) {
    const size_t lo = at > margin ? at - margin : 0, hi = std::min(v.size(), at + piece + margin);
    std::vector<size_t> found;
    testsupport::countGlitches({v.begin() + long(lo), v.begin() + long(hi)}, kToneHz, kRate, &found);
    for (size_t p : found) {
      p += lo;
      if (p >= at && p < at + piece && (out.empty() || p > out.back() + kRate / 25)) out.push_back(p);
    }
  }
  return out;
}

// One direction of the path: its samples (at the bridge's rate), when each was sent or played,
// and the markers put in at its start.
struct Path {
  std::vector<int16_t> samples;
  std::function<Clock::time_point(size_t)> timeOf;
  std::vector<Clock::time_point> marked;
  std::vector<double> delaysMs;      // per marker, -1 when its gap was not found
  std::vector<double> markerAt;      // per marker, seconds into the run
  std::vector<double> jumpsAt;       // seconds into the run

  void analyse(Clock::time_point from, Clock::time_point to) {
    const auto gaps = quietStretches(samples, kGapSeconds * 0.6);
    std::vector<Stretch> used;
    for (const auto &m : marked) {
      double ms = -1;
      for (const auto &g : gaps) {
        const auto t = timeOf(g.begin);
        if (t >= m && t < m + std::chrono::seconds(2)) {
          ms = seconds(t - m) * 1000;
          used.push_back(g);
          break;
        }
      }
      delaysMs.push_back(ms);
      markerAt.push_back(seconds(m - from));
    }
    for (size_t p : jumpPositions(samples)) {
      const auto t = timeOf(p);
      if (t < from || t >= to) continue;
      // The markers' own edges are no jumps.
      const bool marker = std::any_of(used.begin(), used.end(), [&](const Stretch &g) {
        return p + kRate / 50 >= g.begin && p <= g.end + kRate * 6 / 100;
      });
      if (!marker) jumpsAt.push_back(seconds(t - from));
    }
  }
  std::string delays() const {
    std::string s;
    char b[48];
    for (size_t i = 0; i < delaysMs.size(); ++i) {
      std::snprintf(b, sizeof b, " %.0fs:%.0f", markerAt[i], delaysMs[i]);
      s += b;
    }
    return s;
  }
  // Jump times, and the median spacing of consecutive ones (periodic jumps are the drift's).
  std::string jumps() const {
    std::string s;
    char b[48];
    for (size_t i = 0; i < jumpsAt.size() && i < 40; ++i) {
      std::snprintf(b, sizeof b, " %.1f", jumpsAt[i]);
      s += b;
    }
    if (jumpsAt.size() > 40) s += " ...";
    if (jumpsAt.size() >= 3) {
      std::vector<double> d;
      for (size_t i = 1; i < jumpsAt.size(); ++i) d.push_back(jumpsAt[i] - jumpsAt[i - 1]);
      std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
      std::snprintf(b, sizeof b, " (median spacing %.2f s)", d[d.size() / 2]);
      s += b;
    }
    return s;
  }
};
}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: device_drift <Mic FIFO> <Speaker FIFO>\n");
    return 2;
  }
  const int runSeconds = benchsupport::benchSeconds(600);
  double micPace = 1.002, speakerPace = 0.998;
  if (const char *p = getenv("KALMI_BENCH_PACES"); p && std::sscanf(p, "%lf/%lf", &micPace, &speakerPace) != 2) {
    std::fprintf(stderr, "KALMI_BENCH_PACES: <microphone>/<speaker>, e.g. 1.002/0.998\n");
    return 2;
  }
  benchsupport::PipeMicrophone mic(argv[1], kDeviceRate, micPace, kToneHz, kAmplitude, kGapSeconds);
  benchsupport::PipeSpeaker speaker(argv[2], kDeviceRate, speakerPace, kKeepEvery, kSpeakerFifoBytes,
                                       runSeconds + 10);
  if (!mic.open() || !speaker.open()) {
    std::fprintf(stderr, "could not open the FIFOs of the pipe source and sink\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the tone plays before the call starts

  auto engine = std::make_unique<MediaEngine>();
  auto call = std::make_shared<TimedCallPort>(runSeconds + 10);
  auto tone = std::make_shared<MarkedTonePort>();
  if (!benchsupport::startDeviceCall(*engine, "Mic", "Speaker", call, tone)) {
    std::fprintf(stderr, "could not open the sound devices (source Mic and sink Speaker needed)\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // both ways settled

  const auto from = Clock::now();
  const uint64_t written0 = mic.written(), lost0 = mic.lost(), played0 = speaker.played(), missing0 = speaker.missing();
  const int every = std::max(5, runSeconds / 10);
  for (int at = 2; at + 2 < runSeconds; at += every) {
    std::this_thread::sleep_until(from + std::chrono::seconds(at));
    mic.markGap();
    tone->markGap();
  }
  const auto to = from + std::chrono::seconds(runSeconds);
  std::this_thread::sleep_until(to);
  const double micMeasured = double(mic.written() - written0) / kDeviceRate / seconds(Clock::now() - from);
  const double speakerMeasured = double(speaker.played() - played0) / kDeviceRate / seconds(Clock::now() - from);
  const uint64_t micLost = mic.lost() - lost0, speakerMissing = speaker.missing() - missing0;
  engine.reset();
  mic.stop();
  speaker.stop();

  Path sent, heard;
  std::vector<Clock::time_point> frameTimes;
  call->take(sent.samples, frameTimes);
  // A sample goes out with its frame; the frame's last sample was recorded just before.
  sent.timeOf = [&](size_t p) {
    const size_t f = std::min(p / kFrame, frameTimes.size() - 1);
    return frameTimes[f] - std::chrono::microseconds((kFrame - 1 - p % kFrame) * 1000000 / kRate);
  };
  for (const auto &g : mic.gaps()) sent.marked.push_back(mic.clock().timeOf(g.sample));
  heard.samples = speaker.heard();
  heard.timeOf = [&](size_t i) { return speaker.clock().timeOf(uint64_t(i) * kKeepEvery); };
  heard.marked = tone->gaps();
  if (frameTimes.empty() || testsupport::medianToneAmplitude(sent.samples, kToneHz, kRate) < kAmplitude / 4 ||
      testsupport::medianToneAmplitude(heard.samples, kToneHz, kRate) < kAmplitude / 4) {
    std::fprintf(stderr, "the tone did not come through\n");
    return 1;
  }
  sent.analyse(from, to);
  heard.analyse(from, to);

  const size_t packets = size_t(std::count_if(frameTimes.begin(), frameTimes.end(),
                                              [&](Clock::time_point t) { return t >= from && t < to; }));
  const auto firstLast = [](const Path &p) {
    char b[48];
    std::snprintf(b, sizeof b, "%.0f>%.0f", p.delaysMs.empty() ? -1 : p.delaysMs.front(),
                  p.delaysMs.empty() ? -1 : p.delaysMs.back());
    return std::string(b);
  };
  std::printf("pps %.3f sent-jumps %zu heard-jumps %zu mic-delay %s speaker-delay %s clocks %.5f/%.5f lost %llu/%llu\n",
              double(packets) / seconds(to - from), sent.jumpsAt.size(), heard.jumpsAt.size(), firstLast(sent).c_str(),
              firstLast(heard).c_str(), micMeasured, speakerMeasured, (unsigned long long)micLost,
              (unsigned long long)speakerMissing);
  std::printf("  sent jumps at s:%s\n  heard jumps at s:%s\n  mic delay ms:%s\n  speaker delay ms:%s\n",
              sent.jumps().c_str(), heard.jumps().c_str(), sent.delays().c_str(), heard.delays().c_str());
  return 0;
}
