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

#include "delay_probe.h"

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
using namespace benchsupport;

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
