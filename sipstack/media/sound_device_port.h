// Bridge slot 0: the selected capture and playback streams, or the null sound device.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "platform/audio/device_stream.h"
#include "sipstack/media/adaptive_depth.h"
#include "sipstack/media/bridge_port.h"
#include "sipstack/media/drift_compensator.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sipstack::media {

// The device runs on its own clock, the bridge on the system's: what passes each way is
// resampled a little (DriftCompensator) so that the recording and the playback queues keep
// their level however far the clocks are apart, without a dropped or repeated piece.
class SoundDevicePort : public BridgePort {
 public:
  // The playback buffer in steps of a frame: it starts at kMinPlaybackSteps and deepens on an
  // underrun (not one a step would not have spared) up to kMaxPlaybackSteps; a step is given
  // back after a quiet spell of kPlaybackQuietFrames (longer after a give-back that an underrun
  // followed).
  static constexpr unsigned kPlaybackStepMs = 20;
  static constexpr unsigned kMinPlaybackSteps = 3, kMaxPlaybackSteps = 5;
  static constexpr uint64_t kPlaybackQuietFrames = 30 * 50;

  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the time the port goes by to tell a recording left unread (tests simulate it).
  explicit SoundDevicePort(TimeSource now = &std::chrono::steady_clock::now);

  // Puts new streams in force (either may be null: no capture / no playback; both null is the
  // null sound device) and returns the previous ones, so that the caller closes them outside
  // the bridge's cycle. Any thread.
  void swapStreams(std::unique_ptr<platform::audio::CaptureStream> &capture,
                   std::unique_ptr<platform::audio::PlaybackStream> &playback);
  bool open() const;

  bool readFrame(int16_t *frame) override;
  void writeFrame(const int16_t *frame) override;
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override;
  bool readsOnArrival() const override;

  // What the port holds to, for tests and measurements. Any thread.
  struct Figures {
    double captureRatio = 1, playbackRatio = 1;  // input samples per output sample
    size_t captureQueued = 0;                    // samples recorded and not sent yet
    bool captureResampling = false, playbackResampling = false;  // else passed through untouched
    double capturePace = 1, playbackPace = 1;  // the device's pace measured against the bridge's
    unsigned playbackBufferMs = 0;  // the depth played at (the server's buffer follows when playing restarts)
  };
  Figures figures() const;

 private:
  // Counts the bridge's frames by the time the port is called each way. The bridge runs the
  // cycles it owes after a stall back to back, but gives up on those of a long one; a fit that
  // counted calls would take the device's samples of those frames for a device running fast.
  class FrameTally {
   public:
    // A call at `now`: how many frames went by for good without one. Cycles the bridge still
    // owes come late and then back to back; a call a frame after the last one that is still
    // behind its time comes from a bridge that went on without them.
    unsigned advance(std::chrono::steady_clock::time_point now);
    void reset() { m_started = false; }

   private:
    std::chrono::steady_clock::time_point m_start, m_last;
    int64_t m_counted = 0;  // calls so far, and frames given up
    bool m_started = false;
  };

  // The recording's level wanted at a cycle: a frame's input, the swing the server's pieces
  // make, and what more it settled at. m_mutex held.
  double captureTarget() const;
  // The least swing and the margin the recording's level holds. m_mutex held.
  double leastCaptureSwing() const;
  double captureMargin() const;
  // Waits for the rest of the next frame, up to the longest wait; false (reading starts over)
  // when it did not come. m_mutex held.
  bool captureFrameCame(std::chrono::steady_clock::time_point now);
  // The recording's pieces are larger than told: it is read with a cushion for them (room for
  // `swing`, a piece at least) from now on.
  // m_mutex held.
  void keepCaptureCushion(double swing);
  // Samples the next frame needs beyond those taken already. m_mutex held.
  size_t captureNeed() const;
  // Reads `need` more samples and makes a frame of what was taken, through the drift
  // compensator. m_mutex held.
  void takeCaptureFrame(size_t need, int16_t *frame);
  // `frame`, just made, is silent and a backlog is being given back: it is left out (the next
  // frame goes in its place), or what follows it, down to the level held. m_mutex held.
  void leaveOutSilence(double target, int16_t *frame);
  // The backlog is given back (or its time for a pause is up). m_mutex held.
  void endBacklogDrain();
  // Playing (re)started: the device's count and its pace's fit start afresh, and the level held
  // unless `keepLevel` (the depth is the same). m_mutex held.
  void restartPlaybackCount(bool keepLevel = false);
  // A frame through the playback's drift compensator into the stream; the samples written.
  // m_mutex held.
  size_t playOut(const int16_t *frame);
  // What playing starts with: two thirds of the buffer. m_mutex held.
  double playbackStartLevel() const;
  // Applies the playback depth to the stream. m_mutex held.
  void applyPlaybackDepth();

  const TimeSource m_now;
  mutable platform::audio::AudioMutex m_mutex;  // guards every member below
  std::unique_ptr<platform::audio::CaptureStream> m_capture;
  std::unique_ptr<platform::audio::PlaybackStream> m_playback;
  bool m_captureStarted = false;  // enough was recorded once to read whole frames
  bool m_readOnArrival = false;   // the recording comes in small pieces: read once a frame is there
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
  std::chrono::steady_clock::time_point m_lastRead, m_lastWrite;
  bool m_wrote = false;  // written to the playback since it was put in force
  std::optional<std::chrono::steady_clock::time_point> m_lastLongStall;  // of the writer
  std::vector<int16_t> m_captured;  // taken from the recording, not yet resampled
  std::unique_ptr<DriftCompensator> m_captureDrift, m_playbackDrift;
  uint64_t m_taken = 0;         // samples taken from the recording (read or dropped)
  double m_captureSwing = 0;    // how far the server's pieces leave the level below its course
  double m_captureExtra = 0;    // what the level holds beyond a frame and the swing
  // When the recording last fell short of a frame; what was there then, when that was the second
  // time within a second (the next cycle measures the server's piece from it).
  std::optional<std::chrono::steady_clock::time_point> m_lastShortfall;
  std::optional<size_t> m_shortfallLevel;
  unsigned m_captureReads = 0;  // reads in a row with a backlog
  unsigned m_backlogReads = 0;  // reads in a row two frames over the level held
  bool m_drainingBacklog = false;  // a backlog is left out in the pauses
  unsigned m_drainReads = 0;       // reads since it started
  unsigned m_readsAfterGap = 0; // reads left in which the stall's audio is cut
  unsigned m_readsSinceStart = 0;
  uint64_t m_written = 0;       // samples written to the playback since it (re)started
  std::optional<double> m_playbackLevel;  // the level held, once playing settled
  unsigned m_playbackFrames = 0;          // frames written since playing (re)started
  AdaptiveDepth m_playbackDepth;
  FrameTally m_captureFrameTally, m_playbackFrameTally;
  uint64_t m_underrunsSeen = 0;
  std::vector<int16_t> m_playOut;
  bool m_holdingCatchUp = false;  // the device ran dry: frames back to back are held
  std::vector<int16_t> m_catchUp;
  size_t m_quietSamples = 0;  // written last, all of them silent
  std::array<std::optional<double>, kMaxPlaybackSteps + 1> m_settledAt;  // the level playing first settled at, by depth
};

}  // namespace sipstack::media
