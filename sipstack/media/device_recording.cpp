// Device recording: whole frames from the recording queue, its level held by a drift
// compensator; a stall's backlog cut in its gap or left out in the pauses of the one speaking.
#include "sipstack/media/device_recording.h"

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/quiet_samples.h"

#include <algorithm>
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

// How far a level passed through untouched may stray before resampling steers it back. Below
// its target a recording keeps most of its margin (starting to resample takes the filter's
// look-ahead, 2 ms, out of the queue at once); above it, a recording may hold as much again as
// its cushion over a frame (a server starting to record hands over a burst).
constexpr DriftCompensator::Slack kCaptureSlack{double(kCaptureMargin) / 2, double(kPiece + kCaptureMargin),
                                                double(kExcess)};
// Read on arrival, the level (told once a frame came) is steady: what a burst at the start left
// above the margin would be delay for the whole call, so it is steered back.
constexpr DriftCompensator::Slack kArrivalSlack{double(kArrivalMargin) / 2, double(kArrivalMargin), 0};
// A recording's level two frames over the level held at this many reads in a row is a backlog,
// not the swing of the server's pieces (which dips at least every third read).
constexpr unsigned kBacklogReads = 5;
}  // namespace

DeviceRecording::DeviceRecording(TimeSource now) : m_now(std::move(now)) {}

void DeviceRecording::swapStream(std::unique_ptr<platform::audio::CaptureStream> &stream) {
  std::swap(m_capture, stream);
  // Another device, another clock: the drift and the level are learned anew.
  m_started = false;
  m_captured.clear();
  m_readOnArrival = m_capture && m_capture->pieceMs() > 0 && 2 * m_capture->pieceMs() <= ConferenceBridge::kFrameMs;
  m_drift = std::make_unique<DriftCompensator>(kRate, kFrame, DriftCompensator::Device::Records,
                                               m_readOnArrival ? kArrivalSlack : kCaptureSlack);
  m_drift->setLevelAsTold(m_readOnArrival);
  m_swing = leastSwing();
  m_shortfallLevel.reset();
  m_lastShortfall.reset();
  m_extra = margin();
  m_leftover = {};
  m_readsSinceStart = 0;
  m_readsAfterGap = 0;
  m_taken = 0;
  m_frameTally.reset();
}

double DeviceRecording::leastSwing() const { return m_readOnArrival ? 0 : double(kPiece); }

double DeviceRecording::margin() const { return double(m_readOnArrival ? kArrivalMargin : kCaptureMargin); }

void DeviceRecording::keepCushion(double swing) {
  m_readOnArrival = false;
  m_swing = std::clamp(swing, double(kPiece), kMaxCaptureSwing);
  m_extra = double(kCaptureMargin);
  m_drift->setSlack(kCaptureSlack);
  m_drift->setLevelAsTold(false);
}

bool DeviceRecording::frameCame(std::chrono::steady_clock::time_point now) {
  const size_t need = samplesNeeded();
  if (m_capture->available() >= need) return true;
  if (m_capture->waitAvailable(need, kMaxWaitMs)) return true;
  // The recording stalled: send nothing this cycle and start over with the cushion, keeping
  // what was recorded (no half frame padded with silence).
  m_started = false;
  // Once is a stall; twice within a second, the pieces are larger than the cushion holds. Read
  // on arrival, so are they when what stayed after a read since the last block spread over
  // more than a piece and a half before the frame failed to come: reading starts over with
  // room for them at once, rather than later (and slowly) as they keep spreading.
  const double spread = m_leftover.mostNow - m_leftover.now;
  if (m_lastShortfall && now - *m_lastShortfall < std::chrono::seconds(1)) {
    m_shortfallLevel = m_capture->available();
    if (m_readOnArrival) keepCushion(double(kPiece));
  } else if (m_readOnArrival && !m_drainingBacklog && m_leftover.blocks > 0 && spread > kLargerPiecesSpread) {
    keepCushion(spread);
  }
  m_lastShortfall = now;
  // Reading starts over above the old foot; the blocks' count goes on (pieces larger than a
  // frame fall short now and then, and must still be told by their spread).
  m_leftover.startOver();
  return false;
}

double DeviceRecording::targetLevel() const {
  return double(m_drift->inputFor(kFrame)) + m_swing + m_extra;
}

size_t DeviceRecording::samplesNeeded() const {
  if (!m_started) return size_t(targetLevel());
  const size_t need = m_drift->inputFor(kFrame);
  return need > m_captured.size() ? need - m_captured.size() : 0;
}

void DeviceRecording::takeFrame(size_t need, int16_t *frame) {
  const size_t had = m_captured.size();
  m_captured.resize(had + need);
  m_captured.resize(had + m_capture->read(m_captured.data() + had, need));
  m_taken += m_captured.size() - had;
  size_t used = m_captured.size(), made = kFrame;
  m_drift->process(m_captured.data(), used, frame, made);
  m_captured.erase(m_captured.begin(), m_captured.begin() + long(used));
  std::fill(frame + made, frame + kFrame, int16_t(0));  // not reached: the input was enough
}

void DeviceRecording::leaveOutSilence(double target, int16_t *frame) {
  // Over what stays after a read at the level held. Read on arrival, that is the foot of the
  // pieces' saw: a piece more stays, or the next frames could come short.
  const double floor = target - double(kFrame) + (m_readOnArrival ? double(kPiece) : 0.0);
  const double over = double(m_capture->available() + m_captured.size()) - floor;
  if (over >= double(kFrame)) {
    // The frame just made is silent: the next one goes in its place.
    takeFrame(samplesNeeded(), frame);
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

void DeviceRecording::endBacklogDrain() {
  m_drainingBacklog = false;
  // What stays after a read is told afresh from here: the backlog's spread was no pieces'.
  m_leftover.startOver();
  m_leftover.spreadBlocks = 0;
}

bool DeviceRecording::readFrame(int16_t *frame) {
  if (!m_capture) return false;
  // Not read for longer than the bridge ever catches up on (nobody listened, or a long stall):
  // what waits is old, so reading starts afresh from the newest recording.
  const auto now = m_now();
  if (now - m_lastRead > FrameTally::kStaleAfter) {
    m_frameTally.reset();
    if (m_started) {
      m_started = false;
      m_drift->restart();  // frames went by unread: the fit's frame count no longer holds
      m_readsSinceStart = 0;
      m_extra = margin();
    }
  }
  m_lastRead = now;
  const unsigned missed = m_frameTally.advance(now);
  for (unsigned k = 0; k < missed; ++k) m_drift->skip();
  if (missed > 0) m_readsAfterGap = kReadsAfterGap;
  if (m_shortfallLevel) {
    // The first look after the recording fell short of a frame again: what came since in one go
    // is the size of the server's pieces now (it may move larger ones in the middle of a call).
    // The cushion grows to hold one, or reading would start over at the old cushion every few
    // cycles and cut what came meanwhile each time. Not after a longer gap: that was a stall.
    const size_t available = m_capture->available();
    if (now - *m_lastShortfall <= std::chrono::milliseconds(2 * ConferenceBridge::kFrameMs) &&
        available > *m_shortfallLevel)
      m_swing = std::clamp(std::max(m_swing, double(available - *m_shortfallLevel)), leastSwing(), kMaxCaptureSwing);
    m_shortfallLevel.reset();
  }
  if (!m_started) {
    // Starting (again) at the level held: a frame with the swing seen, and a margin. What is
    // dropped counts as taken: the device's count goes on (after a stall the pace still holds).
    // (What was taken and not used yet was counted when it was read.)
    const size_t start = size_t(targetLevel());
    if (m_capture->available() < start) {
      m_drift->skip();
      return false;
    }
    m_taken += m_capture->trim(start);
    m_captured.clear();
    m_started = true;
    m_excessReads = m_backlogReads = 0;
    m_drainingBacklog = false;
  }
  if (m_readsAfterGap > 0) {
    --m_readsAfterGap;
    const size_t keep = size_t(targetLevel());
    if (double(m_capture->available() + m_captured.size()) > double(keep + kExcess))
      m_taken += m_capture->trim(keep - std::min(keep, m_captured.size()));
  }
  if (m_readOnArrival && !frameCame(now)) {
    m_drift->skip();
    return false;
  }
  const size_t available = m_capture->available();
  const double queued = double(available + m_captured.size());
  double level = queued;
  if (m_readOnArrival) {
    const double input = double(m_drift->inputFor(kFrame));
    m_leftover.now = std::min(m_leftover.now, level - input);
    m_leftover.mostNow = std::max(m_leftover.mostNow, level - input);
    if (++m_leftover.reads == kLeftoverReads) {
      // (The spread is told by whole blocks, in two in a row: the first second's burst falls in
      // the first, and the burst after a late recording in one.)
      m_leftover.spreadBlocks = m_leftover.mostNow - m_leftover.now > kLargerPiecesSpread && m_leftover.blocks > 0
                                    ? m_leftover.spreadBlocks + 1
                                    : 0;
      if (m_leftover.spreadBlocks >= 2 && !m_drainingBacklog) keepCushion(m_leftover.mostNow - m_leftover.now);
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
  const double target = targetLevel();
  // In the first second the level is left alone: what a server starting to record hands over
  // comes unevenly, and the cushion at the start covers that.
  m_drift->observe(double(recorded), level,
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
    m_swing = leastSwing();
    m_drift->restart();
    const double settled = m_drift->steadyLevel() - double(m_drift->inputFor(kFrame)) - m_swing;
    const double least = m_readOnArrival ? 0 : double(kPiece) / 2;
    m_extra = std::clamp(settled, least - m_swing, margin());
  }
  // (Read on arrival, the frame came before the level was told; the ratio set since may ask a
  // sample or two more.)
  if (!frameCame(now)) return false;
  const size_t need = samplesNeeded();
  // The level's dips where a frame was there (or came within the wait) are the pieces' swing; a
  // recording that stalled is not. (Read on arrival, the level is told once the frame came: a
  // dip is the level steered back, not a swing.)
  if (m_readsSinceStart > kSwingAfterReads && !m_readOnArrival)
    m_swing = std::clamp(std::max(m_swing, m_drift->steadyLevel() - level), leastSwing(),
                                std::max(double(2 * kFrame), m_swing));
  takeFrame(need, frame);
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
  m_excessReads =
      m_drift->steadyLevel() > target + double(kExcess) && level > target + double(kExcess) ? m_excessReads + 1 : 0;
  bool cut = m_excessReads >= kExcessReads;
  if (m_drainingBacklog) {
    // (Less than a frame over by then: resampling gives the rest back.)
    cut = ++m_drainReads >= kPauseWaitReads && queued > target + double(kFrame);
    if (m_drainReads >= kPauseWaitReads) endBacklogDrain();
  }
  if (cut) {
    // Down to what the level held leaves after a read (a frame less), or it would stay a frame
    // above it.
    const size_t after = size_t(std::max(0.0, target - double(kFrame)));
    m_taken += m_capture->trim(after - std::min(after, m_captured.size()));
    m_excessReads = 0;
    m_drainingBacklog = false;
    // What stays after a read is told afresh from here; the backlog's spread was no pieces'.
    m_leftover.startOver();
    m_leftover.spreadBlocks = 0;
  }
  return true;
}

bool DeviceRecording::waitFrameReady(std::chrono::steady_clock::time_point until) {
  if (!m_capture) return false;
  const auto now = std::chrono::steady_clock::now();
  const int ms = until > now ? int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()) : 0;
  return m_capture->waitAvailable(samplesNeeded(), ms);
}

DeviceRecording::Figures DeviceRecording::figures() const {
  Figures f;
  if (m_drift) f.drift = m_drift->figures();
  if (m_capture) f.queued = m_capture->available() + m_captured.size();
  return f;
}

}  // namespace sipstack::media
