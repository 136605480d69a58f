// Sound device port: whole frames from the recording queue and into the playback queue, each
// held at a steady level by a drift compensator; an adaptive playback depth.
#include "sipstack/media/sound_device_port.h"

#include "sipstack/media/conference_bridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
// The recording arrives in pieces (10 ms asked for; a sound server may deliver larger ones).
// The bridge's clock reads a frame every 20 ms of the system's time, so what waits at a cycle
// goes up and down by a piece: the level held keeps the lowest just above a frame, and reading
// starts with that much queued.
constexpr size_t kPiece = kRate / 100;
constexpr size_t kCaptureMargin = kRate * 5 / 1000;
// A recording handed over in pieces of half a frame or less is read as soon as a whole frame is
// there instead: the frames of the device's listeners wait for the piece that completes it (the
// cycle's playback does not), and the frame sent ends with what was just recorded, where a
// cushion held for the pieces' swing kept 15-25 ms of it back. The level is told once the frame
// came, and held a little above a frame.
constexpr size_t kArrivalMargin = kRate * 2 / 1000;
// Told once the frame came, what stays after a read saws by a piece as the device's clock
// drifts (the frame's input and the pieces' sum part until the phase wraps, and a piece more
// comes in a cycle): the saw is no delay to give back, its foot is. What stays is taken at its
// least over the last five to ten seconds.
constexpr unsigned kLeftoverReads = 250;
// A backlog lifting that foot is told from the least over the last one to two seconds.
constexpr unsigned kRecentReads = 50;
// What stays after a read spreading over more than a piece and a half: the server moves larger
// pieces than it was asked for.
constexpr double kLargerPiecesSpread = 1.5 * kPiece;
// The largest piece the swing makes room for: PipeWire's graph may run 2048 frames at 48 kHz.
constexpr double kMaxCaptureSwing = 3.0 * kFrame;
// When the recording falls behind, the cycle waits this long for the rest of a frame rather
// than send a frame with a hole in it.
constexpr int kMaxWaitMs = 10;
// A backlog this far over the level held for a second (a stall longer than the bridge catches
// up on) is old audio: it is dropped down to the level.
constexpr size_t kExcess = 2 * kFrame;
constexpr unsigned kExcessReads = 50;
// A backlog being left out in the pauses waits this long for one before it is cut.
constexpr unsigned kPauseWaitReads = 125;
// After the bridge gave up cycles a stall made it owe, the recording holds the stall's audio,
// and a server that stood still too hands over the rest of it within a few cycles: for that
// long, a level above the target by more than two frames (more than the swing of a server's
// pieces) is cut down to it, in the gap the far end hears anyway.
constexpr unsigned kReadsAfterGap = 5;
constexpr unsigned kSwingAfterReads = 50;

// Longer than the bridge's clock runs late before it gives up catching up.
constexpr auto kStaleAfter = std::chrono::milliseconds(8 * ConferenceBridge::kFrameMs);
// An underrun told this soon after a long stall of the writer is the stall's.
constexpr auto kStallToldWithin = std::chrono::milliseconds(500);
// A playback step is spare when the queue before a write stays this far above empty (giving the
// step back lowers the level by two thirds of it, as playing starts with two thirds queued).
constexpr size_t kPlaybackGiveBack = kRate * SoundDevicePort::kPlaybackStepMs * 2 / 3 / 1000;
constexpr size_t kPlaybackSpare = kPlaybackGiveBack + kRate * 5 / 1000;
// How far a level passed through untouched may stray before resampling steers it back. Below
// its target a recording keeps most of its margin (starting to resample takes the filter's
// look-ahead, 2 ms, out of the queue at once); above it, a recording may hold as much again as
// its cushion over a frame (a server starting to record hands over a burst). A playback may
// stray by a quarter of a frame below, and by half a frame above (less than a step given back).
constexpr DriftCompensator::Slack kCaptureSlack{double(kCaptureMargin) / 2, double(kPiece + kCaptureMargin),
                                                double(kExcess)};
// Read on arrival, the level (told once a frame came) is steady: what a burst at the start left
// above the margin would be delay for the whole call, so it is steered back.
constexpr DriftCompensator::Slack kArrivalSlack{double(kArrivalMargin) / 2, double(kArrivalMargin), 0};
// A stall's backlog in the playback is cut where it came, in the gap the stall made, or left out
// in the next pause of the far end (writeFrame).
constexpr DriftCompensator::Slack kPlaybackSlack{double(kFrame) / 4, double(kFrame) / 2, 0};
// Below -42 dBFS: a cut in it is not heard.
constexpr int kQuietPeak = 256;
bool isQuiet(const int16_t *samples, size_t n = kFrame) {
  return std::all_of(samples, samples + n, [](int16_t v) { return std::abs(int(v)) <= kQuietPeak; });
}
// A recording's level two frames over the level held at this many reads in a row is a backlog,
// not the swing of the server's pieces (which dips at least every third read).
constexpr unsigned kBacklogReads = 5;
// Playing settles within a second of starting (the sound server's first requests come in bursts).
constexpr unsigned kPlaybackSettleFrames = 50;
// Frames written back to back right after the device ran dry are the bridge catching up after
// the stall: at most this many are held until the burst ends.
constexpr size_t kMaxCatchUpFrames = 10;
// A resampler within 0.5 % of 1 makes at most 1.6 samples more or fewer than a frame from one.
constexpr size_t kRestartPad = 4;
}  // namespace

unsigned SoundDevicePort::FrameTally::advance(std::chrono::steady_clock::time_point now) {
  constexpr auto kFrameTime = std::chrono::milliseconds(ConferenceBridge::kFrameMs);
  if (!m_started) {
    m_started = true;
    m_start = m_last = now;
    m_counted = 0;
  }
  // The frame due now, counted from the first call's (which came up to a few ms late, as any).
  const int64_t behind = int64_t((now - m_start) / kFrameTime) - m_counted++;
  const auto gap = now - m_last;
  m_last = now;
  if (behind < 1 || gap < kFrameTime * 3 / 4 || gap > kFrameTime * 5 / 4) return 0;
  m_counted += behind;
  return unsigned(std::min<int64_t>(behind, 1000));
}

SoundDevicePort::SoundDevicePort(TimeSource now)
    : m_now(std::move(now)), m_playbackDepth(kMinPlaybackSteps, kMaxPlaybackSteps, kPlaybackQuietFrames),
      m_playOut(2 * kFrame) {}

void SoundDevicePort::swapStreams(std::unique_ptr<platform::audio::CaptureStream> &capture,
                                  std::unique_ptr<platform::audio::PlaybackStream> &playback) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  std::swap(m_capture, capture);
  std::swap(m_playback, playback);
  // Other devices, other clocks: the drift and the depth are learned anew.
  m_captureStarted = false;
  m_captured.clear();
  m_readOnArrival = m_capture && m_capture->pieceMs() > 0 && 2 * m_capture->pieceMs() <= ConferenceBridge::kFrameMs;
  m_captureDrift = std::make_unique<DriftCompensator>(kRate, kFrame, DriftCompensator::Device::Records,
                                                      m_readOnArrival ? kArrivalSlack : kCaptureSlack);
  m_captureDrift->setLevelAsTold(m_readOnArrival);
  m_playbackDrift = std::make_unique<DriftCompensator>(kRate, kFrame, DriftCompensator::Device::Plays, kPlaybackSlack);
  m_captureSwing = leastCaptureSwing();
  m_shortfallLevel.reset();
  m_lastShortfall.reset();
  m_captureExtra = captureMargin();
  m_leftover = {};
  m_readsSinceStart = 0;
  m_readsAfterGap = 0;
  m_taken = 0;
  m_written = 0;
  m_playbackLevel.reset();
  m_playbackFrames = 0;
  // A sound server whose playback runs dry below a floor of its own never plays shallower.
  const unsigned leastSteps =
      m_playback ? (m_playback->leastBufferMs() + kPlaybackStepMs - 1) / kPlaybackStepMs : kMinPlaybackSteps;
  m_playbackDepth = AdaptiveDepth(std::max(kMinPlaybackSteps, leastSteps), kMaxPlaybackSteps, kPlaybackQuietFrames);
  m_captureFrameTally.reset();
  m_playbackFrameTally.reset();
  m_underrunsSeen = m_playback ? m_playback->underruns() : 0;
  m_holdingCatchUp = false;
  m_catchUp.clear();
  m_lastLongStall.reset();
  m_wrote = false;
  m_quietSamples = 0;
  m_settledAt = {};
  if (m_playback) applyPlaybackDepth();
}

bool SoundDevicePort::open() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_capture || m_playback;
}

double SoundDevicePort::leastCaptureSwing() const { return m_readOnArrival ? 0 : double(kPiece); }

double SoundDevicePort::captureMargin() const { return double(m_readOnArrival ? kArrivalMargin : kCaptureMargin); }

void SoundDevicePort::keepCaptureCushion(double swing) {
  m_readOnArrival = false;
  m_captureSwing = std::clamp(swing, double(kPiece), kMaxCaptureSwing);
  m_captureExtra = double(kCaptureMargin);
  m_captureDrift->setSlack(kCaptureSlack);
  m_captureDrift->setLevelAsTold(false);
}

bool SoundDevicePort::captureFrameCame(std::chrono::steady_clock::time_point now) {
  const size_t need = captureNeed();
  if (m_capture->available() >= need) return true;
  if (m_capture->waitAvailable(need, kMaxWaitMs)) return true;
  // The recording stalled: send nothing this cycle and start over with the cushion, keeping
  // what was recorded (no half frame padded with silence).
  m_captureStarted = false;
  // Once is a stall; twice within a second, the pieces are larger than the cushion holds. Read
  // on arrival, so are they when what stayed after a read since the last block spread over
  // more than a piece and a half before the frame failed to come: reading starts over with
  // room for them at once, rather than later (and slowly) as they keep spreading.
  const double spread = m_leftover.mostNow - m_leftover.now;
  if (m_lastShortfall && now - *m_lastShortfall < std::chrono::seconds(1)) {
    m_shortfallLevel = m_capture->available();
    if (m_readOnArrival) keepCaptureCushion(double(kPiece));
  } else if (m_readOnArrival && !m_drainingBacklog && m_leftover.blocks > 0 && spread > kLargerPiecesSpread) {
    keepCaptureCushion(spread);
  }
  m_lastShortfall = now;
  // Reading starts over above the old foot; the blocks' count goes on (pieces larger than a
  // frame fall short now and then, and must still be told by their spread).
  m_leftover.startOver();
  return false;
}

double SoundDevicePort::captureTarget() const {
  return double(m_captureDrift->inputFor(kFrame)) + m_captureSwing + m_captureExtra;
}

size_t SoundDevicePort::captureNeed() const {
  if (!m_captureStarted) return size_t(captureTarget());
  const size_t need = m_captureDrift->inputFor(kFrame);
  return need > m_captured.size() ? need - m_captured.size() : 0;
}

void SoundDevicePort::takeCaptureFrame(size_t need, int16_t *frame) {
  const size_t had = m_captured.size();
  m_captured.resize(had + need);
  m_captured.resize(had + m_capture->read(m_captured.data() + had, need));
  m_taken += m_captured.size() - had;
  size_t used = m_captured.size(), made = kFrame;
  m_captureDrift->process(m_captured.data(), used, frame, made);
  m_captured.erase(m_captured.begin(), m_captured.begin() + long(used));
  std::fill(frame + made, frame + kFrame, int16_t(0));  // not reached: the input was enough
}

void SoundDevicePort::leaveOutSilence(double target, int16_t *frame) {
  // Over what stays after a read at the level held. Read on arrival, that is the foot of the
  // pieces' saw: a piece more stays, or the next frames could come short.
  const double floor = target - double(kFrame) + (m_readOnArrival ? double(kPiece) : 0.0);
  const double over = double(m_capture->available() + m_captured.size()) - floor;
  if (over >= double(kFrame)) {
    // The frame just made is silent: the next one goes in its place.
    takeCaptureFrame(captureNeed(), frame);
    return;
  }
  // Less than a frame over: what follows the silent frame goes too, down to the level, if it is
  // silent as well.
  if (over >= 1) {
    const size_t n = size_t(over), had = m_captured.size();
    if (had < n) {
      m_captured.resize(n);
      m_captured.resize(had + m_capture->read(m_captured.data() + had, n - had));
      m_taken += m_captured.size() - had;
    }
    const size_t take = std::min(n, m_captured.size());
    if (!isQuiet(m_captured.data(), take)) return;
    m_captured.erase(m_captured.begin(), m_captured.begin() + long(take));
  }
  endBacklogDrain();
}

void SoundDevicePort::endBacklogDrain() {
  m_drainingBacklog = false;
  // What stays after a read is told afresh from here: the backlog's spread was no pieces'.
  m_leftover.startOver();
  m_leftover.spreadBlocks = 0;
}

bool SoundDevicePort::readFrame(int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!m_capture) return false;
  // Not read for longer than the bridge ever catches up on (nobody listened, or a long stall):
  // what waits is old, so reading starts afresh from the newest recording.
  const auto now = m_now();
  if (now - m_lastRead > kStaleAfter) {
    m_captureFrameTally.reset();
    if (m_captureStarted) {
      m_captureStarted = false;
      m_captureDrift->restart();  // frames went by unread: the fit's frame count no longer holds
      m_readsSinceStart = 0;
      m_captureExtra = captureMargin();
    }
  }
  m_lastRead = now;
  const unsigned missed = m_captureFrameTally.advance(now);
  for (unsigned k = 0; k < missed; ++k) m_captureDrift->skip();
  if (missed > 0) m_readsAfterGap = kReadsAfterGap;
  if (m_shortfallLevel) {
    // The first look after the recording fell short of a frame again: what came since in one go
    // is the size of the server's pieces now (it may move larger ones in the middle of a call).
    // The cushion grows to hold one, or reading would start over at the old cushion every few
    // cycles and cut what came meanwhile each time. Not after a longer gap: that was a stall.
    const size_t available = m_capture->available();
    if (now - *m_lastShortfall <= std::chrono::milliseconds(2 * ConferenceBridge::kFrameMs) &&
        available > *m_shortfallLevel)
      m_captureSwing = std::clamp(std::max(m_captureSwing, double(available - *m_shortfallLevel)),
                                  leastCaptureSwing(), kMaxCaptureSwing);
    m_shortfallLevel.reset();
  }
  if (!m_captureStarted) {
    // Starting (again) at the level held: a frame with the swing seen, and a margin. What is
    // dropped counts as taken: the device's count goes on (after a stall the pace still holds).
    const size_t start = size_t(captureTarget());
    const size_t available = m_capture->available();
    if (available < start) {
      m_captureDrift->skip();
      return false;
    }
    m_capture->trim(start);
    m_taken += available - start + m_captured.size();
    m_captured.clear();
    m_captureStarted = true;
    m_captureReads = m_backlogReads = 0;
    m_drainingBacklog = false;
  }
  if (m_readsAfterGap > 0) {
    --m_readsAfterGap;
    const size_t keep = size_t(captureTarget()), before = m_capture->available();
    if (double(before + m_captured.size()) > double(keep + kExcess)) {
      m_capture->trim(keep - std::min(keep, m_captured.size()));
      m_taken += before - m_capture->available();
    }
  }
  if (m_readOnArrival && !captureFrameCame(now)) {
    m_captureDrift->skip();
    return false;
  }
  const size_t available = m_capture->available();
  const double queued = double(available + m_captured.size());
  double level = queued;
  if (m_readOnArrival) {
    const double input = double(m_captureDrift->inputFor(kFrame));
    m_leftover.now = std::min(m_leftover.now, level - input);
    m_leftover.mostNow = std::max(m_leftover.mostNow, level - input);
    if (++m_leftover.reads == kLeftoverReads) {
      // (The spread is told by whole blocks, in two in a row: the first second's burst falls in
      // the first, and the burst after a late recording in one.)
      m_leftover.spreadBlocks = m_leftover.mostNow - m_leftover.now > kLargerPiecesSpread && m_leftover.blocks > 0
                                    ? m_leftover.spreadBlocks + 1
                                    : 0;
      if (m_leftover.spreadBlocks >= 2 && !m_drainingBacklog) keepCaptureCushion(m_leftover.mostNow - m_leftover.now);
      m_leftover.before = m_leftover.now;
      m_leftover.now = m_leftover.mostNow = level - input;
      m_leftover.reads = 0;
      ++m_leftover.blocks;
    }
    // A backlog handed over lifts the whole saw: what stayed at its least over the last one to
    // two seconds, more than the saw's piece above the foot held, is the foot now.
    m_leftover.recentNow = std::min(m_leftover.recentNow, level - input);
    if (++m_leftover.recentReads == kRecentReads) {
      m_leftover.recentBefore = m_leftover.recentNow;
      m_leftover.recentNow = 1e9;
      m_leftover.recentReads = 0;
    }
    const double recent = std::min(m_leftover.recentBefore, m_leftover.recentNow);
    if (m_leftover.recentBefore < 1e9 && recent > std::min(m_leftover.before, m_leftover.now) + kLargerPiecesSpread)
      m_leftover.before = m_leftover.now = recent;
    level = input + std::min(m_leftover.before, m_leftover.now);
  }
  const uint64_t recorded = m_taken + available;
  const double target = captureTarget();
  // In the first second the level is left alone: what a server starting to record hands over
  // comes unevenly, and the cushion at the start covers that.
  m_captureDrift->observe(double(recorded), level,
                          m_readsSinceStart >= kSwingAfterReads ? std::optional<double>(target) : std::nullopt);
  // The sound server's pieces leave the level at a cycle below its steady course by up to this
  // much (the most seen on these streams; the first second of reading is left out, as a server
  // starting to record may hand over what it had in one piece).
  // The same goes for the device's pace (a burst at the start would tilt the fit for seconds),
  // and the level: it is held where it settled after a first burst (half a piece over a frame
  // at the least, and the margin over the swing at most), not steered to a figure set before.
  if (++m_readsSinceStart == kSwingAfterReads) {
    // A server starting to record may move larger pieces for a moment: the room made for them
    // is not kept for the whole call (it grows again if they stay).
    m_captureSwing = leastCaptureSwing();
    m_captureDrift->restart();
    const double settled = m_captureDrift->steadyLevel() - double(m_captureDrift->inputFor(kFrame)) - m_captureSwing;
    const double least = m_readOnArrival ? 0 : double(kPiece) / 2;
    m_captureExtra = std::clamp(settled, least - m_captureSwing, captureMargin());
  }
  // (Read on arrival, the frame came before the level was told; the ratio set since may ask a
  // sample or two more.)
  if (!captureFrameCame(now)) return false;
  const size_t need = captureNeed();
  // The level's dips where a frame was there (or came within the wait) are the pieces' swing; a
  // recording that stalled is not. (Read on arrival, the level is told once the frame came: a
  // dip is the level steered back, not a swing.)
  if (m_readsSinceStart > kSwingAfterReads && !m_readOnArrival)
    m_captureSwing = std::clamp(std::max(m_captureSwing, m_captureDrift->steadyLevel() - level), leastCaptureSwing(),
                                std::max(double(2 * kFrame), m_captureSwing));
  takeCaptureFrame(need, frame);
  // What a stall left queued above the level (two frames more at every read for a while) goes
  // in the pauses of the one speaking: silence left out is not heard. The cut below is for a
  // backlog that finds no pause in time.
  m_backlogReads = m_readsSinceStart > kSwingAfterReads && queued > target + double(kExcess) ? m_backlogReads + 1 : 0;
  if (m_backlogReads >= kBacklogReads && !m_drainingBacklog) {
    m_drainingBacklog = true;
    m_drainReads = 0;
  }
  if (m_drainingBacklog && isQuiet(frame)) leaveOutSilence(target, frame);
  // A backlog that stays (a stall longer than the bridge catches up on) is dropped at once
  // rather than played out slowly.
  // (The level now too: once a backlog was dropped, the smoothed level lags for a moment.)
  m_captureReads =
      m_captureDrift->steadyLevel() > target + double(kExcess) && level > target + double(kExcess) ? m_captureReads + 1 : 0;
  bool cut = m_captureReads >= kExcessReads;
  if (m_drainingBacklog) {
    // (Less than a frame over by then: resampling gives the rest back.)
    cut = ++m_drainReads >= kPauseWaitReads && queued > target + double(kFrame);
    if (m_drainReads >= kPauseWaitReads) endBacklogDrain();
  }
  if (cut) {
    const size_t before = m_capture->available();
    // Down to what the level held leaves after a read (a frame less), or it would stay a frame
    // above it.
    const size_t after = size_t(std::max(0.0, target - double(kFrame)));
    m_capture->trim(after - std::min(after, m_captured.size()));
    m_taken += before - m_capture->available();
    m_captureReads = 0;
    m_drainingBacklog = false;
    // What stays after a read is told afresh from here; the backlog's spread was no pieces'.
    m_leftover.startOver();
    m_leftover.spreadBlocks = 0;
  }
  return true;
}

bool SoundDevicePort::waitFrameReady(std::chrono::steady_clock::time_point until) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!m_capture) return false;
  const auto now = std::chrono::steady_clock::now();
  const int ms = until > now ? int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()) : 0;
  return m_capture->waitAvailable(captureNeed(), ms);
}

bool SoundDevicePort::readsOnArrival() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return m_capture && m_readOnArrival;
}

void SoundDevicePort::restartPlaybackCount(bool keepLevel) {
  m_playbackDrift->restart();
  m_playbackFrameTally.reset();
  m_written = m_playback->queued();  // played counts from here
  if (!keepLevel) m_playbackLevel.reset();
  m_playbackFrames = 0;
}

size_t SoundDevicePort::playOut(const int16_t *frame) {
  size_t used = kFrame, made = m_playOut.size();
  m_playbackDrift->process(frame, used, m_playOut.data(), made);
  m_playback->write(m_playOut.data(), made);
  m_written += made;
  return made;
}

double SoundDevicePort::playbackStartLevel() const { return double(kRate) * m_playback->bufferMs() * 2 / 3 / 1000; }

void SoundDevicePort::applyPlaybackDepth() { m_playback->setBufferMs(m_playbackDepth.depth() * kPlaybackStepMs); }

void SoundDevicePort::writeFrame(const int16_t *frame) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!m_playback) return;
  const auto now = m_now();
  const uint64_t underruns = m_playback->underruns();
  // A writer that stood still longer than a step deeper would have held out (what playing starts
  // with at it, and the frame due meanwhile): the machine stalled.
  const auto stepHolds = std::chrono::milliseconds((m_playbackDepth.depth() + 1) * kPlaybackStepMs * 2 / 3 +
                                                   ConferenceBridge::kFrameMs);
  if (m_wrote && now - m_lastWrite > stepHolds) m_lastLongStall = now;
  if (underruns != m_underrunsSeen) {
    // Ran dry: a step deeper, and playing starts again at it. Not after a stall that a step would
    // not have covered either: the step would be delay to no end. (The server tells of the
    // underrun a moment after the writer is back.)
    m_underrunsSeen = underruns;
    const bool deeper = !m_lastLongStall || now - *m_lastLongStall > kStallToldWithin;
    if (deeper) {
      m_playbackDepth.deepen();
      applyPlaybackDepth();
    }
    // At the same depth the level held before still holds: what the stall left above it (frames
    // the bridge wrote before the server told of the underrun) is a backlog, given back.
    restartPlaybackCount(!deeper);
    m_catchUp.clear();
    m_holdingCatchUp = true;
  } else if (now - m_lastWrite > kStaleAfter) {
    // Not written for longer than the bridge catches up on (it rested, or a long stall): the
    // frames that went by are not the device's to count.
    restartPlaybackCount(true);
  }
  const bool backToBack = now - m_lastWrite < std::chrono::milliseconds(ConferenceBridge::kFrameMs) * 3 / 4;
  m_lastWrite = now;
  m_wrote = true;
  for (unsigned missed = m_playbackFrameTally.advance(now); missed > 0; --missed) m_playbackDrift->skip();
  const size_t before = m_playback->queued();
  if (m_playbackDepth.tick(before >= kPlaybackSpare)) {
    // A step given back: the level held drops by two thirds of it, drained through the
    // resampler. The server's buffer stays until all it holds is silence, or playing next starts
    // again: made smaller while it plays sound, PulseAudio moves its sink to the new latency with
    // a cut in what it plays.
    if (m_playbackLevel) *m_playbackLevel = std::max(0.0, *m_playbackLevel - double(kPlaybackGiveBack));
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
    const size_t frames = size_t(std::ceil(playbackStartLevel() / kFrame));
    const size_t keep = std::min(m_catchUp.size(), (frames > 0 ? frames - 1 : 0) * kFrame);
    if (m_playbackDrift->resampling()) {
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
  // takes seconds.
  const bool quiet = isQuiet(frame);
  if (!(quiet && m_playbackLevel && m_playbackFrames >= kPlaybackSettleFrames && double(before + made) >= *m_playbackLevel))
    made += playOut(frame);
  // The level is held where it settled after playing (re)started: what a sound server shows of
  // its queue leaves out what its device already took (PulseAudio's sink takes up to half the
  // buffer ahead), so no level can be told in advance, and one that cannot be reached would
  // keep the rate at its bound, a pitch off for as long as the call lasts.
  const double level = double(before + made);
  m_playbackDrift->observe(double(m_written) - double(before), level,
                           m_playbackFrames >= kPlaybackSettleFrames ? m_playbackLevel : std::nullopt);
  // Once playing, the device takes its own part of the queue, a step in what shows as played:
  // the level held and the device's pace are taken from the end of the first second on. (What
  // shows counts the part the sink took ahead, which the server sizes from the buffer: a level
  // held below it drains the cushion against a stall of the machine.)
  if (++m_playbackFrames == kPlaybackSettleFrames) {
    // Where playing first settled at this depth (what the sink takes ahead comes with the depth),
    // else where it stands now.
    std::optional<double> &first = m_settledAt[m_playbackDepth.depth()];
    if (!first) first = m_playbackDrift->steadyLevel();
    if (!m_playbackLevel) m_playbackLevel = first;
    m_playbackDrift->restart();
  }
  // The server's buffer follows a step given back once all it holds is silence, where the cut
  // PulseAudio makes is not heard; what was queued at the deeper step is left out in the pause.
  m_quietSamples = quiet ? m_quietSamples + kFrame : 0;
  if (m_playback->bufferMs() > m_playbackDepth.depth() * kPlaybackStepMs && double(m_quietSamples) >= level) {
    applyPlaybackDepth();
    const std::optional<double> settled = m_settledAt[m_playbackDepth.depth()];
    restartPlaybackCount(settled.has_value());
    if (settled) m_playbackLevel = settled;
  }
}

SoundDevicePort::Figures SoundDevicePort::figures() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  Figures f;
  if (m_captureDrift) {
    f.captureRatio = m_captureDrift->ratio();
    f.captureResampling = m_captureDrift->resampling();
    f.capturePace = m_captureDrift->devicePace() / double(kFrame);
  }
  if (m_playbackDrift) {
    f.playbackRatio = m_playbackDrift->ratio();
    f.playbackResampling = m_playbackDrift->resampling();
    f.playbackPace = m_playbackDrift->devicePace() / double(kFrame);
  }
  if (m_capture) f.captureQueued = m_capture->available() + m_captured.size();
  if (m_playback) f.playbackBufferMs = m_playbackDepth.depth() * kPlaybackStepMs;
  return f;
}

}  // namespace sipstack::media
