// Jitter buffer: order, loss, late and duplicate packets, sequence wrap, restart, depth.
#include "sipstack/media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>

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
