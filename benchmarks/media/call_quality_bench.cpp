// Call quality of our stack and of baresip, in one run and set up alike (16 kHz mono audio,
// Opus mono in VOIP mode at complexity 5 and 32 kbit/s with in-band FEC, 20 ms packets), on a
// private PulseAudio server:
//  - Dropouts/<ua>/<network>: a call of KALMI_BENCH_SECONDS (default 60) between two user
//    agents of one kind; a sends a 1020 Hz tone, b plays what it receives on a null sink whose
//    monitor is recorded. Every lost, repeated or padded stretch shows as a jump in the tone's
//    phase or level (20.4 cycles per 20 ms frame) and counts as a dropout. Clean: loopback as
//    it is; LossJitter: a's RTP through the shim (rtp_shim.c: 5 % loss, 30 +- 20 ms delay, or
//    what KALMI_BENCH_NETWORK says); KALMI_BENCH_CODEC=PCMU makes these calls G.711 ones;
//    CleanWithPauses: clean, the tone broken by pauses as a talker's (1.6 s on, 0.4 s off; a
//    pause made shorter or longer is no dropout, a cut in the tone is).
//    Counters: dropouts_per_min, tone_level (the tone's median level, 8000 sent).
//  - Delay/<ua>: the user agent answers a call from this program (a few lines of SIP over UDP,
//    PCMU, RTP to and from a socket here); a burst fed into its microphone (a sink's monitor)
//    is timed to its first RTP packet, 15 s into the call, and a burst sent as RTP to its
//    speaker's monitor.
//    Counters: capture_to_rtp_ms, rtp_to_playback_ms, and the sound server's own share
//    (server_in_ms, server_out_ms, the same streams without a user agent in between).
//  - MouthToEar/<ua>: two user agents of one kind in a PCMU call on loopback, each with its own
//    microphone (a sink's monitor) and speaker; a burst fed into a's microphone is timed to b's
//    speaker's monitor, 15 s into the call (the jitter buffers have settled) and again at 60 s
//    (what a stall or the start left behind and was not given back). baresip's jitter buffer:
//    its default 5-10 frames, and 3-6. Counters: mouth_to_ear_ms, mouth_to_ear_60s_ms (the
//    sound server's share is server_in_ms + server_out_ms of Delay; ours is capture_to_rtp_ms
//    and rtp_to_playback_ms less those).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "child_process.h"
#include "sipstack/peer_process.h"
#include "delay_probe.h"
#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "platform/audio/pulse_server.h"
#include "platform/audio/wav_file.h"
#include "sipstack/media/signal_analysis.h"
#include "support/temp_dir.h"

using namespace benchsupport;
using testsupport::PulseServer;
using testsupport::TempDir;

namespace {

constexpr unsigned kRate = 16000;
constexpr int kToneHz = 1020;

int benchSeconds() {
  const char *s = getenv("KALMI_BENCH_SECONDS");
  const int v = s ? std::atoi(s) : 60;
  return v > 0 ? v : 60;
}

// KALMI_PEER: another build's peer (e.g. the one before a change), measured the same way.
const std::string &peerPath() {
  static const std::string path =
      getenv("KALMI_PEER") ? getenv("KALMI_PEER") : std::string(KALMI_BINARY_DIR) + "/tests/sipstack/sipstack_peer";
  return path;
}
const std::string &pairScript() {
  static const std::string path = std::string(KALMI_SOURCE_DIR) + "/benchmarks/media/baresip_pair.sh";
  return path;
}

// KALMI_BENCH_NETWORK="<loss %>/<delay ms>/<jitter ms>" makes LossJitter's network another one.
std::vector<std::string> shimEnv(bool lossJitter) {
  if (!lossJitter) return {};
  double loss = 5, delay = 30, jitter = 20;
  if (const char *n = getenv("KALMI_BENCH_NETWORK"); n && std::sscanf(n, "%lf/%lf/%lf", &loss, &delay, &jitter) != 3) {
    std::fprintf(stderr, "KALMI_BENCH_NETWORK: <loss %%>/<delay ms>/<jitter ms>\n");
    std::exit(2);
  }
  return {"LD_PRELOAD=" + std::string(KALMI_RTP_SHIM), "KALMI_SHIM_LOSS_PCT=" + std::to_string(loss),
          "KALMI_SHIM_DELAY_MS=" + std::to_string(delay), "KALMI_SHIM_JITTER_MS=" + std::to_string(jitter)};
}

// KALMI_BENCH_CODEC=PCMU makes Dropouts' calls G.711 ones (Opus unless it says so).
bool dropoutsInPcmu() {
  const char *c = getenv("KALMI_BENCH_CODEC");
  return c && std::string(c) == "PCMU";
}

// One second of tone, or with `pauses` a talker's pattern: 1.6 s of tone, then 0.4 s of silence.
std::string writeTone(const TempDir &dir, bool pauses = false) {
  platform::audio::MonoSound s{kRate, testsupport::sineWave(kToneHz, 8000, kRate, pauses ? kRate * 8 / 5 : kRate)};
  if (pauses) s.samples.resize(kRate * 2, 0);
  const std::string path = (dir / "tone.wav").string();
  platform::audio::writeWavFile(path, s);
  return path;
}

// Waits until the tone is heard on `cap`, then records `seconds` of it.
bool recordTone(platform::audio::PcmCapture &cap, int seconds, std::vector<int16_t> &out) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<int16_t> probe(kRate / 5);
  bool heard = false;
  while (!heard && Clock::now() < deadline) {
    cap.trim(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    probe.resize(cap.read(probe.data(), kRate / 5));
    heard = testsupport::medianToneAmplitude(probe, kToneHz, kRate) > 2000;
    probe.resize(kRate / 5);
  }
  if (!heard) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cap.trim(0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  out.assign(size_t(kRate) * unsigned(seconds), 0);
  out.resize(cap.read(out.data(), out.size()));
  return true;
}

void reportDropouts(benchmark::State &state, const std::vector<int16_t> &heard, int seconds, bool pauses = false) {
  std::vector<size_t> at;
  const size_t glitches = pauses ? testsupport::countGlitchesInBursts(heard, kToneHz, kRate, &at)
                                 : testsupport::countGlitches(heard, kToneHz, kRate, &at);
  // When, for tracing them (the recording starts a second after the tone was first heard).
  for (size_t a : at) std::fprintf(stderr, "dropout at %.2f s\n", double(a) / kRate);
  state.counters["dropouts_per_min"] = double(glitches) * 60.0 / seconds;
  state.counters["tone_level"] = testsupport::medianToneAmplitude(heard, kToneHz, kRate);
  state.counters["recorded_s"] = double(heard.size()) / kRate;
}

void dropouts(benchmark::State &state, bool baresip, bool lossJitter, bool pauses = false) {
  const int seconds = benchSeconds();
  for (auto _ : state) {
    TempDir dir;
    PulseServer server({"SpeakerB"});
    auto ctx = std::make_shared<platform::audio::PulseContext>();
    std::unique_ptr<platform::audio::PcmCapture> speaker;
    if (!server.ok() || ctx->connect("bench") != 0 ||
        platform::audio::PcmCapture::open(ctx, "SpeakerB.monitor", kRate, speaker, (seconds + 5) * 1000) != 0) {
      state.SkipWithError("private pulseaudio did not start");
      return;
    }
    std::vector<int16_t> heard;
    bool ok = false;
    std::string log;
    if (baresip) {
      Child pair({"bash", pairScript(), dropoutsInPcmu() ? "g711" : "opus", std::to_string(seconds + 20), std::to_string(kToneHz), "pulse,SpeakerB"},
                 (dir / "pair.log").string(), shimEnv(lossJitter));
      ok = recordTone(*speaker, seconds, heard);
      log = pair.output();
    } else {
      Child b({peerPath(), "--user", "b", "--auto-answer"}, (dir / "b.log").string());
      Child a({peerPath(), "--user", "a"}, (dir / "a.log").string(), shimEnv(lossJitter));
      if (!b.waitFor("READY ") || !a.waitFor("READY ")) {
        state.SkipWithError("sipstack_peer did not start");
        return;
      }
      std::smatch m;
      const std::string ready = b.output();
      std::regex_search(ready, m, std::regex("READY (\\d+)"));
      b.send("speaker SpeakerB");
      a.send(dropoutsInPcmu() ? "codec PCMU" : "codec opus");
      a.send("call sip:b@127.0.0.1:" + m[1].str() + ";transport=tcp");
      if (a.waitFor("EVT STATE 0 5") && b.waitFor("EVT MEDIA 0 1")) {
        a.send("play 0 " + writeTone(dir, pauses));
        b.send("hear 0");
        ok = recordTone(*speaker, seconds, heard);
      }
      log = a.output() + b.output();
      a.send("quit");
      b.send("quit");
    }
    if (!ok) {
      state.SkipWithError(("the tone never arrived: " + log).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    reportDropouts(state, heard, seconds, pauses);
  }
}

// The INVITE, 200 and ACK of a call from this program to `sipPort` on 127.0.0.1, offering PCMU
// with RTP at `rtpPort`; the answer's RTP port, 0 when the call did not come up.
uint16_t callOverUdp(int fd, uint16_t sipPort, uint16_t rtpPort, std::string &byeOut) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sipPort);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
  const std::string me = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
  const std::string target = "sip:b@127.0.0.1:" + std::to_string(sipPort);
  const std::string sdp = "v=0\r\no=bench 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(rtpPort) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n";
  auto request = [&](const std::string &method, int cseq, const std::string &toTag, const std::string &body) {
    std::string r = method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + method +
                    std::to_string(cseq) + "x1\r\nMax-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=bench1\r\nTo: <" +
                    target + ">" + toTag + "\r\nCall-ID: delay-bench-1\r\nCSeq: " + std::to_string(cseq) + " " + method +
                    "\r\nContact: <sip:bench@" + me + ">\r\n";
    if (!body.empty()) r += "Content-Type: application/sdp\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string invite = request("INVITE", 1, "", sdp);
  sendto(fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<char> buf(8192);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    const std::string reply(buf.data(), size_t(n));
    if (reply.rfind("SIP/2.0 200", 0) != 0) continue;
    std::smatch tag, port;
    std::regex_search(reply, tag, std::regex("\\nTo:[^\\r]*(;tag=[^;\\r]+)", std::regex::icase));
    if (!std::regex_search(reply, port, std::regex("m=audio (\\d+)"))) return 0;
    const std::string ack = request("ACK", 1, tag[1].str(), "");
    sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    byeOut = request("BYE", 2, tag[1].str(), "");
    return uint16_t(std::stoi(port[1].str()));
  }
  return 0;
}

void delay(benchmark::State &state, bool baresip) {
  for (auto _ : state) {
    TempDir dir;
    PulseServer server({"Speaker", "MicFeed"});
    auto ctx = std::make_shared<platform::audio::PulseContext>();
    std::unique_ptr<platform::audio::PcmPlayback> micFeed, speakerDirect;
    std::unique_ptr<platform::audio::PcmCapture> micMonitor, speakerMonitor;
    if (!server.ok() || ctx->connect("bench") != 0 ||
        platform::audio::PcmPlayback::open(ctx, "MicFeed", kRate, 40, micFeed) != 0 ||
        platform::audio::PcmPlayback::open(ctx, "Speaker", kRate, 40, speakerDirect) != 0 ||
        platform::audio::PcmCapture::open(ctx, "MicFeed.monitor", kRate, micMonitor) != 0 ||
        platform::audio::PcmCapture::open(ctx, "Speaker.monitor", kRate, speakerMonitor) != 0) {
      state.SkipWithError("private pulseaudio did not start");
      return;
    }
    // The sound server alone, both ways, with the same kind of streams.
    const double serverIn =
        measure([&](Burst &b) { feedBurst(*micFeed, b); }, [&](Burst &b) { watchCapture(*micMonitor, b); });
    const double serverOut =
        measure([&](Burst &b) { feedBurst(*speakerDirect, b); }, [&](Burst &b) { watchCapture(*speakerMonitor, b); });
    speakerDirect.reset();
    micMonitor.reset();

    Udp sip, rtp;
    uint16_t sipPort = 0;
    std::unique_ptr<Child> ua;
    if (baresip) {
      sipPort = uint16_t(std::min<int>(int(sipstacktest::freePort(2)), 65000));
      std::filesystem::create_directories(dir / "ua");
      std::ofstream(dir / "ua" / "config")
          << "poll_method epoll\nsip_listen 127.0.0.1:" << sipPort << "\nnet_interface 127.0.0.1\n"
          << "audio_player pulse,Speaker\naudio_source pulse,MicFeed.monitor\naudio_alert aubridge,nil\n"
          << "ausrc_srate 16000\nauplay_srate 16000\nausrc_channels 1\nauplay_channels 1\n"
          << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule pulse.so\nmodule aubridge.so\n"
          << "module_app account.so\nmodule_app menu.so\n";
      std::ofstream(dir / "ua" / "accounts") << "<sip:b@127.0.0.1>;regint=0;answermode=auto\n";
      std::ofstream(dir / "ua" / "contacts");
      ua = std::make_unique<Child>(std::vector<std::string>{"baresip", "-f", (dir / "ua").string()},
                                   (dir / "ua.log").string());
      if (!ua->waitFor("baresip is ready")) {
        state.SkipWithError(("baresip did not start: " + ua->output()).c_str());
        return;
      }
    } else {
      ua = std::make_unique<Child>(std::vector<std::string>{peerPath(), "--user", "b", "--auto-answer"},
                                   (dir / "ua.log").string());
      if (!ua->waitFor("READY ")) {
        state.SkipWithError("sipstack_peer did not start");
        return;
      }
      std::smatch m;
      const std::string out = ua->output();
      std::regex_search(out, m, std::regex("READY \\d+ (\\d+)"));
      sipPort = uint16_t(std::stoi(m[1].str()));
      ua->send("speaker Speaker Monitor of MicFeed");
    }
    std::string bye;
    const uint16_t uaRtp = callOverUdp(sip.fd, sipPort, rtp.port, bye);
    if (uaRtp == 0) {
      state.SkipWithError(("the call did not come up: " + ua->output()).c_str());
      return;
    }
    if (!baresip) {
      ua->send("hear 0");
      ua->send("talk 0");
    }
    // Timed once the recording's level has settled, as the mouth-to-ear is: in the first
    // seconds it holds the cushion a starting server's burst needs.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const double captureToRtp =
        measure([&](Burst &b) { feedBurst(*micFeed, b); }, [&](Burst &b) { watchRtp(rtp.fd, b); });
    const double rtpToPlayback =
        measure([&](Burst &b) { sendBurst(rtp.fd, uaRtp, b); }, [&](Burst &b) { watchCapture(*speakerMonitor, b); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sipPort);
    sendto(sip.fd, bye.data(), bye.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    state.SetIterationTime(1);
    state.counters["server_in_ms"] = serverIn;
    state.counters["capture_to_rtp_ms"] = captureToRtp;
    state.counters["server_out_ms"] = serverOut;
    state.counters["rtp_to_playback_ms"] = rtpToPlayback;
  }
}

void mouthToEar(benchmark::State &state, bool baresip, const std::string &jitterFrames) {
  // Once the jitter buffers have settled, and again well into the call: a delay that a stall or
  // a slow start left behind, and was not given back, shows as a difference.
  constexpr int kSettleSeconds = 15, kLateSeconds = 60;
  for (auto _ : state) {
    TempDir dir;
    PulseServer server({"MicA", "SpeakerA", "MicB", "SpeakerB"});
    auto ctx = std::make_shared<platform::audio::PulseContext>();
    std::unique_ptr<platform::audio::PcmPlayback> micFeed;
    std::unique_ptr<platform::audio::PcmCapture> earB;
    if (!server.ok() || ctx->connect("bench") != 0 ||
        platform::audio::PcmPlayback::open(ctx, "MicA", kRate, 40, micFeed) != 0 ||
        platform::audio::PcmCapture::open(ctx, "SpeakerB.monitor", kRate, earB) != 0) {
      state.SkipWithError("private pulseaudio did not start");
      return;
    }
    std::unique_ptr<Child> pair, a, b;
    if (baresip) {
      pair = std::make_unique<Child>(
          std::vector<std::string>{"bash", pairScript(), "g711", std::to_string(kLateSeconds + 15)},
          (dir / "pair.log").string(),
          std::vector<std::string>{"BARESIP_DEVICES_A=MicA.monitor,SpeakerA", "BARESIP_DEVICES_B=MicB.monitor,SpeakerB",
                                   "BARESIP_JITTER_FRAMES=" + jitterFrames});
    } else {
      b = std::make_unique<Child>(std::vector<std::string>{peerPath(), "--user", "b", "--auto-answer"},
                                  (dir / "b.log").string());
      a = std::make_unique<Child>(std::vector<std::string>{peerPath(), "--user", "a"}, (dir / "a.log").string());
      if (!b->waitFor("READY ") || !a->waitFor("READY ")) {
        state.SkipWithError("sipstack_peer did not start");
        return;
      }
      std::smatch m;
      const std::string ready = b->output();
      std::regex_search(ready, m, std::regex("READY (\\d+)"));
      a->send("speaker SpeakerA Monitor of MicA");
      b->send("speaker SpeakerB Monitor of MicB");
      a->send("codec PCMU");
      a->send("call sip:b@127.0.0.1:" + m[1].str() + ";transport=tcp");
      if (!a->waitFor("EVT STATE 0 5") || !b->waitFor("EVT MEDIA 0 1")) {
        state.SkipWithError(("the call did not come up: " + a->output() + b->output()).c_str());
        return;
      }
      for (Child *ua : {a.get(), b.get()}) {
        ua->send("talk 0");
        ua->send("hear 0");
      }
    }
    const auto callStart = Clock::now();
    auto measureAt = [&](int seconds) {
      std::this_thread::sleep_until(callStart + std::chrono::seconds(seconds));
      return measure([&](Burst &burst) { feedBurst(*micFeed, burst); },
                     [&](Burst &burst) { watchCapture(*earB, burst); });
    };
    const double settled = measureAt(kSettleSeconds);
    const double late = measureAt(kLateSeconds);
    if (settled < 0 || late < 0) {
      state.SkipWithError("the burst never arrived");
      return;
    }
    if (a) a->send("quit");
    if (b) b->send("quit");
    state.SetIterationTime(1);
    state.counters["mouth_to_ear_ms"] = settled;
    state.counters["mouth_to_ear_60s_ms"] = late;
  }
}

}  // namespace

BENCHMARK_CAPTURE(dropouts, Ours_Clean, false, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(dropouts, Ours_CleanWithPauses, false, false, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(dropouts, Baresip_Clean, true, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(dropouts, Ours_LossJitter, false, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(dropouts, Baresip_LossJitter, true, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delay, Ours, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(delay, Baresip, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(mouthToEar, Ours, false, "")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(mouthToEar, Baresip_Jitter5to10, true, "5-10")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(mouthToEar, Baresip_Jitter3to6, true, "3-6")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
