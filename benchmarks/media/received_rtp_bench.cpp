// What a call's playout makes of RTP as real peers send it, in simulated time (seeded, no clock;
// tests/sipstack/media/received_rtp_sim.h), through the stream's playout and, where told, through
// its jitter buffer alone:
//  - Onsets/<network>/<path>: KALMI_SIM_SPURTS (default 2000) talkspurts of 0.4-2 s with pauses
//    of 0.3-1.5 s from a sender that leaves out its silence; how many lost their start, and how
//    much. Counters: clipped_pct, clipped_avg_ms, clipped_max_ms.
//  - CatchUp/<frames stood still>/<packets sent>: a sender's machine stands still, then sends
//    what it owes at once; the delay before and 30 s after. Counters: delay_before_ms,
//    delay_after_ms.
//  - Digit/<way>/<packets>: a digit of telephone events in the middle of speech, sent as this
//    stack sends it (the end packet three times at once; DtmfSender: this stack's own 160 ms
//    digit) or spread over its time. Counters:
//    concealed_frames, delay_before_ms, delay_after_ms (the first 200 ms of speech after it),
//    delay_later_ms (5-10 s after).
//  - NewSource/<sequence offset>: the media re-anchored to another SSRC mid-call. Counters:
//    lost_packets, extra_delay_ms (the most a packet waited beyond the delay before), extra_for_s
//    (how long after the switch packets still waited 10 ms or more beyond it).
//  - HarshNetwork/<path>: 75 s of a tone, 10 % loss and 60 +- 40 ms jitter from 10 s to 60 s,
//    over KALMI_SIM_SEEDS (default 4) networks. Counters per minute of the spell: heard_per_min (glitches a listener
//    hears, as call_quality_bench counts them; through the buffer alone: concealed frames and skips, those within 40 ms
//    of another counted once), concealed_per_min, and delay_ms (median during the spell), silent_gaps (runs of silence
//    within the spell).
#include "sipstack/media/received_rtp_sim.h"
#include "sipstack/media/signal_analysis.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

using namespace testsupport;

namespace {

int envCount(const char *name, int fallback) {
  const char *s = getenv(name);
  const int v = s ? std::atoi(s) : fallback;
  return v > 0 ? v : fallback;
}
int spurtCount() { return envCount("KALMI_SIM_SPURTS", 2000); }

struct OnsetNetwork {
  int packetMs;
  SimNetwork net;
};

void onsets(benchmark::State &state, OnsetNetwork n, bool stream) {
  for (auto _ : state) {
    SimSender sender(n.packetMs);
    const auto spurts = talkInSpurts(sender, spurtCount(), 1);
    carry(sender.packets(), n.net, 2);
    const double until = sender.nowMs() + 1000;
    const SimHeard heard = stream ? playThroughStream(sender.packets(), n.packetMs, until)
                                  : playThroughBuffer(sender.packets(), n.packetMs, until);
    const ClippedOnsets c = clippedOnsets(heardDelays(heard, sender.packets()), spurts, n.packetMs);
    state.counters["clipped_pct"] = c.percent();
    state.counters["clipped_avg_ms"] = c.averageMs;
    state.counters["clipped_max_ms"] = c.maxMs;
  }
}

void catchUp(benchmark::State &state, int stood, int sent) {
  for (auto _ : state) {
    const SimCall call = stalledSender(stood, sent);
    state.counters["delay_before_ms"] = medianDelay(call.delay, 250, 500);
    state.counters["delay_after_ms"] = medianDelay(call.delay, 1750, 2000);
  }
}

void digit(benchmark::State &state, bool endsBackToBack, int packets) {
  for (auto _ : state) {
    const SimCall call = digitWhileTalking(packets, endsBackToBack);
    state.counters["concealed_frames"] = double(call.heard.concealed);
    state.counters["delay_before_ms"] = medianDelay(call.delay, 150, 250);
    state.counters["delay_after_ms"] = medianDelay(call.delay, 250, 260);
    state.counters["delay_later_ms"] = medianDelay(call.delay, 500, 750);
  }
}

void newSource(benchmark::State &state, int seqOffset) {
  for (auto _ : state) {
    const SimCall call = newSourceMidCall(seqOffset, 3000);
    const std::vector<double> &delay = call.delay;
    const double before = medianDelay(delay, 250, 500);
    double lost = 0, extra = 0, lastExtraMs = 0;
    for (size_t i = 0; i + 2 < delay.size(); ++i) {  // the last two are due after the end
      if (std::isnan(delay[i])) {
        ++lost;
        continue;
      }
      if (i < 500) continue;
      extra = std::max(extra, delay[i] - before);
      if (delay[i] - before >= 10) lastExtraMs = 20.0 * double(i - 500);
    }
    state.counters["lost_packets"] = lost;
    state.counters["extra_delay_ms"] = extra;
    state.counters["extra_for_s"] = lastExtraMs / 1000;
  }
}

constexpr double kHarshFromMs = 10000, kHarshUntilMs = 60000, kHarshEndMs = 75000;

// One run of the harsh network's spell: what was heard, and the packets sent.
struct HarshRun {
  SimHeard heard;
  std::vector<SimPacket> packets;
};
HarshRun harshRun(SimContent content, bool stream, size_t prefetch, unsigned seed) {
  SimSender sender(20, content);
  sender.talk(int(kHarshEndMs / 20));
  SimNetwork net{"harsh", 1, 0};
  net.spellFromMs = kHarshFromMs;
  net.spellUntilMs = kHarshUntilMs;
  net.spellLossPct = 10;
  net.spellDelayMs = 60;
  net.spellJitterMs = 40;
  carry(sender.packets(), net, seed);
  SimHeard heard = stream ? playThroughStream(sender.packets(), 20, kHarshEndMs)
                          : playThroughBuffer(sender.packets(), 20, kHarshEndMs, 7, prefetch);
  return {std::move(heard), std::move(sender.packets())};
}

void harshNetwork(benchmark::State &state, bool stream, size_t prefetch) {
  const unsigned seeds = unsigned(envCount("KALMI_SIM_SEEDS", 4));
  constexpr double kMinutes = (kHarshUntilMs - kHarshFromMs) / 60000;
  // The spell and the settling after it, in frames the bridge read.
  constexpr size_t kFrom = size_t(kHarshFromMs / 20), kUntil = size_t((kHarshUntilMs + 2000) / 20);
  constexpr size_t kFrame = sipstack::media::ConferenceBridge::kFrameSamples;
  for (auto _ : state) {
    double heardPerMin = 0, concealedPerMin = 0, delayMs = 0, silentGaps = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
      const HarshRun named = harshRun(SimContent::Names, stream, prefetch, seed);
      size_t events = 0, concealed = 0, gaps = 0;
      long lastEvent = -100, lastAudio = -1;
      bool silent = false;
      for (size_t i = kFrom; i < kUntil && i < named.heard.slots.size(); ++i) {
        const SimSlot &s = named.heard.slots[i];
        const bool gap = s.kind == SimSlot::Silence;
        if (gap && !silent) ++gaps;
        silent = gap;
        const bool skip = s.kind == SimSlot::Audio && lastAudio >= 0 && s.audio != lastAudio + 1;
        if (s.kind == SimSlot::Audio) lastAudio = s.audio;
        if (s.kind == SimSlot::Other) ++concealed;
        if (s.kind == SimSlot::Audio && !skip) continue;
        if (long(i) - lastEvent > 2) ++events;  // within 40 ms of the last: the same episode
        lastEvent = long(i);
      }
      if (stream) {  // what a listener hears of a tone, counted as call_quality_bench counts it
        const HarshRun tone = harshRun(SimContent::Tone, true, prefetch, seed);
        const std::vector<int16_t> spell(tone.heard.samples.begin() + long(kFrom * kFrame),
                                         tone.heard.samples.begin() + long(kUntil * kFrame));
        events = countGlitches(spell, 1020, sipstack::media::ConferenceBridge::kSampleRate);
      }
      const auto delay = heardDelays(named.heard, named.packets);
      heardPerMin += double(events) / kMinutes / seeds;
      concealedPerMin += double(concealed) / kMinutes / seeds;
      delayMs += medianDelay(delay, long(kFrom), long(kHarshUntilMs / 20)) / seeds;
      silentGaps += double(gaps) / seeds;
    }
    state.counters["heard_per_min"] = heardPerMin;
    state.counters["concealed_per_min"] = concealedPerMin;
    state.counters["delay_ms"] = delayMs;
    state.counters["silent_gaps"] = silentGaps;
  }
}

const OnsetNetwork kJitter2{20, {"jitter 2 ms", 20, 2}}, kJitter5{20, {"jitter 5 ms", 20, 5}},
    kJitter10{20, {"jitter 10 ms", 20, 10}}, kShortPackets{10, {"10 ms packets", 20, 2}},
    kPowerSave{20, {"Wi-Fi power save", 20, 2, true}};

}  // namespace

#define ONSETS(name, net)                                                                        \
  BENCHMARK_CAPTURE(onsets, name##_buffer, net, false)->Iterations(1)->Unit(benchmark::kSecond); \
  BENCHMARK_CAPTURE(onsets, name##_stream, net, true)->Iterations(1)->Unit(benchmark::kSecond)
ONSETS(Jitter2ms, kJitter2);
ONSETS(Jitter5ms, kJitter5);
ONSETS(Jitter10ms, kJitter10);
ONSETS(Packets10msJitter2ms, kShortPackets);
ONSETS(WiFiPowerSave, kPowerSave);

BENCHMARK_CAPTURE(catchUp, 3_3, 3, 3)->Iterations(1);
BENCHMARK_CAPTURE(catchUp, 5_5, 5, 5)->Iterations(1);
BENCHMARK_CAPTURE(catchUp, 8_8, 8, 8)->Iterations(1);
BENCHMARK_CAPTURE(catchUp, 6_3, 6, 3)->Iterations(1);

BENCHMARK_CAPTURE(digit, BackToBack_4, true, 4)->Iterations(1);
BENCHMARK_CAPTURE(digit, BackToBack_6, true, 6)->Iterations(1);
BENCHMARK_CAPTURE(digit, Spread_2, false, 2)->Iterations(1);
BENCHMARK_CAPTURE(digit, Spread_4, false, 4)->Iterations(1);
BENCHMARK_CAPTURE(digit, Spread_6, false, 6)->Iterations(1);
BENCHMARK_CAPTURE(digit, DtmfSender_160ms, true, 0)->Iterations(1);

BENCHMARK_CAPTURE(newSource, Minus999, -999)->Iterations(1);
BENCHMARK_CAPTURE(newSource, Minus300, -300)->Iterations(1);
BENCHMARK_CAPTURE(newSource, Plus600, 600)->Iterations(1);
BENCHMARK_CAPTURE(newSource, Plus20000, 20000)->Iterations(1);

BENCHMARK_CAPTURE(harshNetwork, Buffer_Prefetch2, false, 2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(harshNetwork, Buffer_Prefetch3, false, 3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(harshNetwork, Stream, true, 2)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
