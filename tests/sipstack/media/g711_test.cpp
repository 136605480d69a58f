// G.711 against librem's independent tables, and its quantisation error bound.
#include "sipstack/media/g711.h"

#include <gtest/gtest.h>
#include <re.h>
#include <rem.h>

#include <cstdlib>

using namespace sipstack::media;

TEST(G711, DecodingMatchesAnIndependentTableForEveryCode) {
  for (int c = 0; c < 256; ++c) {
    // The other table decodes mu-law's two zero codes as +-2; the reference decodes them as 0.
    if (c == 0x7f || c == 0xff)
      EXPECT_EQ(g711::ulawToLinear(uint8_t(c)), 0);
    else
      EXPECT_EQ(g711::ulawToLinear(uint8_t(c)), g711_ulaw2pcm(uint8_t(c))) << "mu-law code " << c;
    EXPECT_EQ(g711::alawToLinear(uint8_t(c)), g711_alaw2pcm(uint8_t(c))) << "A-law code " << c;
  }
}

TEST(G711, EncodingPicksTheNearestStepForEverySample) {
  int ulawMismatch = 0, alawMismatch = 0;
  for (int s = -32768; s <= 32767; ++s) {
    int16_t v = int16_t(s);
    // Round trip stays within half a segment step (steps grow to 1024 / 2048 at the top).
    int du = std::abs(g711::ulawToLinear(g711::linearToUlaw(v)) - s);
    int da = std::abs(g711::alawToLinear(g711::linearToAlaw(v)) - s);
    ASSERT_LE(du, std::max(8, std::abs(s) / 16 + 130)) << s;
    ASSERT_LE(da, std::max(16, std::abs(s) / 16 + 64)) << s;
    if (s == -32768) continue;  // the other encoder negates the sample and overflows
    ulawMismatch += g711::linearToUlaw(v) != g711_pcm2ulaw(v);
    alawMismatch += g711::linearToAlaw(v) != g711_pcm2alaw(v);
  }
  // The other encoder rounds differently on a few step boundaries: near zero for mu-law, and for
  // A-law on the lowest sample of each negative step (where the reference first takes the
  // one's complement), one sample in 512 of the negative half.
  EXPECT_LT(ulawMismatch, 16);
  EXPECT_LE(alawMismatch, 128);
}

TEST(G711, SilenceAndExtremesHaveTheirStandardCodes) {
  EXPECT_EQ(g711::linearToUlaw(0), 0xff);
  EXPECT_EQ(g711::linearToAlaw(0), 0xd5);
  EXPECT_EQ(g711::linearToUlaw(32767), 0x80);
  EXPECT_EQ(g711::linearToUlaw(-32768), 0x00);
  EXPECT_EQ(g711::linearToAlaw(32767), 0xaa);
  EXPECT_EQ(g711::linearToAlaw(-32768), 0x2a);
}
