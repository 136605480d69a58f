// Drift compensation: a weighted line fitted through the device's sample count gives its pace
// and a steady level; the resampler's ratio follows the pace and nudges the level to its target.
#include "sipstack/media/drift_compensator.h"

#include <algorithm>
#include <cmath>

namespace sipstack::media {
namespace {
// The fit forgets with a time constant of ten seconds of frames, and is trusted once it holds
// seven: the pieces put steps into the count, and a shorter fit tilts with them (by 0.5 % at two
// seconds).
constexpr double kForget = 1.0 - 1.0 / 500;
constexpr double kTrustedWeight = 250;
// A playback's count off the line by more than half a frame, on the same side for 15 frames in
// a row, stepped: a sound server that rewinds its sink (when another stream joins it) gives the
// playback back what the sink had taken ahead. Fitted on, a step tilts the line for tens of
// seconds, a pace that runs the queue dry or fills it; the fit starts afresh instead, and the
// pace from before the step goes on. Pieces swing the count both ways around the line, and a
// stall of the bridge (whose frames then come back to back) leaves it off for 8 frames at most:
// neither is a step. Checked once the fit holds two seconds. (Not a recording's count: the
// large pieces of PipeWire, beating against the frames, hold it off the line for longer, and
// restarting its fit there cost dropouts in what was sent.)
constexpr int kStepFrames = 15;
constexpr double kStepCheckWeight = 90;
// A level off its target comes back within about this many frames (ten seconds), and never by
// more than a tenth of a percent of the rate: a frequency shift far below what is heard (at the
// full 1 % a steady tone wavers). Until the fit is trusted, the level alone steers, harder
// (three seconds, up to 0.25 %), so that a drift does not run the queue dry meanwhile; it is
// smoothed over half a second first, or the sound server's pieces would make the rate waver.
// (A steer of a second took the few ms a recording's level settles off its start for drift,
// and moved the pitch by a quarter percent for it.)
constexpr double kLevelFrames = 500, kLearningLevelFrames = 150;
constexpr double kMaxNudge = 0.001, kLearningMaxNudge = 0.0025;
constexpr double kLearningSmoothing = 1.0 / 25;
// A level well above its target (what a stall of the machine or the sound server left queued)
// is a backlog, given back within seconds instead: the level's error is made up over a second,
// by up to 0.4 % (a pitch a fifteenth of a semitone off meanwhile, where dropping samples would
// be heard as a cut; at 0.5 % the resampler's filter, narrowed at each step, bends a steady tone
// as a seam would), and the ratio glides there twice as often. It is given back down to a tenth
// of a frame over the target.
constexpr double kBacklogFrames = 50;
constexpr double kBacklogMaxNudge = 0.004;
constexpr double kBacklogGivenBack = 0.1;
constexpr unsigned kBacklogApplyEvery = 5;
// The resampler takes a new ratio every this many frames at most (each costs it a filter update),
// a step of at most kRatioStep from the last: a sudden change of pitch bends a steady tone's
// phase as a small seam would (0.2 % at once: by a third of what a listener's ear, or the
// tests' glitch detector, takes for a jump), so the ratio glides there over half a second.
constexpr unsigned kApplyEvery = 10;
constexpr double kRatioStep = 0.0005;
constexpr size_t kSpareInput = 2;
// Input kept for a seamless start of resampling (more than half the filter) or a resumed pass.
constexpr size_t kRecent = 128;
constexpr size_t kPrimeWith = 64;
// Passing through and resampling each last a second at least: a level or pace at the edge of
// its slack does not switch back and forth.
constexpr unsigned kLeastFramesInTurn = 50;
}  // namespace

DriftCompensator::DriftCompensator(unsigned rate, unsigned frameSamples, Device device, Slack levelSlack)
    : m_rs(rate, rate, 4, true), m_frame(frameSamples), m_device(device), m_slack(levelSlack),
      m_framesSinceSwitch(kLeastFramesInTurn), m_pace(frameSamples), m_paceOnLine(frameSamples) {}

void DriftCompensator::remember(const int16_t *in, size_t n) {
  m_recent.insert(m_recent.end(), in, in + n);
  if (m_recent.size() > 2 * kRecent) m_recent.erase(m_recent.begin(), m_recent.end() - long(kRecent));
}

void DriftCompensator::process(const int16_t *in, size_t &inLen, int16_t *out, size_t &outLen) {
  size_t used = 0, made = 0;
  // Not while the resampler still catches up with what went out before it started.
  // Nor before the ratio has glided back near 1.
  if (m_resampling && m_framesSinceSwitch >= kLeastFramesInTurn && m_rs.catchingUp() == 0 &&
      std::abs(m_applied - 1) <= kRatioStep && !wantsResampling()) {
    // Resampling is no longer needed: it goes on to where an output falls on a whole input
    // sample, and passing through resumes from there.
    const size_t toWhole = m_rs.outputsToWholeSample();
    if (toWhole <= outLen) {
      size_t u = inLen, k = toWhole;
      m_rs.process(in, u, out, k);
      remember(in, u);
      used = u;
      made = k;
      if (k == toWhole) {
        const size_t ahead = std::min(m_rs.inputsAhead(), m_recent.size());
        m_pending.assign(m_recent.end() - long(ahead), m_recent.end());
        m_resampling = false;
        m_framesSinceSwitch = 0;
      }
    }
  }
  if (m_resampling) {
    size_t u = inLen - used, k = outLen - made;
    m_rs.process(in + used, u, out + made, k);
    remember(in + used, u);
    used += u;
    made += k;
  } else {
    const size_t fromPending = std::min(m_pending.size(), outLen - made);
    std::copy(m_pending.begin(), m_pending.begin() + long(fromPending), out + made);
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(fromPending));
    made += fromPending;
    const size_t n = std::min(inLen - used, outLen - made);
    std::copy(in + used, in + used + n, out + made);
    remember(in + used, n);
    used += n;
    made += n;
  }
  inLen = used;
  outLen = made;
}

void DriftCompensator::restart() {
  m_w = m_a = m_aa = m_y = m_ay = 0;
  m_offLine = 0;
}

void DriftCompensator::forgetPace() {
  m_pace = m_paceOnLine = m_frame;
  m_paceKnown = false;
}

DriftCompensator::Line DriftCompensator::fittedLine() const {
  const double det = m_w * m_aa - m_a * m_a;
  const double slope = (m_w * m_ay - m_a * m_y) / det;
  return {slope, (m_y - slope * m_a) / m_w + m_base};
}

DriftCompensator::CountStep DriftCompensator::countStepped(double deviceSamples) {
  if (m_w < kStepCheckWeight) return CountStep::None;
  // Where the line puts this frame: a frame on from its last.
  const Line line = fittedLine();
  const double off = deviceSamples - (line.now - line.slope);
  const int side = off > m_frame / 2 ? 1 : off < -m_frame / 2 ? -1 : 0;
  if (side == 0 || (m_offLine != 0 && (m_offLine > 0) != (side > 0))) {
    m_offLine = side;
    if (side == 0) m_paceOnLine = m_pace;
    return CountStep::None;
  }
  m_offLine += side;
  if (std::abs(m_offLine) < kStepFrames) return CountStep::None;
  m_pace = m_paceOnLine;
  return side > 0 ? CountStep::Up : CountStep::Down;
}

void DriftCompensator::age() {
  // Everything so far is a frame older, and the weights decay.
  m_aa = (m_aa + 2 * m_a + m_w) * kForget;
  m_a = (m_a + m_w) * kForget;
  m_ay = (m_ay + m_y) * kForget;
  m_y *= kForget;
  m_w *= kForget;
}

void DriftCompensator::skip() {
  if (m_w > 0) age();
}

DriftCompensator::CountStep DriftCompensator::observe(double deviceSamples, double level,
                                                     std::optional<double> wanted) {
  const CountStep step = m_device == Device::Plays ? countStepped(deviceSamples) : CountStep::None;
  if (step != CountStep::None) restart();
  if (m_w == 0) m_base = deviceSamples;
  age();
  // This frame comes in at age 0.
  m_w += 1;
  m_y += deviceSamples - m_base;
  // The smoothed level goes on over a restart of the fit: started afresh from one frame's level
  // it would stand off by up to a piece, which passing through would take for a level to steer.
  m_smoothLevel = !m_smoothed ? level : m_smoothLevel + (level - m_smoothLevel) * kLearningSmoothing;
  m_smoothed = true;
  m_steadyLevel = m_smoothLevel;
  if (m_w >= kTrustedWeight) {
    const Line line = fittedLine();
    // Large pieces tilt a young fit (a server moving 43 ms at a time: by 0.5 % after seven
    // seconds); no device is that far off.
    m_pace = std::clamp(-line.slope, m_frame * (1 - kMaxDrift), m_frame * (1 + kMaxDrift));
    m_paceKnown = true;
    // A recording is fuller, a playback emptier, by what the device did beyond the fitted line.
    if (!m_levelAsTold)
      m_steadyLevel = level + (m_device == Device::Records ? line.now - deviceSamples : deviceSamples - line.now);
  }
  // The device's samples per frame against the bridge's: a recording is read at its pace, a
  // playback written at it. The level's error is made up over kLevelFrames.
  // After a restart the pace measured before goes on until the new fit is trusted: a stall does not
  // leave a drift unanswered for seconds.
  const bool trusted = m_w >= kTrustedWeight;
  const bool paced = trusted || m_paceKnown;
  const double base = !paced ? 1.0 : m_device == Device::Records ? m_pace / m_frame : m_frame / m_pace;
  const double target = wanted ? *wanted : m_steadyLevel;
  const double error = (m_steadyLevel - target) / ((trusted ? kLevelFrames : kLearningLevelFrames) * m_frame);
  // While learning, a playback's level steers no harder than a trusted fit does: its buffer
  // holds tens of ms, and the level a sound server shows of it moves in steps of its requests
  // (10 ms), which a hard steer would follow with a pitch that wavers. A recording's cushion is
  // a few ms, which a drift eats within seconds.
  const double learningNudge = m_device == Device::Records ? kLearningMaxNudge : kMaxNudge;
  const double maxNudge = trusted ? kMaxNudge : learningNudge;
  // Only a fit trusted (now or before a restart) tells a backlog: before, the level smoothed
  // still steps with the pieces when their phase against the frames drifts.
  const double over = m_steadyLevel - target;
  m_backlog = paced && over > m_frame * (m_backlog ? kBacklogGivenBack : kBacklogAbove) && over <= m_slack.cutAbove;
  // On the bridge's clock only the level steers, from the bridge's rate.
  const double pace = paced && std::abs(base - 1) > kPassBand / 2 ? base : 1.0;
  // A backlog is given back by a pitch at most kBacklogMaxNudge off, the device's drift included.
  const double backlogNudge = std::max(kMaxNudge, kBacklogMaxNudge - std::abs(pace - 1));
  const double nudge = m_backlog ? std::min((m_steadyLevel - target) / (kBacklogFrames * m_frame), backlogNudge)
                                 : std::clamp(error, -maxNudge, maxNudge);
  m_ratio = std::clamp(pace * (1 + nudge), 1 - kMaxCorrection, 1 + kMaxCorrection);
  m_levelError = m_steadyLevel - target;
  if (m_framesSinceSwitch < kLeastFramesInTurn) ++m_framesSinceSwitch;
  if (!m_resampling) {
    if (m_framesSinceSwitch < kLeastFramesInTurn || !wantsResampling() || !m_pending.empty() ||
        m_recent.size() < kPrimeWith)
      return step;
    m_resampling = true;
    m_framesSinceSwitch = 0;
    m_applied = std::clamp(m_ratio, 1 - kRatioStep, 1 + kRatioStep);
    m_rs.startAfter(m_recent.data() + m_recent.size() - kPrimeWith, kPrimeWith, m_applied);
    m_sinceApplied = 0;
    return step;
  }
  if (++m_sinceApplied >= (m_backlog ? kBacklogApplyEvery : kApplyEvery) && m_ratio != m_applied) {
    m_applied += std::clamp(m_ratio - m_applied, -kRatioStep, kRatioStep);
    m_rs.setRatio(m_applied);
    m_sinceApplied = 0;
  }
  return step;
}

bool DriftCompensator::wantsResampling() const {
  // Resampling starts when the pace measured leaves the band or the level its slack, and ends
  // once the pace is within half the band and the level within half the slack below, so that
  // a level at the slack's edge does not switch back and forth.
  const double off = std::abs(m_pace / m_frame - 1);
  if (!m_resampling) return (m_paceKnown && off > kPassBand) || m_levelError < -m_slack.below || m_levelError > m_slack.above;
  return (m_paceKnown && off > kPassBand / 2) || std::abs(m_levelError) > m_slack.below / 2;
}

size_t DriftCompensator::inputFor(size_t outLen) const {
  const double ratio = m_resampling ? m_applied : 1.0;
  return size_t(std::ceil(double(outLen) * ratio)) + kSpareInput + m_rs.catchingUp();
}

}  // namespace sipstack::media
