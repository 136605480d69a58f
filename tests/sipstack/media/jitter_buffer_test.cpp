// Jitter buffer: order, loss, late, overtaken and duplicate packets, sequence wrap, restart,
// adaptive depth.
#include "sipstack/media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>

using namespace sipstack::media;
using R = JitterBuffer::Result;

namespace {
void put(JitterBuffer &jb, uint16_t seq) {
  uint8_t b = uint8_t(seq);
  jb.put(seq, uint32_t(seq) * 160, &b, 1);
}
// Plays n steps and writes "seq" for packets, "L" for losses, "-" for empty.
std::string play(JitterBuffer &jb, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    JitterBuffer::Packet p;
    R r = jb.get(p);
    if (!s.empty()) s += ' ';
    s += r == R::Packet ? std::to_string(p.seq) : (r == R::Lost ? "L" : "-");
  }
  return s;
}
}  // namespace

TEST(JitterBuffer, WaitsForPrefetchThenPlaysInOrder) {
  JitterBuffer jb(2, 12);
  put(jb, 11);
  EXPECT_EQ(play(jb, 1), "-");
  put(jb, 10);
  put(jb, 12);
  EXPECT_EQ(play(jb, 3), "10 11 12");
}

TEST(JitterBuffer, AHoleIsReportedLostAndALatePacketIsDropped) {
  JitterBuffer jb(2, 12);
  for (uint16_t s : {1, 2, 4, 5}) put(jb, s);
  EXPECT_EQ(play(jb, 3), "1 2 L");
  put(jb, 3);  // after its turn
  EXPECT_EQ(play(jb, 2), "4 5");
  EXPECT_EQ(jb.stats().late, 1u);
  EXPECT_EQ(jb.stats().lost, 1u);
}

TEST(JitterBuffer, DuplicatesAreDropped) {
  JitterBuffer jb(1, 12);
  put(jb, 7);
  put(jb, 7);
  EXPECT_EQ(play(jb, 2), "7 L");
  EXPECT_EQ(jb.stats().duplicate, 1u);
}

TEST(JitterBuffer, SequenceNumbersWrapAround) {
  JitterBuffer jb(2, 12);
  for (uint16_t s : {65534, 65535, 0, 1}) put(jb, s);
  EXPECT_EQ(play(jb, 4), "65534 65535 0 1");
}

TEST(JitterBuffer, ASilentSenderEndsPlayingUntilThePrefetchIsBackAndAJumpRestarts) {
  JitterBuffer jb(2, 12);
  put(jb, 1);
  put(jb, 2);
  EXPECT_EQ(play(jb, 6), "1 2 L L L -");
  put(jb, 30000);  // a restarted sender
  put(jb, 30001);
  EXPECT_EQ(play(jb, 2), "30000 30001");
}

TEST(JitterBuffer, DepthIsBoundedByDroppingTheOldest) {
  JitterBuffer jb(2, 12);
  put(jb, 1);
  put(jb, 2);
  EXPECT_EQ(play(jb, 1), "1");
  for (uint16_t s = 3; s <= 12; ++s) put(jb, s);  // a burst
  EXPECT_LE(jb.size(), 5u);
  EXPECT_EQ(play(jb, 1), "8");
}

TEST(JitterBuffer, APacketLateAfterAnUnderflowIsStillPlayedAndTheDelayGrows) {
  JitterBuffer jb(1, 12);
  put(jb, 1);
  EXPECT_EQ(play(jb, 2), "1 L");  // 2 is not there in time: conceal
  put(jb, 2);                     // ... and arrives a frame late
  put(jb, 3);
  EXPECT_EQ(play(jb, 2), "2 3");  // played, not dropped: one frame more delay from now on
  EXPECT_EQ(jb.stats().late, 0u);
}

// After a loss, the packet that follows it is offered for rebuilding the lost frame, but only
// when it is the very next one; an underflow (nothing there yet) offers nothing.
TEST(JitterBuffer, ThePacketAfterALossIsOfferedOnlyWhenItIsTheNextOne) {
  JitterBuffer jb(1, 12);
  for (uint16_t s : {1, 3, 6}) put(jb, s);
  EXPECT_EQ(play(jb, 2), "1 L");
  ASSERT_NE(jb.following(), nullptr);
  EXPECT_EQ(jb.following()->seq, 3);
  EXPECT_EQ(play(jb, 2), "3 L");
  EXPECT_EQ(jb.following(), nullptr);  // 5 is missing too: 6 carries nothing for 4
  EXPECT_EQ(play(jb, 3), "L 6 L");
  EXPECT_EQ(jb.following(), nullptr);
}

namespace {
// One arrival (or none, for a negative seq) before each get; returns what was played.
std::string timeline(JitterBuffer &jb, std::initializer_list<int> arrivals) {
  std::string s;
  for (int seq : arrivals) {
    if (seq >= 0) put(jb, uint16_t(seq));
    if (!s.empty()) s += ' ';
    s += play(jb, 1);
  }
  return s;
}
}  // namespace

// A packet overtaken by the next one is waited for and played, not concealed and then thrown
// away; the frame spent waiting deepens the buffer, so the next overtaking costs nothing.
TEST(JitterBuffer, AnOvertakenPacketIsPlayedAndTheNextOvertakingCostsNoFrame) {
  JitterBuffer jb(2, 12);
  put(jb, 1);
  EXPECT_EQ(timeline(jb, {2, 4}), "1 2");  // 3 is overtaken by 4
  EXPECT_EQ(play(jb, 1), "L");             // one frame concealed while waiting for it ...
  EXPECT_EQ(jb.following(), nullptr);      // ... without taking 4's redundancy for it
  EXPECT_EQ(timeline(jb, {3, 5, 7, 6, 8, 9}), "3 4 5 6 7 8");
  EXPECT_EQ(jb.stats().late, 0u);
  EXPECT_EQ(jb.stats().lost, 1u);
  EXPECT_EQ(jb.stats().played, 8u);
}

// A packet given up before it came deepens the wait for the next ones, up to half the size.
TEST(JitterBuffer, EachPacketGivenUpTooEarlyDeepensTheWaitUpToHalfTheSize) {
  JitterBuffer jb(2, 12);
  uint16_t seq = 1;
  put(jb, seq++);
  put(jb, seq++);
  for (int late = 0; late < 6; ++late) {
    const uint16_t skipped = seq++;
    put(jb, seq++);
    put(jb, seq++);
    put(jb, seq++);
    while (jb.size() > 1) play(jb, 1);  // plays up to the gap and gives up on it: 3 later are here
    play(jb, 2);
    put(jb, skipped);  // too late
  }
  EXPECT_EQ(jb.stats().late, 6u);
  EXPECT_EQ(jb.depth(), 6u);  // half of 12
}

TEST(JitterBuffer, AQuietWhileMakesTheWaitShallowAgainAndCutsADelayNotNeeded) {
  JitterBuffer jb(2, 12);
  put(jb, 1);
  put(jb, 2);
  EXPECT_EQ(play(jb, 1), "1");
  put(jb, 4);
  put(jb, 5);
  EXPECT_EQ(play(jb, 2), "2 L");  // 3 given up: two later ones are here
  put(jb, 3);                     // too late: wait deeper from now on
  EXPECT_EQ(jb.depth(), 3u);
  uint16_t next = 6;
  for (int i = 0; i < 3; ++i) put(jb, next++);
  // Twenty seconds, one packet per frame, five waiting after each frame: the first ten
  // seconds had the late packet; after the next ten quiet ones the depth is back at 2 and the
  // buffer, fuller than the depth plus one all along, has skipped one packet.
  const uint64_t droppedBefore = jb.stats().dropped;
  for (int i = 0; i < 1000; ++i) {
    put(jb, next++);
    JitterBuffer::Packet p;
    ASSERT_EQ(jb.get(p), R::Packet) << i;
  }
  EXPECT_EQ(jb.depth(), 2u);
  EXPECT_EQ(jb.stats().dropped, droppedBefore + 1);
}

// Arrivals against the buffer's own clock (one get per 20 ms frame): a stall of the sender
// runs the buffer dry; the frame concealed while waiting becomes cushion, kept while packets
// keep coming late, and given back (one packet skipped) after a quiet while.
TEST(JitterBuffer, RunningDryDeepensTheBufferAndAQuietWhileMakesItShallowAgain) {
  JitterBuffer jb(2, 12);
  EXPECT_EQ(jb.depth(), 2u);
  // On time: one packet per frame, one frame of cushion.
  EXPECT_EQ(timeline(jb, {1, 2, 3, 4}), "- 1 2 3");
  EXPECT_FALSE(jb.starving());
  // The sender stalls for two frames, then sends what it owes at once.
  EXPECT_EQ(timeline(jb, {-1}), "4");
  EXPECT_TRUE(jb.starving());  // 5 is due and nothing is here
  EXPECT_EQ(timeline(jb, {-1}), "L");
  EXPECT_FALSE(jb.starving());  // waited once already
  put(jb, 5);
  put(jb, 6);
  EXPECT_EQ(timeline(jb, {7, 8}), "5 6");  // nothing thrown away, a frame later than before
  EXPECT_EQ(jb.depth(), 3u);
  EXPECT_EQ(jb.size(), 2u);  // two frames of cushion now
  // A stall like it again costs nothing: the buffer rides it out on the cushion.
  EXPECT_EQ(timeline(jb, {-1, -1}), "7 8");
  put(jb, 9);
  put(jb, 10);
  EXPECT_EQ(timeline(jb, {11}), "9");
  EXPECT_EQ(jb.stats().lost, 1u);
  // Quiet: after ten seconds without trouble the depth is back at 2 and one packet is skipped.
  const uint64_t droppedBefore = jb.stats().dropped;
  uint16_t next = 12;
  for (int i = 0; i < 1000 && jb.depth() > 2; ++i) timeline(jb, {next++});
  EXPECT_EQ(jb.depth(), 2u);
  timeline(jb, {next++});
  EXPECT_EQ(jb.stats().dropped, droppedBefore + 1);
  EXPECT_EQ(jb.size(), 1u);  // one frame of cushion again
  EXPECT_EQ(jb.stats().lost, 1u);
}

// A sender that pauses (hold, silence) and goes on starts again at the depth it needed before,
// not at the shallow start.
// Packets that piled up while nobody played the stream (it was not heard yet) are old: playing
// starts with the newest, at the depth.
TEST(JitterBuffer, ABacklogFromBeforePlayingIsDroppedDownToTheDepth) {
  JitterBuffer jb(2, 12);
  for (uint16_t s = 1; s <= 10; ++s) put(jb, s);
  EXPECT_EQ(play(jb, 2), "9 10");
  EXPECT_EQ(jb.stats().dropped, 8u);
}

TEST(JitterBuffer, AfterAPauseThePlayingStartsAgainAtTheDepthLearned) {
  JitterBuffer jb(2, 12);
  EXPECT_EQ(timeline(jb, {1, 2, -1, -1, 3, 4}), "- 1 2 L 3 4");  // ran dry once: depth 3
  ASSERT_EQ(jb.depth(), 3u);
  EXPECT_EQ(play(jb, 6), "L L L - - -");  // the sender paused
  EXPECT_EQ(timeline(jb, {100, 101, 102, 103}), "- - 100 101");
}

namespace {
// A network in simulated time: the sender sends a packet every 20 ms, each is lost with
// `lossPct` or arrives after `delayMs` +- `jitterMs` (evenly spread, so packets overtake each
// other); the buffer is played every 20 ms. The playout offset (frames from a packet's sending to
// its playing) is what the listener hears as delay: each change of it is an audible step.
struct Network {
  const char *name;
  double lossPct, delayMs, jitterMs;
  int seconds;
  int settleSeconds;  // steps before this are the buffer finding its depth
  long maxSteps, maxStepsSettled;
  long maxOffset;  // frames
};

struct Playout {
  long steps = 0, stepsSettled = 0, lastOffset = -1, sentLost = 0, concealed = 0;
};

Playout simulate(const Network &n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  JitterBuffer jb(2, 12);
  std::multimap<double, long> inFlight;  // arrival time (ms) -> sequence number
  Playout out;
  const long frames = long(n.seconds) * 50;
  long sent = 0;
  for (long j = 0; j < frames; ++j) {
    const double now = 20.0 * double(j) + 7;  // the receiver's beat is not the sender's
    for (; sent < frames && 20.0 * double(sent) <= now; ++sent) {
      if (unit(rng) * 100 < n.lossPct) {
        ++out.sentLost;
        continue;
      }
      inFlight.emplace(20.0 * double(sent) + n.delayMs + (2 * unit(rng) - 1) * n.jitterMs, sent);
    }
    for (; !inFlight.empty() && inFlight.begin()->first <= now; inFlight.erase(inFlight.begin())) {
      const long seq = inFlight.begin()->second;
      uint8_t b = 0;
      jb.put(uint16_t(seq), uint32_t(seq) * 160, &b, 1);
    }
    JitterBuffer::Packet p;
    const R r = jb.get(p);
    if (r == R::Lost) ++out.concealed;
    if (r != R::Packet) continue;
    long seq = (sent & ~0xffffL) | p.seq;
    if (seq > sent) seq -= 0x10000;
    const long offset = j - seq;
    if (out.lastOffset >= 0 && offset != out.lastOffset) {
      ++out.steps;
      if (now >= n.settleSeconds * 1000.0) ++out.stepsSettled;
    }
    out.lastOffset = offset;
  }
  return out;
}
}  // namespace

// Under steady jitter and loss the buffer finds its depth and stays there: no stepping up at
// each loss and down at each trim, and a lost packet costs one concealed frame, not a wait that
// adds delay. A clean network never changes the delay.
TEST(JitterBuffer, SettlesUnderSteadyJitterInsteadOfStepping) {
  const Network networks[] = {
      {"clean, ten minutes", 0, 0, 0, 600, 0, 0, 0, 2},
      {"10% loss, 60+-40 ms", 10, 60, 40, 130, 20, 15, 2, 10},
      {"5% loss, 30+-20 ms", 5, 30, 20, 130, 20, 6, 1, 6},
  };
  for (const Network &n : networks) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(n.name) + ", seed " + std::to_string(seed));
      const Playout p = simulate(n, seed);
      std::printf("%s, seed %u: %ld steps (%ld after %d s), offset %ld frames, %ld lost, %ld concealed\n", n.name, seed,
                  p.steps, p.stepsSettled, n.settleSeconds, p.lastOffset, p.sentLost, p.concealed);
      EXPECT_LE(p.steps, n.maxSteps);
      EXPECT_LE(p.stepsSettled, n.maxStepsSettled);
      EXPECT_LE(p.lastOffset, n.maxOffset);
      // Concealed frames: the lost packets, a few waits while the depth was found, the start.
      EXPECT_LE(p.concealed, p.sentLost + 60);
    }
  }
}

// A sender whose machine stood still catches up: the frames of the stall come in one burst. Their
// time was played here already (concealed, then silence): kept, they would be delay until the
// buffer gives packets back, one in ten seconds. A frame more is kept as cushion while playing
// goes on (a gap may be the network's jitter).
TEST(JitterBuffer, ASendersCatchUpBurstIsNotKeptAsDelay) {
  // Frames with nothing, and the packets that then come at once (fewer: the sender gave up the
  // rest of the cycles it owed).
  const std::pair<int, int> stalls[] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {8, 8}, {6, 3}};
  for (auto [stall, burst] : stalls) {
    SCOPED_TRACE("frames stood still: " + std::to_string(stall) + ", caught up: " + std::to_string(burst));
    JitterBuffer jb(2, 12);
    std::map<uint16_t, int> recordedAt;  // the frame each packet carries
    uint16_t seq = 1;
    int now = 0, played = 0;
    auto send = [&](int frame) {
      recordedAt[seq] = frame;
      put(jb, seq++);
    };
    auto cycle = [&] {
      JitterBuffer::Packet p;
      if (jb.get(p) == R::Packet) played = recordedAt[p.seq];
      ++now;
    };
    send(now);
    for (int i = 0; i < 200; ++i) {
      send(now);
      cycle();
    }
    const int before = now - played;  // frames from recording to playing
    for (int i = 0; i < stall; ++i) cycle();
    for (int i = burst; i > 0; --i) send(now - i);  // caught up at once
    for (int i = 0; i < 3; ++i) {
      send(now);
      cycle();
    }
    EXPECT_LE(now - played, before + 1);  // at most the frame of cushion
  }
}

// After a pause the next talkspurt plays from its first packet, however many came at once; a
// packet of the talkspurt before, come during the pause, was concealed and then silence in its
// time: it is left out, and does not make the talkspurt look like a stalled sender's burst.
TEST(JitterBuffer, AfterAPauseTheNextTalkspurtPlaysWholeAndTheLastOnesLateEndIsLeftOut) {
  JitterBuffer jb(2, 12);
  uint8_t b = 0;
  auto send = [&](uint16_t seq, uint32_t ts, bool marker = false) { jb.put(seq, ts, &b, 1, {marker}); };
  for (uint16_t s = 1; s <= 5; ++s) send(s, s * 160u);
  EXPECT_EQ(play(jb, 4), "1 2 3 4");
  EXPECT_EQ(play(jb, 6), "5 L L L - -");  // 6 is late; the sender pauses
  send(6, 6 * 160);                       // its end, long after its time
  // The next talkspurt: the sequence goes on, the timestamp jumps over the second of silence.
  for (uint16_t s = 7; s <= 11; ++s) send(s, 200 * 160 + s * 160, s == 7);
  EXPECT_EQ(play(jb, 5), "7 8 9 10 11");
  EXPECT_EQ(jb.stats().late, 1u);
}

// A sender that starts its sequence afresh a little behind (fewer than 1000) is no late packet:
// playing starts over with it instead of dropping everything it sends as too late.
TEST(JitterBuffer, ASequenceStartedAfreshBehindWhatIsDueStartsOver) {
  JitterBuffer jb(2, 12);
  EXPECT_EQ(timeline(jb, {500, 501, 502, 503}), "- 500 501 502");
  EXPECT_EQ(timeline(jb, {200, 201, 202, 203}), "503 200 201 202");  // what waited of the old goes first
  EXPECT_EQ(jb.depth(), 2u);
  EXPECT_EQ(jb.stats().late, 0u);
}
