// Keeps a queue between two clocks (a sound device's and the bridge's) at a chosen level by
// resampling what passes through it a little faster or slower, instead of dropping or repeating
// samples when the clocks drift apart.
#pragma once

#include "sipstack/media/resampler.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sipstack::media {

// The device's pace is measured against the bridge's frames: a line fitted through the samples
// it recorded (or played) so far, frame by frame, over the last ten seconds or so. The fit sees
// through the pieces a sound server moves audio in (10-21 ms, so the count at a frame goes up
// and down by a piece), and the level it gives is steady enough to be held within a sample or
// two. A device on the bridge's clock (within kPassBand of it, as most are, and every device
// of the system's own sound server) is passed through untouched, as long as its level stays
// within a slack of its target: a resampler whose ratio moves wavers a steady tone's phase a
// little, which a phase-sensitive listener (and the tests' glitch detector) can tell. Passing
// through and resampling take turns without a seam. Not thread-safe; the owner locks.
class DriftCompensator {
 public:
  // Which end of the queue the device is: it fills a recording queue, and drains a playback one.
  enum class Device { Records, Plays };
  // The most the rate is changed, either way: more than twice a drift of 0.2 %, and below what
  // is heard (at 1 % a steady tone wavers). The pace measured counts up to kMaxDrift of it.
  static constexpr double kMaxCorrection = 0.005;
  static constexpr double kMaxDrift = 0.003;
  // A fitted pace this close to the bridge's passes through; resampling that only brought a
  // level back ends once the pace is within half of it.
  static constexpr double kPassBand = 0.001;
  // A level more than this many frames above its target is a backlog (a stall's), given back
  // within seconds, by a faster resampling (see observe()).
  static constexpr double kBacklogAbove = 0.5;

  // `rate` (Hz) and `frameSamples` (> 0): the nominal rate on both sides and the bridge's frame;
  // How far (in samples) a level passed through may stray from its target before it is steered
  // back by resampling: below it (a queue nearer running dry) and above it (only more delay).
  // A backlog over `cutAbove` is not given back here: its owner drops it.
  struct Slack {
    double below, above;
    double cutAbove = 1e9;
  };
  DriftCompensator(unsigned rate, unsigned frameSamples, Device device, Slack levelSlack);

  // Where a playback's count stepped off the fitted line for good (see observe()): Up, the
  // device counted more than its pace (the queue reads lower than it did); Down, fewer.
  enum class CountStep { None, Up, Down };

  // Once per bridge frame: the samples the device recorded (or played) so far, as its owner
  // counts them, the queue's level and the level wanted, in samples. The ratio follows the
  // device's pace, and moves a level off its target back over a few seconds. No target (a
  // level not settled yet): the level is left where it is. A playback's count that stepped off
  // the line for good is not fitted on: the fit starts afresh (the pace measured goes on), and
  // the step is returned.
  CountStep observe(double deviceSamples, double level, std::optional<double> target);
  // The level's owner holds it another way from now on.
  void setSlack(Slack levelSlack) { m_slack = levelSlack; }
  // Whether the level told is the queue's at a moment of the owner's choosing (a recording read
  // once a frame came), rather than at the frame's time: the fit then does not correct it by
  // what the device's count did beyond the line.
  void setLevelAsTold(bool asTold) { m_levelAsTold = asTold; }
  // A bridge frame went by without a count (the device's queue was not read): the frames
  // observed after it are that much later. The fit counts frames, not calls.
  void skip();
  // Input samples taken per output sample now, within kMaxCorrection of 1 (exactly 1 passing
  // through).
  double ratio() const { return m_resampling ? m_ratio : 1.0; }
  // Whether what passes is resampled now (else it passes through untouched).
  bool resampling() const { return m_resampling; }
  // Input samples needed for `outLen` output samples now (a few spare for the rounding).
  size_t inputFor(size_t outLen) const;
  // Converts at ratio(): as Resampler::process.
  void process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen);
  // The level as the fit sees it at the last frame (before the fit has enough, the level
  // smoothed over the last half second).
  double steadyLevel() const { return m_steadyLevel; }
  // Whether a playback's count stands below the fitted line by more than half a frame now (the
  // queue reads more than was written and not played): a step, or a piece, not told apart yet.
  bool countBelowLine() const { return m_offLine < 0; }
  // The device's samples per bridge frame measured so far (the nominal frame before enough).
  double devicePace() const { return m_pace; }
  // What passes now, for the owner's figures: ratio(), resampling(), and the device's pace
  // against the bridge's (1 on the bridge's clock).
  struct Figures {
    double ratio = 1;
    bool resampling = false;
    double pace = 1;
  };
  Figures figures() const { return {ratio(), m_resampling, m_pace / m_frame}; }
  // The count started again (a stream restarted, a queue trimmed by its owner): the fit starts
  // afresh; the pace measured stays until the new fit has enough.
  void restart();
  // The queue reads otherwise from now on (its device's latency changed): the level is smoothed
  // afresh from the next frame's, not carried over from before.
  void levelMoved() { m_smoothed = false; }
  // The queue's device is another one, on a clock of its own: its pace is measured afresh, and
  // until the new fit is trusted the level alone steers, as at the start.
  void forgetPace();

 private:
  // Makes everything observed a frame older.
  void age();
  // The line fitted through the count: samples per frame of age (the pace, negated), and the
  // count it puts at age 0.
  struct Line {
    double slope, now;
  };
  Line fittedLine() const;
  // Whether the count moved off the fitted line for good (a step, not a piece), and which way:
  // checked before this frame joins the fit.
  CountStep countStepped(double deviceSamples);
  // Keeps the latest input taken (what resampling starts after, or resumes from).
  void remember(const int16_t *in, size_t n);
  // Whether the level's distance from its target and the pace call for resampling now.
  bool wantsResampling() const;
  Resampler m_rs;
  const double m_frame;
  const Device m_device;
  Slack m_slack;
  bool m_levelAsTold = false;
  bool m_resampling = false;
  unsigned m_framesSinceSwitch;  // frames since resampling started or ended
  std::vector<int16_t> m_recent;   // the latest input taken, oldest first
  std::vector<int16_t> m_pending;  // taken by the resampler, not yet out, when passing through resumed
  // Exponentially weighted sums over the frames, by age (0 = this frame): weight, age, age²,
  // device samples (from m_base), age x samples.
  double m_w = 0, m_a = 0, m_aa = 0, m_y = 0, m_ay = 0, m_base = 0;
  double m_pace, m_steadyLevel = 0, m_smoothLevel = 0, m_ratio = 1, m_applied = 1;
  int m_offLine = 0;         // frames in a row the count stood off the line: + above, - below
  double m_paceOnLine;       // the pace when the count was last on the line
  unsigned m_sinceApplied = 0;
  bool m_paceKnown = false;   // a fit was trusted once
  bool m_smoothed = false;    // m_smoothLevel holds a level
  double m_levelError = 0;    // the level's distance from its target at the last frame
  bool m_backlog = false;     // the level is a backlog above its target, given back fast
};

}  // namespace sipstack::media
