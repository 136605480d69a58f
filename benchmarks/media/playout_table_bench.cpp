// The playout's table: each row a sender or a network that differs from a clean call (a spell of
// jitter, late duplicates, a stall's burst marked or not, packet times of 10-60 ms with loss, a
// packet time that changes, a sender's clock off by 0.5 %, a source back behind or ahead,
// padding, a digit whose first packets are lost, and a clean call), in simulated time
// (tests/sipstack/media/received_rtp_sim.h: every 10 ms of audio named, so the delay of what is
// heard is read off), played through the call stream's playout (Ours) and through libspeexdsp's
// adaptive jitter buffer (Speex, speex_playout.h), the same bridge reading every 20 ms.
// Counters:
//  clean_ms: the delay from send to ear at the clean level (before the fault); peak_ms: the
//  highest one-second median from the fault on; final_ms: the median of the last 10 s; back_s:
//  how long after the fault's end the delay stays within 20 ms of clean (-1: not by the end);
//  lost_ms / concealed_ms / unheard_ms: time lost on the way, time heard as concealment, time
//  that arrived and was never heard; clicks: loud negative samples in content of the positive
//  sign (padding played as audio); heard_back_s: a returning source's first sound; clipped_pct,
//  clipped_avg_ms: talkspurts whose first words were lost (the first-word table).
#include "speex_playout.h"

#include "sipstack/media/received_rtp_sim.h"

#include <benchmark/benchmark.h>

#include <functional>

using namespace testsupport;

namespace {

RowHeard play(const RowScenario &row, bool speex) {
  const double until = row.endMs() + 1000;
  if (!speex) return playRowThroughStream(row.sender, until);
  benchsupport::SpeexPlayout playout(kSimEventPt);
  return playRow(playout, row.sender, until);
}

void tableRow(benchmark::State &state, std::function<RowScenario()> build, bool speex) {
  for (auto _ : state) {
    const RowScenario row = build();
    const RowHeard heard = play(row, speex);
    const RowFigures f = rowFigures(row, heard);
    state.counters["clean_ms"] = f.cleanMs;
    state.counters["peak_ms"] = f.peakMs;
    state.counters["final_ms"] = f.finalMs;
    state.counters["back_s"] = f.backS;
    state.counters["lost_ms"] = f.lostMs;
    state.counters["concealed_ms"] = f.concealedMs;
    state.counters["unheard_ms"] = f.unheardMs;
    if (!row.sender.bothSigns()) state.counters["clicks"] = double(f.clicks);
    if (row.returnChunk >= 0) state.counters["heard_back_s"] = rowHeardBackS(row, heard);
    if (!row.spurts.empty()) {
      const auto [pct, avg] = rowClippedOnsets(heard, row.spurts);
      state.counters["clipped_pct"] = pct;
      state.counters["clipped_avg_ms"] = avg;
    }
  }
}

}  // namespace

#define ROW(name, ...)                                          \
  BENCHMARK_CAPTURE(                                            \
      tableRow, name##_Ours, [] { return __VA_ARGS__; }, false) \
      ->Iterations(1);                                          \
  BENCHMARK_CAPTURE(                                            \
      tableRow, name##_Speex, [] { return __VA_ARGS__; }, true) \
      ->Iterations(1)

ROW(CleanCall, rowClean());
ROW(JitterSpell_Talkspurts, rowJitterSpell(true));
ROW(JitterSpell_Continuous, rowJitterSpell(false));
ROW(LateDuplicates_40ms, rowLateDuplicates(40));
ROW(LateDuplicates_80ms, rowLateDuplicates(80));
ROW(StallBurst_FirstMarked, rowStallBurst(true, false));
ROW(StallBurst_AllMarked, rowStallBurst(false, true));
ROW(StallBurst_Unmarked, rowStallBurst(false, false));
ROW(Loss2pct_Ptime10, rowLoss(10));
ROW(Loss2pct_Ptime20, rowLoss(20));
ROW(Loss2pct_Ptime30, rowLoss(30));
ROW(Loss2pct_Ptime40, rowLoss(40));
ROW(Loss2pct_Ptime60, rowLoss(60));
ROW(Loss2pct_Mixed, rowLoss(20, {10, 20, 40, 60, 20, 10, 60, 40}));
ROW(PtimeChangeThenStall_20to40, rowPacketTimeChange(40));
ROW(PtimeChangeThenStall_20to60, rowPacketTimeChange(60));
ROW(SenderClock_Fast0_5pct, rowSenderClock(1.005));
ROW(SenderClock_Slow0_5pct, rowSenderClock(0.995));
ROW(SourceBack_Behind20000, rowSourceBack(-20000));
ROW(SourceBack_Behind100, rowSourceBack(-100));
ROW(SourceBack_Ahead1000, rowSourceBack(1000));
ROW(Padded, rowPadded());
ROW(DigitFirst3Lost, rowDigitStartLost(3));
ROW(FirstWords_Jitter2ms, rowOnsets(20, 2));
ROW(FirstWords_Jitter5ms, rowOnsets(20, 5));
ROW(FirstWords_Jitter10ms, rowOnsets(20, 10));
ROW(FirstWords_Packets10ms, rowOnsets(10, 2));

BENCHMARK_MAIN();
