// The sound device's recording as the bridge reads it: whole frames at a steady level.
#pragma once

#include "platform/audio/device_stream.h"
#include "sipstack/media/drift_compensator.h"
#include "sipstack/media/frame_tally.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sipstack::media {

// Takes a frame from the recording queue each cycle, its level held through a drift
// compensator against the device's clock: the cushion for the server's pieces, the backlog a
// stall leaves (cut in its gap, left out in the pauses of the one speaking, or given back by
// resampling), and pieces larger than asked for. Not thread-safe; the owner (SoundDevicePort)
// locks.
class DeviceRecording {
 public:
  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the time a recording left unread is told by (tests simulate it).
  explicit DeviceRecording(TimeSource now);

  // Puts `stream` in force (null: no recording) and hands back the previous one; the drift and
  // the level are learned anew.
  void swapStream(std::unique_ptr<platform::audio::CaptureStream> &stream);
  bool open() const { return m_capture != nullptr; }

  // As BridgePort::readFrame: the next frame, false for none this cycle (no recording, or it
  // stalled: reading starts over at the level held).
  bool readFrame(int16_t *frame);
  // As BridgePort::waitFrameReady and readsOnArrival.
  bool waitFrameReady(std::chrono::steady_clock::time_point until);
  bool readsOnArrival() const { return m_capture && m_readOnArrival; }

  struct Figures {
    DriftCompensator::Figures drift;  // what is recorded passes through the compensator so
    size_t queued = 0;                // samples recorded and not sent yet
  };
  Figures figures() const;

 private:
  // The recording's level wanted at a cycle: a frame's input, the swing the server's pieces
  // make, and what more it settled at.
  double targetLevel() const;
  // The least swing and the margin the level holds.
  double leastSwing() const;
  double margin() const;
  // Waits for the rest of the next frame, up to the longest wait; false (reading starts over)
  // when it did not come.
  bool frameCame(std::chrono::steady_clock::time_point now);
  // The pieces are larger than told: the recording is read with a cushion for them (room for
  // `swing`, a piece at least) from now on.
  void keepCushion(double swing);
  // Samples the next frame needs beyond those taken already.
  size_t samplesNeeded() const;
  // Reads `need` more samples and makes a frame of what was taken, through the drift
  // compensator.
  void takeFrame(size_t need, int16_t *frame);
  // `frame`, just made, is silent and a backlog is being given back: it is left out (the next
  // frame goes in its place), or what follows it, down to the level held.
  void leaveOutSilence(double target, int16_t *frame);
  // The backlog is given back (or its time for a pause is up).
  void endBacklogDrain();

  const TimeSource m_now;
  std::unique_ptr<platform::audio::CaptureStream> m_capture;
  bool m_started = false;        // enough was recorded once to read whole frames
  bool m_readOnArrival = false;  // the recording comes in small pieces: read once a frame is there
  // Read on arrival: the least that stayed after a read in the last and in this block of reads
  // (and in the last and this second, which tell a backlog). The most in this block tells the
  // pieces' size.
  struct {
    double before = 1e9, now = 1e9, mostNow = -1e9, recentBefore = 1e9, recentNow = 1e9;
    unsigned reads = 0, blocks = 0, spreadBlocks = 0, recentReads = 0;
    void startOver() {
      before = now = recentBefore = recentNow = 1e9;
      mostNow = -1e9;
      recentReads = 0;
    }
  } m_leftover;
  std::chrono::steady_clock::time_point m_lastRead;
  std::vector<int16_t> m_captured;  // taken from the recording, not yet resampled
  std::unique_ptr<DriftCompensator> m_drift;
  uint64_t m_taken = 0;   // samples taken from the recording (read or dropped)
  double m_swing = 0;     // how far the server's pieces leave the level below its course
  double m_extra = 0;     // what the level holds beyond a frame and the swing
  // When the recording last fell short of a frame; what was there then, when that was the second
  // time within a second (the next cycle measures the server's piece from it).
  std::optional<std::chrono::steady_clock::time_point> m_lastShortfall;
  std::optional<size_t> m_shortfallLevel;
  unsigned m_excessReads = 0;   // reads in a row with a backlog
  unsigned m_backlogReads = 0;  // reads in a row two frames over the level held
  bool m_drainingBacklog = false;  // a backlog is left out in the pauses
  unsigned m_drainReads = 0;       // reads since it started
  unsigned m_readsAfterGap = 0;    // reads left in which the stall's audio is cut
  unsigned m_readsSinceStart = 0;
  FrameTally m_frameTally;
};

}  // namespace sipstack::media
