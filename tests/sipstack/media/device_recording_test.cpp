// The sound device's recording alone, in simulated time: what it counts of the device's samples
// when the sound server's thread appends a piece while reading starts over.
#include "sipstack/media/device_recording.h"

#include "fake_sound_device.h"
#include "sipstack/media/conference_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace sipstack::media;
using testsupport::FakeCapture;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr size_t kPiece = kRate / 100;

struct Recording {
  const char *name;
  bool toldPieces;         // the device tells its 10 ms pieces: read on arrival
  bool appendWhileTrimming;  // the piece due as reading starts over comes between its look and its trim
};

struct Measured {
  double farthestPaceOff = 0;  // the device's pace measured, farthest from the system's clock
  bool resampled = false;
};

// A device on the system's clock recording 10 ms pieces, read every 20 ms for `seconds`; every
// ten seconds from the 15th the recording stalls for 40 ms and then hands over what it held, so
// reading starts over at the next cycle.
Measured run(const Recording &r, int seconds) {
  double simNow = 0;  // in microseconds
  DeviceRecording recording([&simNow] {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(long(simNow)));
  });
  auto capture = std::make_unique<FakeCapture>();
  FakeCapture *device = capture.get();
  if (r.toldPieces) device->setPieceMs(10);
  {
    std::unique_ptr<platform::audio::CaptureStream> stream = std::move(capture);
    recording.swapStream(stream);
  }
  const std::vector<int16_t> piece(kPiece, 1000);
  std::vector<int16_t> frame(ConferenceBridge::kFrameSamples);
  double pieceAt = 10000, cycleAt = 20000 + 7300;  // phases apart
  size_t held = 0;                                 // pieces recorded in a stall, handed over after it
  bool startsOver = false;                         // the last read sent nothing
  Measured m;
  while (cycleAt < seconds * 1e6) {
    if (pieceAt <= cycleAt) {
      simNow = pieceAt;
      const double sinceStall = std::fmod(pieceAt - 15e6, 10e6);
      if (pieceAt >= 15e6 && sinceStall < 40000) {
        ++held;
      } else {
        for (; held > 0; --held) device->record(piece.data(), piece.size());
        // The last piece before a read that starts over is appended between the read's look at
        // the queue and its trim.
        if (startsOver && r.appendWhileTrimming && pieceAt + 10000 > cycleAt)
          device->recordAtNextTrim(piece.data(), piece.size());
        else
          device->record(piece.data(), piece.size());
      }
      pieceAt += 10000;
      continue;
    }
    simNow = cycleAt;
    startsOver = !recording.readFrame(frame.data());
    cycleAt += 20000;
    const DeviceRecording::Figures f = recording.figures();
    m.farthestPaceOff = std::max(m.farthestPaceOff, std::abs(f.drift.pace - 1));
    m.resampled = m.resampled || f.drift.resampling;
  }
  return m;
}
}  // namespace

// Reading starts over after the recording stalled: the queue is looked at, then trimmed to the
// level held. A piece the sound server's thread appends in between is recorded by the device like
// any other: counted, the pace measured stays the system's clock and what is recorded passes
// through untouched (before, the count missed each such piece, and the fit took the device for
// one running slow, by 0.1 %, and resampled what it sent).
TEST(DeviceRecording, APieceAppendedWhileReadingStartsOverIsCounted) {
  const Recording cases[] = {
      {"a piece appended while trimming", false, true},
      {"read on arrival, a piece appended while trimming", true, true},
      {"nothing appended while trimming", false, false},
  };
  for (const Recording &r : cases) {
    SCOPED_TRACE(r.name);
    const Measured m = run(r, 60);
    std::printf("%s: pace off the system's clock by up to %.4f; %s\n", r.name, m.farthestPaceOff,
                m.resampled ? "resampled" : "passed through");
    EXPECT_LT(m.farthestPaceOff, DriftCompensator::kPassBand / 2);
    EXPECT_FALSE(m.resampled);
  }
}
