// DTMF events: packet sequence of one digit, queueing with gaps, digit validation.
#include "sipstack/media/dtmf_sender.h"

#include <gtest/gtest.h>

using namespace sipstack::media;

TEST(DtmfSender, OneDigitIsEightStepsWithAGrowingDurationAndATripleEnd) {
  DtmfSender d(8000);
  d.queue("5");
  uint32_t ts = 1000;
  for (int step = 1; step <= 8; ++step, ts += 160) {
    auto s = d.step(ts);
    ASSERT_TRUE(s.active);
    EXPECT_EQ(s.marker, step == 1);
    EXPECT_EQ(s.timestamp, 1000u);
    ASSERT_EQ(s.payloads.size(), step == 8 ? 3u : 1u);
    const auto &p = s.payloads[0];
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(bool(p[1] & 0x80), step == 8);
    EXPECT_EQ(p[1] & 0x3f, 10);
    EXPECT_EQ(unsigned(p[2] << 8 | p[3]), 160u * step);
  }
  EXPECT_FALSE(d.step(ts).active);
  EXPECT_TRUE(d.idle() || !d.step(ts + 160).active);
}

TEST(DtmfSender, QueuedDigitsFollowEachOtherAfterAGap) {
  DtmfSender d(48000);
  d.queue("#A");
  std::string codes;
  int steps = 0, idleBetween = 0;
  bool seenFirstEnd = false;
  for (uint32_t ts = 0; steps < 40; ts += 960, ++steps) {
    auto s = d.step(ts);
    if (!s.active) {
      if (seenFirstEnd && codes.size() == 1) ++idleBetween;
      continue;
    }
    if (s.marker) codes += char('0' + s.payloads[0][0]);
    if (s.payloads.size() == 3) {
      seenFirstEnd = true;
      EXPECT_EQ(unsigned(s.payloads[0][2] << 8 | s.payloads[0][3]), 48000u * 160 / 1000);
    }
  }
  EXPECT_EQ(codes, std::string({char('0' + 11), char('0' + 12)}));
  EXPECT_EQ(idleBetween, 2);
  EXPECT_TRUE(d.idle());
}

TEST(DtmfSender, DigitValidation) {
  struct Case {
    const char *digits;
    bool valid;
  } cases[] = {{"0123456789*#", true}, {"ABCDabcd", true}, {"", false}, {"12e", false}, {"1 2", false}, {"+1", false}};
  for (const auto &c : cases) EXPECT_EQ(DtmfSender::validDigits(c.digits), c.valid) << c.digits;
  EXPECT_EQ(DtmfSender::eventCode('*'), 10);
  EXPECT_EQ(DtmfSender::eventCode('d'), 15);
}
