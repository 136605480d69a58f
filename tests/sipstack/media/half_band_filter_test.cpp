// Half-band filter on tones: the telephone band passes level, what would alias or image is
// filtered out, and full scale clips.
#include "sipstack/media/half_band_filter.h"

#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace sipstack::media;
using testsupport::sineWave;
using testsupport::toneAmplitude;
using Direction = HalfBandFilter::Direction;

namespace {

constexpr double kAmplitude = 10000;

std::vector<int16_t> convert(Direction direction, const std::vector<int16_t> &in) {
  HalfBandFilter filter(direction);
  std::vector<int16_t> out(2 * in.size() + 1);
  size_t used = in.size(), made = out.size();
  filter.process(in.data(), used, out.data(), made);
  EXPECT_EQ(used, in.size());
  out.resize(made);
  return out;
}

// The level of `freq` over the second after the first 50 ms (the filter's start), in dB against
// kAmplitude; a whole second holds whole cycles of every whole frequency, so no other tone leaks
// into it.
double levelDb(const std::vector<int16_t> &v, double freq, unsigned rate) {
  const size_t skip = rate / 20;
  EXPECT_GE(v.size(), skip + rate);
  return 20 * std::log10(toneAmplitude(v.data() + skip, rate, freq, rate) / kAmplitude);
}

std::vector<int16_t> tone(double freq, unsigned rate) {
  return sineWave(freq, kAmplitude, rate, rate + rate / 10);
}

}  // namespace

// Tones up to 3.4 kHz keep their level through halving, doubling and both (the filter is flat
// within 0.01 dB there); doubling a tone leaves its image at 8 kHz - f at least 60 dB down by
// design.
TEST(HalfBandFilter, TelephoneBandPassesLevelAndLeavesNoImage) {
  for (double f : {300.0, 1000.0, 3000.0, 3400.0}) {
    SCOPED_TRACE(f);
    const std::vector<int16_t> halved = convert(Direction::Halve, tone(f, 16000));
    EXPECT_NEAR(levelDb(halved, f, 8000), 0, 0.1);
    EXPECT_NEAR(levelDb(convert(Direction::Double, halved), f, 16000), 0, 0.1);

    const std::vector<int16_t> doubled = convert(Direction::Double, tone(f, 8000));
    EXPECT_NEAR(levelDb(doubled, f, 16000), 0, 0.1);
    EXPECT_LT(levelDb(doubled, 8000 - f, 16000), -58);
  }
}

// Above 4.6 kHz a 16 kHz tone would fold back to 8 kHz - f when halved: it is at least 60 dB
// down by design.
TEST(HalfBandFilter, HalvingLeavesNoAliasOfTonesAboveTheNewBand) {
  for (double f : {4600.0, 4700.0, 6000.0, 7500.0}) {
    SCOPED_TRACE(f);
    EXPECT_LT(levelDb(convert(Direction::Halve, tone(f, 16000)), 8000 - f, 8000), -58);
  }
}

// A full-scale square wave overshoots past int16 at each edge: the filter is linear, so the output
// is twice that of half the input, clipped there rather than wrapped round.
TEST(HalfBandFilter, FullScaleClipsRatherThanWraps) {
  for (Direction d : {Direction::Halve, Direction::Double}) {
    SCOPED_TRACE(d == Direction::Halve ? "halving" : "doubling");
    std::vector<int16_t> half(4000), full(half.size());
    for (size_t i = 0; i < half.size(); ++i) {
      half[i] = (i / 40) % 2 ? int16_t(-16383) : int16_t(16383);
      full[i] = int16_t(2 * half[i]);
    }
    const std::vector<int16_t> small = convert(d, half), large = convert(d, full);
    ASSERT_EQ(small.size(), large.size());
    for (size_t i = 0; i < small.size(); ++i)
      ASSERT_NEAR(large[i], std::clamp(2 * small[i], -32768, 32767), 2) << "sample " << i;
    EXPECT_EQ(*std::max_element(large.begin(), large.end()), 32767);
    EXPECT_EQ(*std::min_element(large.begin(), large.end()), -32768);
  }
}
