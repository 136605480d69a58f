// Media engine benchmarks:
//  - StreamPair/<codec>: CPU time and peak memory while two call streams exchange tones over
//    loopback RTP for KALMI_BENCH_SECONDS (default 60), both ends in this process;
//  - AddedDelay: the one-way delay the media path adds on top of the sound server, from the
//    capture device to the RTP packet and from the RTP packet to the playback device, measured
//    on a private PulseAudio server with no network jitter.
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_io.h"
#include "platform/audio/pulse_server.h"
#include "sipstack/media/g711.h"
#include "sipstack/media/media_engine.h"
#include "sipstack/media/stream_pair.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace sipstack;
using namespace sipstack::media;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

int benchSeconds() {
  const char *s = getenv("KALMI_BENCH_SECONDS");
  int v = s ? std::atoi(s) : 60;
  return v > 0 ? v : 60;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void streamPair(benchmark::State &state, AudioFormat codec) {
  for (auto _ : state) {
    TempDir dir;
    LibreLoop loop;
    MediaEngine engineA, engineB;
    End a = openEnd(loop, engineA), b = openEnd(loop, engineB);
    update(loop, a, negotiated(codec, b.call->localRtpPort()));
    update(loop, b, negotiated(codec, a.call->localRtpPort()));
    wire(engineA, a, writeTone(dir, 500));
    wire(engineB, b, writeTone(dir, 900));
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(benchSeconds()));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    double heard = toneAmplitude(listen(*b.recorder, 400), 500, ConferenceBridge::kSampleRate);
    close(loop, a);
    close(loop, b);
    state.SetIterationTime(wall);
    state.counters["cpu_s_both_ends"] = cpu;
    state.counters["cpu_pct_per_end"] = 100.0 * cpu / wall / 2;
    state.counters["peak_rss_kb"] = double(peakRssKb());
    state.counters["tone_heard"] = heard;
  }
}

// A UDP socket on 127.0.0.1 for RTP in and out.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Udp() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Udp() { ::close(fd); }
};

constexpr int16_t kLoud = 12000;
constexpr int kThreshold = 4000;
constexpr int kLeadMs = 600;  // quiet before the burst, so that every stream runs steadily

int16_t burstSample(size_t i) { return (i / 8) % 2 ? kLoud : -kLoud; }

// When a burst was sent and when it was seen; both steady-clock nanoseconds, 0 while unknown.
struct Burst {
  std::atomic<int64_t> sent{0}, seen{0};
  double ms() const { return seen && sent ? double(seen - sent) / 1e6 : -1; }
};
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Writes quiet 20 ms frames for kLeadMs, then loud ones for 200 ms, paced in real time.
void feedBurst(platform::audio::PcmPlayback &play, Burst &b) {
  std::vector<int16_t> quiet(320, 0), loud(320);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = burstSample(i);
  auto next = Clock::now();
  for (int t = 0; t < kLeadMs + 200; t += 20) {
    bool isLoud = t >= kLeadMs;
    if (isLoud && !b.sent) b.sent = nowNs();
    play.write(isLoud ? loud.data() : quiet.data(), 320);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

// Sends PCMU RTP packets to `port` with the same pattern.
void sendBurst(int fd, uint16_t port, Burst &b) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  uint8_t pkt[12 + 160];
  auto next = Clock::now();
  for (int t = 0, i = 0; t < kLeadMs + 200; t += 20, ++i) {
    bool isLoud = t >= kLeadMs;
    uint16_t seq = uint16_t(i);
    uint32_t ts = uint32_t(i) * 160;
    pkt[0] = 0x80;
    pkt[1] = 0;
    pkt[2] = uint8_t(seq >> 8);
    pkt[3] = uint8_t(seq);
    for (int k = 0; k < 4; ++k) pkt[4 + k] = uint8_t(ts >> (24 - 8 * k));
    for (int k = 0; k < 4; ++k) pkt[8 + k] = uint8_t(0x4321u >> (24 - 8 * k));
    for (int k = 0; k < 160; ++k) pkt[12 + k] = g711::linearToUlaw(isLoud ? burstSample(size_t(k)) : 0);
    if (isLoud && !b.sent) b.sent = nowNs();
    sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}

// Marks the first loud sample read from `cap` after the burst was sent.
void watchCapture(platform::audio::PcmCapture &cap, Burst &b) {
  std::vector<int16_t> buf(320);
  auto until = Clock::now() + std::chrono::milliseconds(kLeadMs + 3000);
  while (Clock::now() < until) {
    size_t n = cap.read(buf.data(), buf.size());
    bool loud = false;
    for (size_t i = 0; i < n; ++i) loud = loud || std::abs(buf[i]) > kThreshold;
    if (loud && b.sent) {
      b.seen = nowNs();
      return;
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Marks the first loud PCMU packet arriving at `fd`.
void watchRtp(int fd, Burst &b) {
  std::vector<uint8_t> pkt(2048);
  auto until = Clock::now() + std::chrono::milliseconds(kLeadMs + 3000);
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, pkt.data(), pkt.size(), 0);
    for (ssize_t i = 12; i < n; ++i)
      if (std::abs(g711::ulawToLinear(pkt[size_t(i)])) > kThreshold && b.sent) {
        b.seen = nowNs();
        return;
      }
  }
}

template <typename Send, typename Watch>
double measure(Send send, Watch watch) {
  Burst b;
  std::thread w([&] { watch(b); });
  send(b);
  w.join();
  return b.ms();
}

void addedDelay(benchmark::State &state) {
  for (auto _ : state) {
    PulseServer server({"Speaker", "MicFeed"});
    if (!server.ok()) {
      state.SkipWithError("private pulseaudio did not start");
      return;
    }
    const unsigned rate = ConferenceBridge::kSampleRate;
    auto ctx = std::make_shared<platform::audio::PulseContext>();
    ctx->connect("bench");
    std::unique_ptr<platform::audio::PcmPlayback> micFeed, speakerDirect;
    std::unique_ptr<platform::audio::PcmCapture> micMonitor, speakerMonitor;
    platform::audio::PcmPlayback::open(ctx, "MicFeed", rate, 40, micFeed);
    platform::audio::PcmPlayback::open(ctx, "Speaker", rate, 40, speakerDirect);
    platform::audio::PcmCapture::open(ctx, "MicFeed.monitor", rate, micMonitor);
    platform::audio::PcmCapture::open(ctx, "Speaker.monitor", rate, speakerMonitor);
    if (!micFeed || !speakerDirect || !micMonitor || !speakerMonitor) {
      state.SkipWithError("streams on the private server did not open");
      return;
    }
    // The sound server alone, both ways, with the same kind of streams the engine uses.
    double serverIn = measure([&](Burst &b) { feedBurst(*micFeed, b); }, [&](Burst &b) { watchCapture(*micMonitor, b); });
    double serverOut =
        measure([&](Burst &b) { feedBurst(*speakerDirect, b); }, [&](Burst &b) { watchCapture(*speakerMonitor, b); });
    speakerDirect.reset();
    micMonitor.reset();

    MediaEngine engine;
    engine.refreshSoundDevices();
    auto list = engine.soundDevices();
    int mic = -1, speaker = -2;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].serverName == "MicFeed.monitor") mic = int(i);
      if (list[i].serverName == "Speaker") speaker = int(i);
    }
    if (engine.setSoundDevice(mic, speaker) != 0) {
      state.SkipWithError("sound devices did not open");
      return;
    }
    LibreLoop loop;
    Udp peer;
    End call = openEnd(loop, engine);
    update(loop, call, negotiated({"PCMU", 8000, 1, 0, ""}, peer.port));
    engine.bridge().connect(0, call.call->bridgeSlot());
    engine.bridge().connect(call.call->bridgeSlot(), 0);
    double captureToRtp = measure([&](Burst &b) { feedBurst(*micFeed, b); }, [&](Burst &b) { watchRtp(peer.fd, b); });
    double rtpToPlayback = measure([&](Burst &b) { sendBurst(peer.fd, call.call->localRtpPort(), b); },
                                   [&](Burst &b) { watchCapture(*speakerMonitor, b); });
    close(loop, call);

    state.SetIterationTime(1);
    state.counters["server_in_ms"] = serverIn;
    state.counters["capture_to_rtp_ms"] = captureToRtp;
    state.counters["added_in_ms"] = captureToRtp - serverIn;
    state.counters["server_out_ms"] = serverOut;
    state.counters["rtp_to_playback_ms"] = rtpToPlayback;
    state.counters["added_out_ms"] = rtpToPlayback - serverOut;
  }
}

}  // namespace

BENCHMARK_CAPTURE(streamPair, G711, AudioFormat{"PCMU", 8000, 1, 0, ""})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(streamPair, Opus, AudioFormat{"opus", 48000, 2, 111, ""})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(addedDelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
