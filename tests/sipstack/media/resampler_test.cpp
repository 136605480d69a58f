// Resampler as the call streams use it, between the bridge's 16 kHz and an 8 kHz codec: the
// delay it adds, and whole frames out of every call however the input is cut.
#include "sipstack/media/resampler.h"

#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace sipstack::media;
using testsupport::sineWave;

namespace {

// Where `v` first rises through `level`, in samples (linear between two samples).
double crossing(const std::vector<int16_t> &v, double level) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] >= level) return double(i - 1) + (level - v[i - 1]) / double(v[i] - v[i - 1]);
  return -1;
}

// A 1 kHz tone with a 3.3 kHz one over it (every sample differs from its neighbours).
std::vector<int16_t> twoTones(unsigned rate, size_t samples) {
  std::vector<int16_t> v = sineWave(1000, 8000, rate, samples), high = sineWave(3300, 6000, rate, samples);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(v[i] + high[i]);
  return v;
}

}  // namespace

// A step from silence comes out at half its height about 1.5 ms later through either converter,
// about 3 ms through both (speexdsp's filter at quality 4 took 4 ms each way), wherever it falls
// in a pair of samples.
TEST(Resampler, CallRatesAddAboutOneAndAHalfMillisecondsEachWay) {
  const struct {
    const char *name;
    std::vector<uint32_t> rates;
    double atMostMs;
  } cases[] = {
      {"halving", {16000, 8000}, 1.7},
      {"doubling", {8000, 16000}, 1.7},
      {"halving, then doubling", {16000, 8000, 16000}, 3.2},
  };
  for (const auto &c : cases) {
    for (size_t offset : {0, 1}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(offset);
      std::vector<std::unique_ptr<Resampler>> chain;
      for (size_t i = 0; i + 1 < c.rates.size(); ++i)
        chain.push_back(std::make_unique<Resampler>(c.rates[i], c.rates[i + 1]));
      const uint32_t inRate = c.rates.front(), outRate = c.rates.back();
      const size_t frame = inRate / 50, step = 5 * frame + offset;
      std::vector<int16_t> in(10 * frame, 0), out;
      std::fill(in.begin() + long(step), in.end(), int16_t(10000));
      for (size_t at = 0; at < in.size(); at += frame) {
        std::vector<int16_t> stage(in.begin() + long(at), in.begin() + long(at + frame));
        for (auto &rs : chain) {
          std::vector<int16_t> next;
          rs->process(stage.data(), stage.size(), next);
          stage = std::move(next);
        }
        out.insert(out.end(), stage.begin(), stage.end());
      }
      const double ms = 1000 * (crossing(out, 5000) / outRate - double(step) / inRate);
      EXPECT_GT(ms, 0);
      EXPECT_LE(ms, c.atMostMs);
    }
  }
}

// The streams take whole 20 ms frames: every frame in gives a whole frame out from the first call
// on (the filter's leading zeros are not skipped). Cut into any chunks, through either overload,
// however little room there is for the output, the input gives the same output as in one call:
// the history carries over between calls.
TEST(Resampler, CallRatesGiveWholeFramesAndTheSameOutputHoweverTheInputIsCut) {
  const struct {
    const char *name;
    uint32_t inRate, outRate;
  } directions[] = {{"halving", 16000, 8000}, {"doubling", 8000, 16000}};
  const struct {
    const char *name;
    std::vector<size_t> chunks;  // taken round and round
    size_t room;                 // outputs per call of the pointer overload; 0: the vector one
  } cuts[] = {
      {"one sample at a time", {1}, 0},
      {"odd chunks", {7, 161, 1, 151, 3}, 0},
      {"odd chunks, an output at a time", {7, 161, 1, 151, 3}, 1},
      {"frames, three outputs at a time", {320}, 3},
      {"frames, room to spare", {160, 320}, 1000},
  };
  for (const auto &d : directions) {
    SCOPED_TRACE(d.name);
    const size_t frameIn = d.inRate / 50, frameOut = d.outRate / 50;
    const std::vector<int16_t> in = twoTones(d.inRate, 25 * frameIn + 1);

    Resampler whole(d.inRate, d.outRate);
    std::vector<int16_t> expected;
    whole.process(in.data(), in.size(), expected);
    ASSERT_EQ(expected.size(), in.size() * d.outRate / d.inRate);

    Resampler framed(d.inRate, d.outRate);
    std::vector<int16_t> out;
    for (size_t at = 0; at + frameIn <= in.size(); at += frameIn) {
      const size_t before = out.size();
      framed.process(in.data() + at, frameIn, out);
      ASSERT_EQ(out.size() - before, frameOut) << "frame at " << at;
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));

    for (const auto &c : cuts) {
      SCOPED_TRACE(c.name);
      Resampler rs(d.inRate, d.outRate);
      std::vector<int16_t> got;
      for (size_t at = 0, k = 0; at < in.size() || c.room > 0;) {
        const size_t n = std::min(c.chunks[k++ % c.chunks.size()], in.size() - at);
        if (c.room == 0) {
          rs.process(in.data() + at, n, got);
          at += n;
          continue;
        }
        std::vector<int16_t> buf(c.room);
        size_t used = n, made = c.room;
        rs.process(in.data() + at, used, buf.data(), made);
        ASSERT_LE(used, n);
        ASSERT_LE(made, c.room);
        if (used == 0 && made == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + long(made));
        at += used;
      }
      EXPECT_EQ(got, expected);
    }
  }
}
