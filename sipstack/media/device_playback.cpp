// Device playback: frames into the playback queue through a drift compensator, at an adaptive
// depth; the bridge's catch-up after a stall cut in the gap, a backlog left out in a pause.
#include "sipstack/media/device_playback.h"

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/quiet_samples.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
// An underrun told this soon after a long stall of the writer is the stall's.
constexpr auto kStallToldWithin = std::chrono::milliseconds(500);
// A playback step is spare when the queue before a write stays this far above empty (giving the
// step back lowers the level by two thirds of it, as playing starts with two thirds queued).
constexpr size_t kPlaybackGiveBack = kRate * DevicePlayback::kStepMs * 2 / 3 / 1000;
constexpr size_t kPlaybackSpare = kPlaybackGiveBack + kRate * 5 / 1000;
// How far a level passed through untouched may stray before resampling steers it back: by a
// quarter of a frame below, and by half a frame above (less than a step given back). A stall's
// backlog is cut where it came, in the gap the stall made, or left out in the next pause of the
// far end (writeFrame).
constexpr DriftCompensator::Slack kPlaybackSlack{double(kFrame) / 4, double(kFrame) / 2, 0};
// Playing settles within a second of starting (the sound server's first requests come in bursts).
constexpr unsigned kPlaybackSettleFrames = 50;
// Frames written back to back right after the device ran dry are the bridge catching up after
// the stall: at most this many are held until the burst ends.
constexpr size_t kMaxCatchUpFrames = 10;
// A resampler within 0.5 % of 1 makes at most 1.6 samples more or fewer than a frame from one.
constexpr size_t kRestartPad = 4;
}  // namespace

DevicePlayback::DevicePlayback(TimeSource now)
    : m_now(std::move(now)), m_depth(kMinSteps, kMaxSteps, kQuietFrames), m_playOut(2 * kFrame) {}

void DevicePlayback::swapStream(std::unique_ptr<platform::audio::PlaybackStream> &stream) {
  std::swap(m_playback, stream);
  // Another device, another clock: the drift and the depth are learned anew.
  m_drift = std::make_unique<DriftCompensator>(kRate, kFrame, DriftCompensator::Device::Plays, kPlaybackSlack);
  m_written = 0;
  m_level.reset();
  m_framesSinceStart = 0;
  // A sound server whose playback runs dry below a floor of its own never plays shallower.
  const unsigned leastSteps = m_playback ? (m_playback->leastBufferMs() + kStepMs - 1) / kStepMs : kMinSteps;
  m_depth = AdaptiveDepth(std::max(kMinSteps, leastSteps), kMaxSteps, kQuietFrames);
  m_frameTally.reset();
  m_underrunsSeen = m_playback ? m_playback->underruns() : 0;
  m_movesSeen = m_playback ? m_playback->moves() : 0;
  m_holdingCatchUp = false;
  m_catchUp.clear();
  m_lastLongStall.reset();
  m_wrote = false;
  m_quietSamples = 0;
  m_settledAt = {};
  m_playingRestarted = true;
  if (m_playback) applyDepth();
}

void DevicePlayback::restartCount(bool keepLevel) {
  m_drift->restart();
  m_frameTally.reset();
  m_written = m_playback->queued();  // played counts from here
  if (!keepLevel) m_level.reset();
  m_framesSinceStart = 0;
}

void DevicePlayback::followMove() {
  // Held at a level learnt before, a queue that reads 40 ms more was drained 40 ms below where
  // it played, and ran dry. (A sink that takes its latency's worth from the stream's queue at
  // once may run it dry once; where playing settles after that holds.)
  forgetSettledLevels();
  restartCount();
  m_drift->levelMoved();
  m_drift->forgetPace();
}

void DevicePlayback::followCountStep(DriftCompensator::CountStep step) {
  // Held where it was, a queue that reads lower would have the stream's own queue grow by the
  // change, delay to no end; what a rewind handed back is given back.
  forgetSettledLevels();
  if (step == DriftCompensator::CountStep::Up) {
    restartCount();
    m_drift->levelMoved();
  }
}

size_t DevicePlayback::playOut(const int16_t *frame) {
  size_t used = kFrame, made = m_playOut.size();
  m_drift->process(frame, used, m_playOut.data(), made);
  m_playback->write(m_playOut.data(), made);
  m_written += made;
  return made;
}

double DevicePlayback::startLevel() const { return double(kRate) * m_playback->bufferMs() * 2 / 3 / 1000; }

void DevicePlayback::applyDepth() { m_playback->setBufferMs(m_depth.depth() * kStepMs); }

void DevicePlayback::writeFrame(const int16_t *frame) {
  if (!m_playback) return;
  const auto now = m_now();
  const uint64_t underruns = m_playback->underruns();
  // A writer that stood still longer than a step deeper would have held out (what playing starts
  // with at it, and the frame due meanwhile): the machine stalled.
  const auto stepHolds =
      std::chrono::milliseconds((m_depth.depth() + 1) * kStepMs * 2 / 3 + ConferenceBridge::kFrameMs);
  if (m_wrote && now - m_lastWrite > stepHolds) m_lastLongStall = now;
  if (underruns != m_underrunsSeen) {
    // Ran dry: a step deeper, and playing starts again at it. Not after a stall that a step would
    // not have covered either: the step would be delay to no end. (The server tells of the
    // underrun a moment after the writer is back.)
    m_underrunsSeen = underruns;
    const bool deeper = !m_lastLongStall || now - *m_lastLongStall > kStallToldWithin;
    if (deeper) {
      m_depth.deepen();
      applyDepth();
    }
    // At the same depth the level held before still holds: what the stall left above it (frames
    // the bridge wrote before the server told of the underrun) is a backlog, given back.
    restartCount(!deeper);
    m_playingRestarted = true;
    m_catchUp.clear();
    m_holdingCatchUp = true;
  } else if (now - m_lastWrite > FrameTally::kStaleAfter) {
    // Not written for longer than the bridge catches up on (it rested, or a long stall): the
    // frames that went by are not the device's to count.
    restartCount(true);
  }
  if (const uint64_t moves = m_playback->moves(); moves != m_movesSeen) {
    m_movesSeen = moves;
    followMove();
  }
  const bool backToBack = now - m_lastWrite < std::chrono::milliseconds(ConferenceBridge::kFrameMs) * 3 / 4;
  m_lastWrite = now;
  m_wrote = true;
  for (unsigned missed = m_frameTally.advance(now); missed > 0; --missed) m_drift->skip();
  const size_t before = m_playback->queued();
  if (m_depth.tick(before >= kPlaybackSpare)) {
    // A step given back: the level held drops by two thirds of it, drained through the
    // resampler. The server's buffer stays until all it holds is silence, or playing next starts
    // again: made smaller while it plays sound, PulseAudio moves its sink to the new latency with
    // a cut in what it plays.
    if (m_level) *m_level = std::max(0.0, *m_level - double(kPlaybackGiveBack));
  }
  size_t made = 0;
  if (m_holdingCatchUp) {
    // The device ran dry: what the bridge writes back to back now is it catching up after the
    // stall. Played, all of it would add the stall's length to the delay for good (or for the
    // seconds it takes to give it back): once the burst ends, only its newest frames, what
    // playing starts with, go out, and the cut falls in the gap the device just played.
    if (m_catchUp.empty() || (backToBack && m_catchUp.size() < kMaxCatchUpFrames * kFrame)) {
      m_catchUp.insert(m_catchUp.end(), frame, frame + kFrame);
      return;
    }
    // With this frame, at least what playing starts with (and no frame more). Resampled, whole
    // frames come a sample or two short or over: a few samples more of the gap first, or playing
    // would wait for one more frame, kept as delay.
    const size_t frames = size_t(std::ceil(startLevel() / kFrame));
    const size_t keep = std::min(m_catchUp.size(), (frames > 0 ? frames - 1 : 0) * kFrame);
    if (m_drift->resampling()) {
      static constexpr std::array<int16_t, kRestartPad> kGap{};
      m_playback->write(kGap.data(), kGap.size());
      m_written += kGap.size();
    }
    for (size_t at = m_catchUp.size() - keep; at < m_catchUp.size(); at += kFrame) made += playOut(&m_catchUp[at]);
    m_catchUp.clear();
    m_holdingCatchUp = false;
  }
  // In a pause of the far end, a whole frame above the level held (what a stall or a step given
  // back left) goes a silent frame at a time: silence left out is not heard, where resampling
  // takes seconds. Not while the count of what was played stands below its line: the queue
  // reads more than was written and played, and until that is told a step (a rewind, or the
  // device's latency grown) the level held may no longer hold.
  const bool quiet = isQuiet(frame);
  if (!(quiet && m_level && m_framesSinceStart >= kPlaybackSettleFrames && double(before + made) >= *m_level &&
        !m_drift->countBelowLine()))
    made += playOut(frame);
  // The level is held where it settled after playing (re)started: what a sound server shows of
  // its queue leaves out what its device already took (PulseAudio's sink takes up to half the
  // buffer ahead), so no level can be told in advance, and one that cannot be reached would
  // keep the rate at its bound, a pitch off for as long as the call lasts.
  const double level = double(before + made);
  const DriftCompensator::CountStep step = m_drift->observe(
      double(m_written) - double(before), level, m_framesSinceStart >= kPlaybackSettleFrames ? m_level : std::nullopt);
  if (step != DriftCompensator::CountStep::None) followCountStep(step);
  // Once playing, the device takes its own part of the queue, a step in what shows as played:
  // the level held and the device's pace are taken from the end of the first second on. (What
  // shows counts the part the sink took ahead, which the server sizes from the buffer: a level
  // held below it drains the cushion against a stall of the machine.)
  if (++m_framesSinceStart == kPlaybackSettleFrames) {
    // Where playing first settled at this depth (what the sink takes ahead comes with the depth),
    // else where it stands now. Only where playing settled after it (re)started is held again at
    // this depth later: where it went on from after a move or a step of the queue's reading
    // holds for now, as what the sink took meanwhile is not known.
    std::optional<double> &first = m_settledAt[m_depth.depth()];
    const double steady = m_drift->steadyLevel();
    if (!first && m_playingRestarted) first = steady;
    if (!m_level) m_level = first.value_or(steady);
    m_playingRestarted = false;
    m_drift->restart();
  }
  // The server's buffer follows a step given back once all it holds is silence, where the cut
  // PulseAudio makes is not heard; what was queued at the deeper step is left out in the pause.
  m_quietSamples = quiet ? m_quietSamples + kFrame : 0;
  if (m_playback->bufferMs() > m_depth.depth() * kStepMs && double(m_quietSamples) >= level) {
    applyDepth();
    const std::optional<double> settled = m_settledAt[m_depth.depth()];
    restartCount(settled.has_value());
    if (settled) {
      m_level = settled;
    } else {
      // Not known at this depth since the queue read otherwise: learnt where the pause left the
      // queue, from its reading then. (Held at the level lowered by the step until then, a
      // playback moved to a PulseAudio sink that takes more ahead ran dry at the deeper depth.)
      m_drift->levelMoved();
    }
  }
}

DevicePlayback::Figures DevicePlayback::figures() const {
  Figures f;
  if (m_drift) f.drift = m_drift->figures();
  if (m_playback) f.bufferMs = m_depth.depth() * kStepMs;
  return f;
}

}  // namespace sipstack::media
