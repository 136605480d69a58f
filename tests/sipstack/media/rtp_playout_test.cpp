// A call stream's playout of RTP as real peers send it, in simulated time (received_rtp_sim.h):
// talkspurts after pauses, a stalled sender's burst, digits while talking, a new source mid-call,
// and a table of what senders and networks do (jitter, duplicates, marked bursts, packet times,
// sender clocks) after which the delay must come back and concealment cover only what was lost.
#include "sipstack/media/rtp_playout.h"

#include "sipstack/media/received_rtp_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using namespace testsupport;

namespace {
struct NetworkCase {
  const char *name;
  int packetMs;
  SimNetwork net;
};
const NetworkCase kTalkerNetworks[] = {
    {"jitter 2 ms", 20, {"", 20, 2}},
    {"jitter 5 ms", 20, {"", 20, 5}},
    {"jitter 10 ms", 20, {"", 20, 10}},
    {"10 ms packets, jitter 2 ms", 10, {"", 20, 2}},
    {"Wi-Fi power save", 20, {"", 20, 2, true}},
};
}  // namespace

// A sender that leaves out its silence (voice activity detection, Opus DTX, a resume after hold)
// starts each talkspurt after a pause: its first packets, bunched by the network or not, are the
// first words, and are all heard. A talkspurt's timestamp jumps beyond its sequence number's step
// and its first packet is marked.
TEST(RtpPlayout, EachTalkspurtAfterAPauseIsHeardFromItsFirstPacket) {
  for (const NetworkCase &c : kTalkerNetworks) {
    SCOPED_TRACE(c.name);
    SimSender sender(c.packetMs);
    const auto spurts = talkInSpurts(sender, 80, 7);
    carry(sender.packets(), c.net, 8);
    const SimHeard heard = playThroughStream(sender.packets(), c.packetMs, sender.nowMs() + 1000);
    const auto delay = heardDelays(heard, sender.packets());
    const ClippedOnsets onsets = clippedOnsets(delay, spurts, c.packetMs);
    EXPECT_EQ(onsets.clipped, 0) << onsets.percent() << " %, up to " << onsets.maxMs << " ms";
    EXPECT_EQ(std::count_if(delay.begin(), delay.end(), [](double d) { return std::isnan(d); }), 0);
  }
}

// A sender whose machine stood still sends what it owes at once, the timestamps going on from
// the last packet played: that time was played here already (concealed, then silence), and the
// burst goes down to the buffer's depth instead of staying as delay, also when the network
// reorders the packets sent together.
TEST(RtpPlayout, AStalledSendersBurstIsNotKeptAsDelay) {
  const struct { int stood, sent; } stalls[] = {{2, 2}, {3, 3}, {5, 5}, {8, 8}, {6, 3}};
  for (const auto &s : stalls) {
    SCOPED_TRACE("stood still " + std::to_string(s.stood) + " packets, sent " + std::to_string(s.sent));
    const SimCall call = stalledSender(s.stood, s.sent);
    const double before = medianDelay(call.delay, 250, 500);
    EXPECT_LE(medianDelay(call.delay, 520, 600),
              before + 20);  // a frame more as cushion at most
    EXPECT_LE(medianDelay(call.delay, 1750, 2000), before + 20);
  }
}

// A digit while talking: RFC 4733 telephone events take the place of the audio, in the stream's
// own sequence numbers. Sent as this stack sends them (the end packet three times at once) or
// spread over their time, the digit's time plays as silence, nothing is concealed for its
// packets, and the speech after it plays at the delay it had before, seconds later too (the
// buffer did not deepen).
TEST(RtpPlayout, ADigitWhileTalkingConcealsNothingAndLeavesTheDelayAsItWas) {
  const struct {
    const char *name;
    bool endsBackToBack;
    int packets, frames;  // event packets (0: as this stack's DTMF sender makes
                          // them), and the sender's frames they take
  } digits[] = {
      {"this stack's way, 4 packets", true, 4, 2}, {"this stack's way, 5 packets", true, 5, 3},
      {"this stack's way, 6 packets", true, 6, 4}, {"spread, 2 packets", false, 2, 2},
      {"spread, 3 packets", false, 3, 3},          {"spread, 4 packets", false, 4, 4},
      {"spread, 6 packets", false, 6, 6},          {"this stack's DTMF sender: 160 ms, 10 packets", true, 0, 8},
  };
  for (const auto &d : digits) {
    SCOPED_TRACE(d.name);
    const SimCall call = digitWhileTalking(d.packets, d.endsBackToBack);
    const SimHeard &heard = call.heard;
    EXPECT_EQ(heard.concealed, 0u);
    const auto &delay = call.delay;
    EXPECT_EQ(std::count_if(delay.begin(), delay.begin() + 740, [](double ms) { return std::isnan(ms); }), 0);
    const double before = medianDelay(delay, 150, 250);
    EXPECT_EQ(medianDelay(delay, 250, 260), before);
    EXPECT_EQ(medianDelay(delay, 500, 740), before);
    // Between the last word before the digit and the first after it: the digit's time, silent.
    size_t last = 0, first = 0;
    for (size_t i = 0; i < heard.slots.size(); ++i) {
      if (heard.slots[i].kind != SimSlot::Audio) continue;
      if (heard.slots[i].audio == 249) last = i;
      if (heard.slots[i].audio == 250) first = i;
    }
    EXPECT_EQ(first - last - 1, size_t(d.frames));
    for (size_t i = last + 1; i < first; ++i) EXPECT_EQ(heard.slots[i].kind, SimSlot::Silence) << i - last;
  }
}

// The media re-anchored mid-call (a transfer, a B2BUA's re-INVITE): another SSRC goes on, its
// sequence numbers anywhere against the old one's. The buffer starts over for it at once, after
// what waited of the old one: nothing is lost, and it plays at the delay the old one had. The
// old source's late packets (duplicates on the way, and a few it sent on after the switch) play
// no part.
TEST(RtpPlayout, ANewSourcePlaysAtOnceWhateverItsSequenceNumbers) {
  for (const int offset : {-999, -300, -1, 1, 600, 20000}) {
    SCOPED_TRACE("sequence offset " + std::to_string(offset));
    const SimCall call = newSourceMidCall(offset, 500);
    const auto &delay = call.delay;
    EXPECT_EQ(std::count_if(delay.begin(), delay.begin() + 990, [](double ms) { return std::isnan(ms); }), 0);
    const double before = medianDelay(delay, 250, 500);
    EXPECT_EQ(medianDelay(delay, 500, 550), before);
    EXPECT_EQ(medianDelay(delay, 550, 990), before);
    EXPECT_LE(*std::max_element(delay.begin() + 500, delay.begin() + 990), before + 20);
  }
}

namespace {

// One row of what senders and networks do to a call: the call with its fault, and the same call
// without it, whose delay is the clean level.
struct FaultRow {
  const char *name;
  // `faulty`: with the fault; else the clean twin.
  SimCall (*make)(bool faulty);
  // From this sending time on the delay is back within 20 ms of the clean level (10 s after the
  // fault ended; from the start when the fault runs all call long).
  double settledFromMs;
  // A talkspurt call: each talkspurt's end conceals a little of the time before the pause.
  bool talkspurts = false;
};

constexpr double kSlotMs = 10;  // every packet time is a multiple of it

// Carries (unless that was done) and plays, 10 ms at a time identified.
SimCall playCall(SimCall call, const SimNetwork &net, unsigned seed, bool carried = true) {
  if (carried) carry(call.sender.packets(), net, seed);
  call.heard = playThroughStream(call.sender.packets(), int(kSlotMs), call.sender.nowMs());
  call.delay = heardDelays(call.heard, call.sender.packets());
  return call;
}

SimNetwork jitterSpell(bool faulty) {
  SimNetwork net = kSimLittleJitter;
  if (faulty) {
    net.spellFromMs = 10000;
    net.spellUntilMs = 20000;
    net.spellDelayMs = 50;
    net.spellJitterMs = 30;
  }
  return net;
}

SimCall spellInTalkspurts(bool faulty) {
  SimCall call;
  talkInSpurts(call.sender, 100, 17);
  return playCall(call, jitterSpell(faulty), 18);
}

SimCall spellContinuous(bool faulty) {
  SimCall call;
  call.sender.talk(3000);
  return playCall(call, jitterSpell(faulty), 19);
}

// A talkspurt call: the copies that come in a pause came after their talkspurt ended.
SimCall lateDuplicates(bool faulty, double laterMs) {
  SimCall call;
  talkInSpurts(call.sender, 100, 32);
  carry(call.sender.packets(), kSimLittleJitter, 20);
  if (faulty) addLateDuplicates(call.sender.packets(), 1, laterMs, 21);
  return playCall(call, kSimLittleJitter, 0, false);
}

// A stall of the sender's machine at 30 s: 200 ms, then what it owes at once, its marker set on
// the burst's first packet or on all of them.
SimCall markedStall(bool faulty, bool markAll) {
  SimCall call;
  call.sender.talk(1500);
  const size_t burst = call.sender.packets().size();
  if (faulty) call.sender.stall(10, 10);
  call.sender.talk(2000);
  for (size_t i = burst; faulty && i < burst + 10; ++i) call.sender.packets()[i].marker = markAll || i == burst;
  return playCall(call, kSimLittleJitter, 22);
}

SimNetwork lossy(bool faulty) {
  SimNetwork net = kSimLittleJitter;
  net.lossPct = faulty ? 2 : 0;
  return net;
}

SimCall ptimeWithLoss(bool faulty, int ms) {
  SimCall call;
  call.sender.setPacketMs(ms);
  call.sender.talk(60000 / ms);
  return playCall(call, lossy(faulty), 23);
}

// Opus's frames of 10, 20, 40 and 60 ms, changing from one packet to the next.
SimCall mixedWithLoss(bool faulty) {
  SimCall call;
  std::mt19937 rng(24);
  const int lengths[] = {10, 20, 40, 60};
  while (call.sender.nowMs() < 60000) {
    call.sender.setPacketMs(lengths[rng() % 4]);
    call.sender.talk(1);
  }
  return playCall(call, lossy(faulty), 25);
}

// 20 s of 20 ms packets, then `ms` packets; a 200 ms stall of the sender at 40 s.
SimCall ptimeChangeThenStall(bool faulty, int ms) {
  SimCall call;
  call.sender.talk(1000);
  call.sender.setPacketMs(ms);
  call.sender.talk(20000 / ms);
  if (faulty) call.sender.stall(200 / ms, 200 / ms);
  call.sender.talk(60000 / ms);
  return playCall(call, kSimLittleJitter, 26);
}

SimCall senderClock(bool faulty, double pace) {
  SimCall call;
  if (faulty) call.sender.setPace(pace);
  call.sender.talk(6000);
  return playCall(call, kSimLittleJitter, 27);
}

const FaultRow kFaultRows[] = {
    {"jitter spell in a talkspurt call", spellInTalkspurts, 30000, true},
    {"jitter spell, continuous", spellContinuous, 30000},
    {"1 % duplicates 40 ms late", [](bool f) { return lateDuplicates(f, 40); }, 0, true},
    {"1 % duplicates 80 ms late", [](bool f) { return lateDuplicates(f, 80); }, 0, true},
    {"stall burst marked on its first packet", [](bool f) { return markedStall(f, false); }, 40000},
    {"stall burst marked on every packet", [](bool f) { return markedStall(f, true); }, 40000},
    {"ptime 10, 2 % loss", [](bool f) { return ptimeWithLoss(f, 10); }, 0},
    {"ptime 30, 2 % loss", [](bool f) { return ptimeWithLoss(f, 30); }, 0},
    {"ptime 40, 2 % loss", [](bool f) { return ptimeWithLoss(f, 40); }, 0},
    {"ptime 60, 2 % loss", [](bool f) { return ptimeWithLoss(f, 60); }, 0},
    {"mixed frame lengths, 2 % loss", mixedWithLoss, 0},
    {"ptime 20 -> 40, then a stall", [](bool f) { return ptimeChangeThenStall(f, 40); }, 50200},
    {"ptime 20 -> 60, then a stall", [](bool f) { return ptimeChangeThenStall(f, 60); }, 50200},
    {"sender clock 0.5 % fast", [](bool f) { return senderClock(f, 1.005); }, 0},
    {"sender clock 0.5 % slow", [](bool f) { return senderClock(f, 0.995); }, 0},
};

}  // namespace

// Whatever a sender or the network did, the delay comes back to its clean level within 10 s after
// (or never leaves it), and the time concealed is the time lost on the way.
TEST(RtpPlayout, AfterAnyFaultTheDelayComesBackAndConcealmentCoversTheTimeLost) {
  for (const FaultRow &row : kFaultRows) {
    SCOPED_TRACE(row.name);
    const SimCall clean = row.make(false);
    const SimCall call = row.make(true);
    const double end = call.sender.nowMs();
    const double cleanLevel = medianDelaySent(clean, std::max(2000.0, row.settledFromMs), clean.sender.nowMs());
    double worst = 0, worstAt = 0;
    for (double from = std::max(2000.0, row.settledFromMs); from + 2000 <= end; from += 2000) {
      const double d = medianDelaySent(call, from, from + 2000);
      if (!(d <= worst)) {
        worst = d;
        worstAt = from;
      }
    }
    // The time lost on the way is concealed, and no more than that and what came too late to play
    // (what a talkspurt's end conceals before the pause shows aside).
    const double lost = lostOnTheWayMs(call);
    const double late = double(call.heard.stats.late) * call.sender.packetMs();
    const double allowance = std::max(60.0, 0.1 * lost) + (row.talkspurts ? 100 * 20.0 : 0);
    std::printf(
        "[ figures  ] %-40s clean %3.0f ms, settled worst %3.0f ms (at "
        "%3.0f s); concealed %5.0f ms, lost %5.0f "
        "ms, late %4.0f ms\n",
        row.name, cleanLevel, worst, worstAt / 1000, call.heard.concealedMs, lost, late);
    EXPECT_LE(worst, cleanLevel + 20) << "at " << worstAt / 1000 << " s";
    EXPECT_GE(call.heard.concealedMs, lost - allowance);
    EXPECT_LE(call.heard.concealedMs, lost + late + allowance);
  }
}

// A sender that leaves out its silence sends nothing in its pauses: no packet is missing there,
// and the lost counter stays at what the network lost.
TEST(RtpPlayout, PausesAreNotCountedAsLoss) {
  SimCall call;
  talkInSpurts(call.sender, 80, 28);
  call = playCall(call, kSimLittleJitter, 29);
  EXPECT_LE(call.heard.stats.lost, 2u);
}

// Opus DTX: in its pauses a lone packet every 400 ms. They do not make the next talkspurt start
// later than it would without them.
TEST(RtpPlayout, LonePacketsInPausesDoNotDelayTheNextTalkspurt) {
  auto make = [](bool dtx) {
    SimCall call;
    std::mt19937 rng(30);
    std::uniform_real_distribution<double> pauseMs(300, 1500);
    std::vector<long> onsets;
    for (int i = 0; i < 60; ++i) {
      onsets.push_back(call.sender.audioSent());
      call.sender.talk(50, true);
      const double pause = pauseMs(rng);
      for (double t = 0; t < pause;) {
        const double step = std::min(400.0, pause - t);
        if (dtx && step == 400 && t + 400 < pause) {
          call.sender.pause(380);
          call.sender.talk(1);
        } else {
          call.sender.pause(step);
        }
        t += step;
      }
    }
    call = playCall(call, kSimLittleJitter, 31);
    std::vector<double> d;
    for (long a : onsets)
      if (!std::isnan(call.delay[size_t(a)])) d.push_back(call.delay[size_t(a)]);
    std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
    return d[d.size() / 2];
  };
  const double without = make(false), with = make(true);
  std::printf("[ figures  ] onset delay without lone packets %.0f ms, with %.0f ms\n", without, with);
  EXPECT_LE(with, without + 10);
}
