// Drift compensator on its own: a steady tone through it keeps its phase while it passes
// through, starts resampling and goes back to passing through.
#include "sipstack/media/drift_compensator.h"

#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

using namespace sipstack::media;

namespace {
constexpr unsigned kRate = 16000;
constexpr size_t kFrame = 320;
constexpr double kToneHz = 1020;

// The largest seam in a steady tone: the tone is mixed down to its complex level (averaged over
// 47 samples, six cycles of what the mixing leaves at twice the tone), and a seam is where its
// course bends between stretches 6 ms apart, as a fraction of the level. A pitch a little off
// walks the level round at a steady pace (no bend), and one that changes bends it a little
// (0.02 for the resampler's largest step, 0.05 %); a seam of a tenth of a sample bends it by
// 0.04, of a whole sample by 0.4.
double largestSeam(const std::vector<int16_t> &v) {
  const size_t window = 47, gap = kRate * 6 / 1000;
  const double w = 2 * M_PI * kToneHz / kRate;
  std::vector<std::complex<double>> level;
  std::complex<double> sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    sum += double(v[i]) * std::polar(1.0, -w * double(i));
    if (i >= window) sum -= double(v[i - window]) * std::polar(1.0, -w * double(i - window));
    if (i + 1 >= window) level.push_back(sum / double(window));
  }
  double typical = 0;
  for (const auto &l : level) typical += std::abs(l);
  typical /= double(level.size());
  double largest = 0;
  for (size_t i = 2 * gap; i < level.size(); ++i)
    largest = std::max(largest, std::abs(level[i] - 2.0 * level[i - gap] + level[i - 2 * gap]) / typical);
  return largest;
}

struct Phase {
  const char *name;
  int frames;
  double levelError;  // samples the level is off its target
};
}  // namespace

// A device on the bridge's clock passes through untouched; a level off its target by more than
// the slack is steered back by resampling, which then ends on its own. Neither change leaves a
// seam in a steady tone, in either direction of the level and for either end of the queue, nor
// a level that goes in and out of its slack every few frames, nor a ratio that crosses 1 while
// resampling (speexdsp changes its filter's length there).
TEST(DriftCompensator, PassingThroughAndResamplingTakeTurnsWithoutASeam) {
  const struct {
    const char *name;
    DriftCompensator::Device device;
    double error;
    int flipEvery;  // frames; 0: the level stays off
    bool crossOver;  // the level then goes as far off the other way
  } cases[] = {
      {"recording too full", DriftCompensator::Device::Records, 120, 0, false},
      {"recording too empty", DriftCompensator::Device::Records, -120, 0, false},
      {"playback too full", DriftCompensator::Device::Plays, 200, 0, false},
      {"playback too empty", DriftCompensator::Device::Plays, -200, 0, false},
      {"recording in and out of its slack", DriftCompensator::Device::Records, -120, 3, false},
      {"playback in and out of its slack", DriftCompensator::Device::Plays, 200, 2, false},
      {"recording too full, then too empty", DriftCompensator::Device::Records, 120, 0, true},
      {"playback too empty, then too full", DriftCompensator::Device::Plays, -200, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DriftCompensator comp(kRate, kFrame, c.device, {40, 80});
    const Phase phases[] = {{"on target", 400, 0},
                            {"off", 300, c.error},
                            {"off the other way", c.crossOver ? 300 : 0, -c.error},
                            {"back", 600, 0}};
    std::vector<int16_t> in = testsupport::sineWave(kToneHz, 8000, kRate, kRate);  // loops cleanly
    size_t inAt = 0;
    std::vector<int16_t> out, input;
    double device = 0;
    bool resampled = false, passedThroughAgain = false;
    for (const Phase &p : phases) {
      for (int f = 0; f < p.frames; ++f) {
        // The device on the bridge's clock: a frame a cycle.
        device += kFrame;
        const bool off = c.flipEvery == 0 || (f / c.flipEvery) % 2 == 0;
        comp.observe(device, 1000 + (off ? p.levelError : 0), 1000);
        const size_t need = comp.inputFor(kFrame);
        while (input.size() < need) input.push_back(in[inAt++ % in.size()]);
        size_t used = input.size(), made = kFrame;
        std::vector<int16_t> frame(kFrame);
        comp.process(input.data(), used, frame.data(), made);
        ASSERT_EQ(made, kFrame);
        input.erase(input.begin(), input.begin() + long(used));
        out.insert(out.end(), frame.begin(), frame.end());
        resampled = resampled || comp.resampling();
        passedThroughAgain = resampled && !comp.resampling();
      }
    }
    const double seam = largestSeam(out);
    std::printf("%s: largest seam %.4f of the level\n", c.name, seam);
    EXPECT_TRUE(resampled) << "a level off by more than the slack is steered";
    EXPECT_TRUE(passedThroughAgain) << "steering ends once the level is back";
    EXPECT_LT(seam, 0.035);
    EXPECT_EQ(testsupport::countGlitches(out, kToneHz, kRate), 0u);
  }
}
