// Jitter buffer, in time: order, loss concealed for its span, late and duplicate packets, pauses,
// a sender catching up, sequence wrap, restart, and a target that follows how late packets come.
#include "sipstack/media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>

using namespace sipstack::media;
using R = JitterBuffer::Result;

namespace {

// A buffer for 8 kHz timestamps (160 a 20 ms packet), fed with arrival times and asked at frame
// times, its owner's position told after each answer as the playout tells it.
struct Feed {
  JitterBuffer jb{8000, 20'000, 64};
  uint32_t playedTo = 0;

  // Packet `seq` with timestamp `ts` (default: seq x 160), arriving at `atMs`.
  void put(uint16_t seq, double atMs, int64_t ts = -1, bool marker = false) {
    uint8_t b = uint8_t(seq);
    JitterBuffer::Flags f;
    f.marker = marker;
    jb.put(seq, uint32_t(ts < 0 ? int64_t(seq) * 160 : ts), &b, 1, f, int64_t(atMs * 1000));
  }
  // One answer at `nowMs`: the packet's number, "L<ms>" for a span concealed, "W" for a wait, "-"
  // for silence. A packet plays 20 ms.
  std::string get(double nowMs) {
    JitterBuffer::Packet p;
    switch (jb.get(p, int64_t(nowMs * 1000))) {
      case R::Packet:
        playedTo = p.timestamp + 160;
        jb.playedTo(playedTo);
        return std::to_string(p.seq);
      case R::Lost:
        playedTo += jb.lostSpan();
        jb.playedTo(playedTo);
        return "L" + std::to_string(jb.lostSpan() / 8);
      case R::Wait:
        return "W";
      case R::Empty:
        return "-";
    }
    return "?";
  }
  // Answers at `fromMs`, every 20 ms, `n` times.
  std::string run(double fromMs, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (s.empty() ? "" : " ") + get(fromMs + 20 * i);
    return s;
  }
};

}  // namespace

// The first packet plays once it has waited the least delay (a frame) after it came; later ones
// in order, also when they came out of order.
TEST(JitterBuffer, ATalkspurtStartsWhenItsFirstPacketIsDueAndPlaysInOrder) {
  Feed f;
  f.put(10, 0);
  EXPECT_EQ(f.run(5, 2), "- 10");
  f.put(12, 41);
  f.put(11, 42);
  EXPECT_EQ(f.run(45, 3), "11 12 L20");
  EXPECT_EQ(f.jb.stats().lost, 0u);
}

// A packet whose time has come with a later one here is lost: its span is concealed (whatever its
// length) and the next plays; it comes later still: dropped as late, counted lost once.
TEST(JitterBuffer, ALossIsConcealedForTheSpanItsTimestampsCover) {
  for (const int ms : {10, 20, 40, 60}) {
    SCOPED_TRACE(std::to_string(ms) + " ms packets");
    Feed f;
    const int64_t step = ms * 8;
    f.put(1, 0, step);
    f.put(3, 2 * ms, 3 * step);
    std::string heard;
    for (double now = 20; now < 400; now += 20) {
      const std::string s = f.get(now);
      if (s == "-" || s == "W") continue;  // not due yet, or nothing to add to what plays
      heard += (heard.empty() ? "" : " ") + s;
      if (s == "1") {
        f.playedTo = uint32_t(2 * step);
        f.jb.playedTo(f.playedTo);
      }
      if (s == "3") break;
    }
    EXPECT_EQ(heard, "1 L" + std::to_string(ms) + " 3");
    f.put(2, 3 * ms + 50, 2 * step);
    EXPECT_EQ(f.jb.stats().late, 1u);
    EXPECT_EQ(f.jb.stats().lost, 1u);
  }
}

// A copy of a packet that already played, coming much later, is a duplicate: it is not counted
// late and does not make the buffer wait longer.
TEST(JitterBuffer, ALateDuplicateIsDroppedBeforeItCountsAsLate) {
  Feed f;
  for (uint16_t s = 0; s < 200; ++s) f.put(s, 20 * s + 1);
  const int64_t target = f.jb.targetUs();
  for (int i = 0; i < 100; ++i) f.get(25 + 20 * i);
  for (uint16_t s = 10; s < 60; s += 5) f.put(s, 20 * s + 81);
  EXPECT_EQ(f.jb.stats().duplicate, 10u);
  EXPECT_EQ(f.jb.stats().late, 0u);
  EXPECT_EQ(f.jb.targetUs(), target);
}

// A sender that leaves out its silence: the sequence goes on, the timestamps jump. Nothing is
// lost in the pause, and the next talkspurt starts when its first packet is due.
TEST(JitterBuffer, APauseIsNotALossAndTheNextTalkspurtStartsAtItsTime) {
  Feed f;
  for (uint16_t s = 0; s < 5; ++s) f.put(s, 20 * s + 1);
  EXPECT_EQ(f.run(21, 5), "0 1 2 3 4");
  EXPECT_EQ(f.run(121, 3),
            "L20 - -");  // its end: a frame concealed, then silence
  // 1 s later in the sender's time: seq 5 at timestamp 200 x 160.
  for (uint16_t s = 5; s < 8; ++s) f.put(s, 1000 + 20 * (s - 5) + 1, (195 + s) * 160, s == 5);
  EXPECT_EQ(f.run(1001, 5), "- 5 6 7 L20");
  EXPECT_EQ(f.jb.stats().lost, 0u);
}

// The sender's machine stood still, then sent what it owed at once (its first packet marked, as
// some peers do after a gap): the timestamps go on from what played, so the time of those whose
// turn has passed was played here already; the burst plays from the packet due now.
TEST(JitterBuffer, ABurstThatGoesOnFromWhatPlayedIsACatchUpMarkedOrNot) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    Feed f;
    std::string heard;
    for (uint16_t s = 0; s < 300; ++s) {
      f.put(s, 20 * s + 1);
      heard += f.get(20 * s + 5) + " ";
    }
    EXPECT_EQ(heard.substr(0, 8), "- 0 1 2 ");
    EXPECT_EQ(f.run(6005, 10), "299 L20 - - - - - - - -");  // stood still 200 ms
    for (uint16_t s = 300; s < 310; ++s) f.put(s, 6200, -1, marked && s == 300);
    const std::string after = f.run(6205, 2);
    EXPECT_EQ(after, "309 L20") << after;
    EXPECT_LE(f.jb.targetUs(), 25'000);  // one late delivery among many
  }
}

// Packets later than the target allows raise it; some seconds after they stopped it comes back.
TEST(JitterBuffer, TheTargetFollowsHowLatePacketsComeAndComesBack) {
  Feed f;
  EXPECT_EQ(f.jb.targetUs(), 20'000);
  uint16_t s = 0;
  for (; s < 500; ++s) f.put(s, 20 * s + 1 + (s % 4 == 0 ? 50 : 0));  // every 4th 50 ms late
  EXPECT_GE(f.jb.targetUs(), 50'000);
  for (; s < 1000; ++s) f.put(s, 20 * s + 1);
  EXPECT_EQ(f.jb.targetUs(), 20'000);
}

TEST(JitterBuffer, SequenceNumbersWrapAround) {
  Feed f;
  int64_t ts = 0;
  for (uint16_t s : {65534, 65535, 0, 1}) f.put(s, double(ts / 8) + 1, ts), ts += 160;
  EXPECT_EQ(f.run(21, 4), "65534 65535 0 1");
  EXPECT_EQ(f.jb.stats().lost, 0u);
}

// A jump of more than 1000 is another sender: what waited plays out, then the new one from its
// first packet.
TEST(JitterBuffer, AJumpInTheSequenceStartsANewSource) {
  Feed f;
  for (uint16_t s = 0; s < 3; ++s) f.put(s, 20 * s + 1);
  EXPECT_EQ(f.run(21, 1), "0");
  f.put(30000, 45, 999999);
  f.put(30001, 61, 999999 + 160);
  EXPECT_EQ(f.run(41, 5), "1 2 30000 30001 L20");
}
