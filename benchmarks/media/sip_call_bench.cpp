// A real SIP call through our stack against the same call between two baresip processes, in
// one run: CPU time and peak memory of each end for KALMI_BENCH_SECONDS (default 60) of audio.
//  - StackCall/<codec>: two `sipstack_peer` processes (one stack each, null sound device); each
//    plays a looping tone into the call and mixes the received audio into the bridge.
//  - BaresipCall/<codec>: `baresip_pair.sh` (two baresip processes, sine source, no device).
//  - StackCallDevices/<codec>, BaresipCallDevices/<codec>: the same calls with a sound device at
//    each end on a private PulseAudio server (each end records a null sink's monitor and plays
//    on a null sink of its own; no tone).
// Counters per end: cpu_s_a / cpu_s_b, peak_rss_kb_a / peak_rss_kb_b. For rounds of ours and
// baresip's interleaved, run the whole program several times in a row.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::Child;

int benchSeconds() {
  const char *s = getenv("KALMI_BENCH_SECONDS");
  const int v = s ? std::atoi(s) : 60;
  return v > 0 ? v : 60;
}

std::string writeTone(const testsupport::TempDir &dir, int freq) {
  platform::audio::MonoSound s{16000, std::vector<int16_t>(16000)};
  for (size_t i = 0; i < s.samples.size(); ++i)
    s.samples[i] = int16_t(std::lrint(8000 * std::sin(2 * M_PI * freq * double(i) / 16000)));
  const std::string path = (dir / ("tone" + std::to_string(freq) + ".wav")).string();
  platform::audio::writeWavFile(path, s);
  return path;
}

// The sinks of the sound devices: each end plays on Speaker<end> and records Mic<end>'s monitor.
const std::vector<std::string> kDeviceSinks = {"SpeakerA", "MicA", "SpeakerB", "MicB"};

// Starts the private sound server of a call with devices; false (the benchmark skipped) when it
// did not start.
bool startDeviceServer(benchmark::State &state, std::unique_ptr<testsupport::PulseServer> &server) {
  server = std::make_unique<testsupport::PulseServer>(kDeviceSinks);
  if (server->ok()) return true;
  state.SkipWithError("private pulseaudio did not start");
  return false;
}

void stackCall(benchmark::State &state, const std::string &codec, bool devices) {
  // KALMI_PEER: another build's peer (e.g. the one before a change), measured the same way.
  const char *other = getenv("KALMI_PEER");
  const std::string peer = other ? other : std::string(KALMI_BINARY_DIR) + "/tests/sipstack/sipstack_peer";
  for (auto _ : state) {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::PulseServer> server;
    if (devices && !startDeviceServer(state, server)) return;
    // No sound server: the bridges run on their own clocks.
    if (!devices) setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
    Child b({peer, "--user", "b", "--auto-answer"}, (dir / "b.log").string());
    Child a({peer, "--user", "a"}, (dir / "a.log").string());
    if (!b.waitFor("READY ") || !a.waitFor("READY ")) {
      state.SkipWithError("sipstack_peer did not start");
      return;
    }
    const std::string ready = b.output().substr(b.output().find("READY ") + 6);
    const std::string port = ready.substr(0, ready.find(' '));
    a.send("codec " + codec);
    a.send("call sip:b@127.0.0.1:" + port + ";transport=tcp");
    if (!a.waitFor("EVT STATE 0 5") || !b.waitFor("EVT MEDIA 0 1")) {
      state.SkipWithError("call did not connect");
      return;
    }
    if (devices) {
      a.send("speaker SpeakerA Monitor of MicA");
      b.send("speaker SpeakerB Monitor of MicB");
      a.send("talk 0");
      b.send("talk 0");
    } else {
      a.send("play 0 " + writeTone(dir, 500));
      b.send("play 0 " + writeTone(dir, 900));
    }
    a.send("hear 0");
    b.send("hear 0");
    a.send("info 0");
    if ((!devices && (!a.waitFor("PLAYER ") || !b.waitFor("PLAYER "))) || !a.waitFor("INFO 5 1") ||
        a.output().find("ERR") != std::string::npos || b.output().find("ERR") != std::string::npos) {
      state.SkipWithError(("audio did not start: " + a.output() + b.output()).c_str());
      return;
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(benchSeconds()));
    a.send("hangup 0");
    b.waitFor("EVT STATE 0 6");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    a.send("quit");
    b.send("quit");
    double cpuA = 0, cpuB = 0;
    long rssA = 0, rssB = 0;
    if (!a.finish(&cpuA, &rssA) || !b.finish(&cpuB, &rssB)) {
      state.SkipWithError("sipstack_peer did not end");
      return;
    }
    if (!devices) unsetenv("PULSE_SERVER");
    state.SetIterationTime(wall);
    state.counters["cpu_s_a"] = cpuA;
    state.counters["cpu_s_b"] = cpuB;
    state.counters["peak_rss_kb_a"] = double(rssA);
    state.counters["peak_rss_kb_b"] = double(rssB);
  }
}

// Runs baresip_pair.sh and reads its "a cpu_s=U+S peak_rss_kb=M" lines.
void baresipCall(benchmark::State &state, const std::string &codec, bool devices) {
  const std::string script = std::string(KALMI_SOURCE_DIR) + "/benchmarks/media/baresip_pair.sh";
  for (auto _ : state) {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::PulseServer> server;
    std::vector<std::string> env;
    if (devices && !startDeviceServer(state, server)) return;
    if (devices) env = {"BARESIP_DEVICES_A=MicA.monitor,SpeakerA", "BARESIP_DEVICES_B=MicB.monitor,SpeakerB"};
    Child pair({"bash", script, codec, std::to_string(benchSeconds())}, (dir / "pair.log").string(), env);
    const auto t0 = Clock::now();
    double cpu = 0;
    long rss = 0;
    if (!pair.finish(&cpu, &rss, std::chrono::seconds(benchSeconds() + 60))) {
      state.SkipWithError("baresip_pair.sh did not end");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    std::istringstream lines(pair.output());
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
      char who = 0;
      double user = 0, sys = 0;
      long peak = 0;
      if (std::sscanf(line.c_str(), "%c cpu_s=%lf+%lf peak_rss_kb=%ld", &who, &user, &sys, &peak) == 4 &&
          (who == 'a' || who == 'b')) {
        state.counters[std::string("cpu_s_") + who] = user + sys;
        state.counters[std::string("peak_rss_kb_") + who] = double(peak);
        ++found;
      }
    }
    if (found != 2) state.SkipWithError(("no figures from baresip_pair.sh: " + pair.output()).c_str());
  }
}

}  // namespace

BENCHMARK_CAPTURE(stackCall, G711, std::string("PCMU"), false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(baresipCall, G711, std::string("g711"), false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stackCall, Opus, std::string("opus"), false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(baresipCall, Opus, std::string("opus"), false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stackCall, G711Devices, std::string("PCMU"), true)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(baresipCall, G711Devices, std::string("g711"), true)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
