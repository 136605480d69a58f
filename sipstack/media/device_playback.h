// The sound device's playback as the bridge writes it: a frame a cycle into the playback queue,
// held at a steady level, at a depth that adapts to the device running dry.
#pragma once

#include "platform/audio/device_stream.h"
#include "sipstack/media/adaptive_depth.h"
#include "sipstack/media/drift_compensator.h"
#include "sipstack/media/frame_tally.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sipstack::media {

// Writes each frame into the playback queue through a drift compensator that holds the queue's
// level where playing settled, against the device's clock. The depth (the stream's buffer) is
// a step deeper after the device ran dry, and a step is given back after a quiet spell; the
// bridge's catch-up burst after a stall is cut in the gap the device played, and a backlog goes
// in the far end's pauses. Not thread-safe; the owner (SoundDevicePort) locks.
class DevicePlayback {
 public:
  // The buffer in steps of a frame: it starts at kMinSteps and deepens on an underrun (not one a
  // step would not have spared) up to kMaxSteps; a step is given back after a quiet spell of
  // kQuietFrames (longer after a give-back that an underrun followed).
  static constexpr unsigned kStepMs = 20;
  static constexpr unsigned kMinSteps = 3, kMaxSteps = 5;
  static constexpr uint64_t kQuietFrames = 30 * 50;

  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the time the writes are told apart by (tests simulate it).
  explicit DevicePlayback(TimeSource now);

  // Puts `stream` in force (null: no playback) and hands back the previous one; the drift and
  // the depth are learned anew.
  void swapStream(std::unique_ptr<platform::audio::PlaybackStream> &stream);
  bool open() const { return m_playback != nullptr; }

  // As BridgePort::writeFrame.
  void writeFrame(const int16_t *frame);

  struct Figures {
    DriftCompensator::Figures drift;  // what is played passes through the compensator so
    unsigned bufferMs = 0;  // the depth played at (the server's buffer follows when playing restarts)
  };
  Figures figures() const;

 private:
  // Playing (re)started: the device's count and its pace's fit start afresh, and the level held
  // unless `keepLevel` (the depth is the same).
  void restartCount(bool keepLevel = false);
  // The queue reads otherwise from now on (the stream moved to another device, or its device's
  // latency changed): what was learnt of its level does not hold against it.
  void forgetSettledLevels() { m_settledAt = {}; }
  // The server moved the stream to another device (a headset that came and became the default):
  // the queue reads with that device's latency from now on, and goes by its clock. The level is
  // learnt again where playing goes on, and the device's pace.
  void followMove();
  // What the queue reads stepped for good, unannounced (see DriftCompensator::observe): the
  // device's latency changed, or the server rewound its sink and handed back what it had taken
  // ahead. A queue that reads lower (Up) has its level learnt again where playing goes on; one
  // that reads higher keeps the level held.
  void followCountStep(DriftCompensator::CountStep step);
  // A frame through the drift compensator into the stream; the samples written.
  size_t playOut(const int16_t *frame);
  // What playing starts with: two thirds of the buffer.
  double startLevel() const;
  // Applies the depth to the stream.
  void applyDepth();

  const TimeSource m_now;
  std::unique_ptr<platform::audio::PlaybackStream> m_playback;
  std::chrono::steady_clock::time_point m_lastWrite;
  bool m_wrote = false;  // written since the stream was put in force
  std::optional<std::chrono::steady_clock::time_point> m_lastLongStall;  // of the writer
  std::unique_ptr<DriftCompensator> m_drift;
  uint64_t m_written = 0;                 // samples written since playing (re)started
  std::optional<double> m_level;          // the level held, once playing settled
  unsigned m_framesSinceStart = 0;        // frames written since playing (re)started
  AdaptiveDepth m_depth;
  FrameTally m_frameTally;
  uint64_t m_underrunsSeen = 0;
  uint64_t m_movesSeen = 0;
  std::vector<int16_t> m_playOut;
  bool m_holdingCatchUp = false;  // the device ran dry: frames back to back are held
  std::vector<int16_t> m_catchUp;
  size_t m_quietSamples = 0;  // written last, all of them silent
  std::array<std::optional<double>, kMaxSteps + 1> m_settledAt;  // the level playing first settled at, by depth
  bool m_playingRestarted = false;  // since the last settling: playing started, or ran dry and started again
};

}  // namespace sipstack::media
