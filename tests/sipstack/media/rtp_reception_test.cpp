// Reception statistics for RTCP report blocks: loss in the interval and in all across sequence
// wrap, reordering and duplicates; the source followed; jitter from known arrival patterns.
#include "sipstack/media/rtp_reception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sipstack::media::RtpReception;

namespace {
constexpr int kPcmu = 0;
constexpr int kEvent = 101;
constexpr int64_t kMs = 1000000;

std::vector<uint8_t> packet(uint32_t ssrc, uint16_t seq, uint32_t ts, int pt = kPcmu) {
  std::vector<uint8_t> p(12 + 160, 0xff);
  p[0] = 0x80;
  p[1] = uint8_t(pt);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  return p;
}

// Feeds packets of one source, 20 ms of PCMU each, arriving on time, by their sequence offsets
// from `first`.
void feed(RtpReception &r, uint16_t first, const std::vector<int> &offsets, uint32_t ssrc = 0xa) {
  for (int o : offsets) {
    const auto p = packet(ssrc, uint16_t(first + o), uint32_t(o) * 160);
    r.received(p.data(), p.size(), int64_t(o) * 20 * kMs);
  }
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}
}  // namespace

TEST(RtpReception, CountsLossAcrossWrapReorderingAndDuplicates) {
  std::vector<int> dropTen, reordered, duplicated;
  for (int i = 0; i < 100; ++i)
    if (i % 10 != 5) dropTen.push_back(i);
  reordered = {0, 1};  // the source proves itself in order first
  for (int i = 2; i < 100; i += 2) reordered.insert(reordered.end(), {i + 1, i});
  for (int i = 0; i < 100; ++i) duplicated.insert(duplicated.end(), {i, i});
  const struct {
    const char *name;
    uint16_t first;
    std::vector<int> offsets;
    int lost;
    uint8_t fraction;
    uint32_t highest;
  } cases[] = {
      // The first packet only starts the probation: counting starts at the second.
      {"in order", 1000, range(0, 100), 0, 0, 1099},
      {"one in ten lost", 1000, dropTen, 10, 10 * 256 / 99, 1099},
      {"across the sequence wrap", 65500, range(0, 100), 0, 0, 65536 + 63},
      {"lost across the wrap", 65530, {0, 1, 2, 3, 9, 10, 11}, 5, 5 * 256 / 11, 65536 + 5},
      {"pairs swapped", 2000, reordered, 0, 0, 2099},
      {"every packet twice", 3000, duplicated, -99, 0, 3099},
      {"a late packet from before the count started", 10, {0, 1, 2, -5, 3}, -1, 0, 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RtpReception r;
    r.setAudio(kPcmu, 8000);
    feed(r, c.first, c.offsets);
    ASSERT_TRUE(r.heardSinceReport());
    const auto b = r.report();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ssrc, 0xau);
    EXPECT_EQ(b->cumulativeLost, c.lost);
    EXPECT_EQ(b->fractionLost, c.fraction);
    EXPECT_EQ(b->highestSequence, c.highest);
    EXPECT_FALSE(r.heardSinceReport());
  }
}

TEST(RtpReception, FractionLostIsOfTheIntervalAndCumulativeOfTheWhole) {
  RtpReception r;
  feed(r, 0, range(0, 51));
  std::vector<int> half;
  for (int i = 51; i < 151; i += 2) half.push_back(i);
  half.push_back(151);
  feed(r, 0, half);
  auto b = r.report();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cumulativeLost, 50);
  EXPECT_EQ(b->fractionLost, 50 * 256 / 151);
  feed(r, 0, range(152, 252));
  b = r.report();
  EXPECT_EQ(b->fractionLost, 0);  // this interval lost nothing
  EXPECT_EQ(b->cumulativeLost, 50);
  // An interval in which all but one packet were lost.
  feed(r, 0, {352});
  b = r.report();
  EXPECT_EQ(b->fractionLost, 100 * 256 / 101);
  EXPECT_EQ(b->cumulativeLost, 150);
}

TEST(RtpReception, FollowsASourceOnceItProvedItself) {
  RtpReception r;
  const auto a1 = packet(0xa, 100, 0);
  r.received(a1.data(), a1.size(), 0);
  EXPECT_FALSE(r.report());  // one packet: probation
  const auto a2 = packet(0xa, 101, 160);
  r.received(a2.data(), a2.size(), 20 * kMs);
  EXPECT_EQ(r.source(), 0xau);
  // A stray packet of another source does not take over; two in sequence do, counted afresh.
  const auto b1 = packet(0xb, 7000, 0);
  r.received(b1.data(), b1.size(), 40 * kMs);
  EXPECT_EQ(r.source(), 0xau);
  feed(r, 101, {1, 2});
  EXPECT_EQ(r.source(), 0xau);
  feed(r, 500, range(0, 10), 0xb);
  EXPECT_EQ(r.source(), 0xbu);
  auto b = r.report();
  EXPECT_EQ(b->ssrc, 0xbu);
  EXPECT_EQ(b->highestSequence, 509u);
  EXPECT_EQ(b->cumulativeLost, 0);
  // A BYE from it: nothing to report until a source proves itself again.
  r.forget(0xb);
  EXPECT_FALSE(r.report());
  // Datagrams that are no RTP change nothing.
  const uint8_t junk[12] = {0x40, 0};
  r.received(junk, sizeof junk, 0);
  r.received(a2.data(), 11, 0);
  EXPECT_FALSE(r.report());
}

TEST(RtpReception, ASenderThatRestartsItsSequenceIsFollowedOnItsSecondPacket) {
  RtpReception r;
  feed(r, 100, range(0, 10));
  feed(r, 30000, {20});  // one far jump: not counted
  auto b = r.report();
  EXPECT_EQ(b->highestSequence, 109u);
  feed(r, 30000, {21, 22, 23});
  b = r.report();
  EXPECT_EQ(b->highestSequence, 30023u);
  EXPECT_EQ(b->cumulativeLost, 0);
}

TEST(RtpReception, JitterFollowsTheArrivalPattern) {
  const struct {
    const char *name;
    uint32_t clock;
    int64_t (*lateness)(int i);  // in microseconds
    uint32_t low, high;          // the jitter after 500 packets, in RTP units
  } cases[] = {
      {"on time", 8000, [](int) -> int64_t { return 0; }, 0, 0},
      {"a steady delay", 8000, [](int) -> int64_t { return 35000; }, 0, 0},
      // |D| is 10 ms every packet: the estimate converges to it, 80 units at 8 kHz.
      {"10 ms late every other packet", 8000, [](int i) -> int64_t { return i % 2 ? 10000 : 0; }, 76, 80},
      {"the same at 48 kHz", 48000, [](int i) -> int64_t { return i % 2 ? 10000 : 0; }, 470, 480},
      {"one late packet long ago", 8000, [](int i) -> int64_t { return i == 10 ? 40000 : 0; }, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RtpReception r;
    r.setAudio(kPcmu, c.clock);
    const uint32_t step = c.clock / 50;
    for (int i = 0; i < 500; ++i) {
      const auto p = packet(0xa, uint16_t(i), 1234567 + uint32_t(i) * step);
      r.received(p.data(), p.size(), 1700000000000 * kMs + int64_t(i) * 20 * kMs + c.lateness(i) * 1000);
    }
    const auto b = r.report();
    ASSERT_TRUE(b);
    EXPECT_GE(b->jitter, c.low);
    EXPECT_LE(b->jitter, c.high);
  }
}

TEST(RtpReception, TelephoneEventsAreCountedButDoNotMakeJitter) {
  RtpReception r;
  r.setAudio(kPcmu, 8000);
  for (int i = 0; i < 200; ++i) {
    // Packets 50-59 are a digit: their timestamps stay at its start.
    const bool event = i >= 50 && i < 60;
    const auto p = packet(0xa, uint16_t(i), event ? 50 * 160 : uint32_t(i) * 160, event ? kEvent : kPcmu);
    r.received(p.data(), p.size(), int64_t(i) * 20 * kMs);
  }
  const auto b = r.report();
  EXPECT_EQ(b->jitter, 0u);
  EXPECT_EQ(b->cumulativeLost, 0);
  EXPECT_EQ(b->highestSequence, 199u);
}
