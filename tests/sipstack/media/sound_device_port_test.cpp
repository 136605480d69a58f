// Sound device port in simulated time: a microphone and a speaker on clocks of their own, apart
// from the system's, through the bridge for ten minutes: no jumps in what is sent or heard, no
// delay that grows, no underrun; and the playback depth with its hysteresis.
#include "sipstack/media/sound_device_port.h"

#include "fake_sound_device.h"
#include "sipstack/media/media_status.h"
#include "signal_analysis.h"
#include "test_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace sipstack::media;
using testsupport::FakeCapture;
using testsupport::FakePlayback;

namespace {
constexpr unsigned kRate = ConferenceBridge::kSampleRate;
constexpr double kToneHz = 1020;  // 20.4 cycles a frame: a frame lost or repeated shows
constexpr int kSettleSeconds = 20;
// Ten minutes of a call (five with a stall); a minute (two) in the sanitizers' slower builds,
// which still show the delay's course and the step given back.
// A quarter of an hour after the sink changed shows a playback that runs dry again and again,
// each time after a longer quiet spell (a minute and a half in those builds: the first time
// again, and a step given back after a stall at 40 s).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCallSeconds = 60, kStalledCallSeconds = 120, kSinkChangedCallSeconds = 90;
#else
constexpr int kCallSeconds = 600, kStalledCallSeconds = 300, kSinkChangedCallSeconds = 900;
#endif

struct Clocks {
  const char *name;
  double micDrift, speakerDrift;  // fraction: +0.002 runs 0.2 % fast against the system's clock
  double pieceMs;                 // the sound server moves audio in pieces of this length
  int stallAtSecond = -1;         // the bridge stands still for stallMs there, then catches up
  int giveUpAtSecond = -1;        // the bridge stands still for 140 ms there, and gives up its owed cycles
  int micPiecesGrowAtSecond = -1;  // from there the microphone's pieces are micLaterPieceMs long
  double micLaterPieceMs = 0;
  double stallMs = 100;
  bool recordingStalls = false;  // the stall is the recording's: nothing comes, then all of it
  bool farEndPauses = false;      // what the speaker plays pauses for a second every three
  bool micPauses = false;         // what the microphone hears pauses for a second every three
  int rewindAtSecond = -1;        // the server rewinds the speaker's sink by a frame there
  bool toldPieces = false;        // the microphone tells its pieces' length: read on arrival
  int backlogAtSecond = -1;       // the server hands over 480 ms of older recording at once there
  // From there the speaker's stream plays on a sink of sinkLatencyAfterMs latency (before:
  // sinkLatencyBeforeMs), moved there by the server (announced) or the sink's own latency changed
  // (not announced), with the speaker's clock then speakerDriftAfter off the system's.
  int sinkChangeAtSecond = -1;
  double sinkLatencyBeforeMs = 0, sinkLatencyAfterMs = 0;
  bool sinkChangeAnnounced = true;
  bool sinkTakesAhead = false;  // the sink holds its latency's worth of the stream's queue (PulseAudio)
  double speakerDriftAfter = 0;
};

// The same clocks, with a microphone that tells its pieces' length.
Clocks withToldPieces(Clocks c, const char *name) {
  c.name = name;
  c.toldPieces = true;
  return c;
}

struct Outcome {
  size_t sentGlitches = 0, heardGlitches = 0;
  uint64_t underruns = 0;
  double micDelayStartMs = 0, micDelayEndMs = 0, speakerDelayStartMs = 0, speakerDelayEndMs = 0;
  double micRatio = 1, speakerRatio = 1;
  double micRatioOff = 0, speakerRatioOff = 0;  // the farthest either rate strayed from 1
  unsigned bufferMsAfterStall = 0, bufferMsAtEnd = 0;  // the depth the port plays at
  uint64_t underrunsAfterStall = 0;
  uint64_t loweredOverSound = 0;  // the playback's buffer made smaller while it played sound
  unsigned serverBufferMsAtEnd = 0;  // the playback's own buffer
  std::vector<double> underrunSeconds;  // when the speaker ran dry
  // The delays' means over the second before the stall, and over the fifth second after it.
  double micDelayBeforeStallMs = 0, micDelayAfterStallMs = 0, speakerDelayBeforeStallMs = 0,
         speakerDelayAfterStallMs = 0;
};

// A source of `n`-sample pieces that add up to `perPiece` on average (a 1024-frame graph at
// 48 kHz moves 341.33 samples at 16 kHz).
struct Pieces {
  double perPiece, done = 0;
  size_t taken = 0;
  size_t next() {
    done += perPiece;
    const size_t n = size_t(done) - taken;
    taken += n;
    return n;
  }
};

size_t glitchesAfterSettling(const std::vector<int16_t> &v, size_t from) {
  // In ten-second pieces: the detector keeps a complex level per sample.
  size_t count = 0;
  for (size_t at = from; at + kRate < v.size(); at += 10 * kRate) {
    const size_t end = std::min(v.size(), at + 10 * kRate);
    count += testsupport::countGlitches(std::vector<int16_t>(v.begin() + long(at), v.begin() + long(end)), kToneHz, kRate);
  }
  return count;
}

// Runs the bridge on the system's clock (a cycle every 20 ms) with the device's microphone
// connected to a call and a tone played on its speaker, for `seconds` of simulated time.
Outcome simulate(const Clocks &c, int seconds) {
  // Simulated time, in microseconds since the start: the port tells a recording left unread by it.
  double simNow = 0;
  auto port = std::make_shared<SoundDevicePort>([&simNow] {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(long(simNow)));
  });
  auto capture = std::make_unique<FakeCapture>();
  auto playback = std::make_unique<FakePlayback>(kRate, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs);
  FakeCapture *mic = capture.get();
  FakePlayback *speaker = playback.get();
  if (c.toldPieces) mic->setPieceMs(unsigned(std::lround(c.pieceMs)));
  const auto sinkSamples = [](double ms) { return size_t(std::lround(ms * kRate / 1000)); };
  speaker->setSinkLatency(sinkSamples(c.sinkLatencyBeforeMs), false, c.sinkTakesAhead);
  {
    std::unique_ptr<platform::audio::CaptureStream> cap = std::move(capture);
    std::unique_ptr<platform::audio::PlaybackStream> play = std::move(playback);
    port->swapStreams(cap, play);
  }
  ConferenceBridge bridge(port);
  std::vector<int16_t> farEnd = testsupport::sineWave(kToneHz, 8000, kRate, kRate);
  if (c.farEndPauses) {
    farEnd.insert(farEnd.end(), farEnd.begin(), farEnd.end());
    farEnd.resize(3 * kRate, 0);
  }
  const auto call = testsupport::callOnTheDevice(bridge, std::make_shared<testsupport::PatternPort>(farEnd));
  EXPECT_TRUE(call);
  if (!call) return {};

  // The microphone hears a steady tone (a whole number of cycles in a second: it loops cleanly).
  std::vector<int16_t> micTone = testsupport::sineWave(kToneHz, 8000, kRate, kRate);
  if (c.micPauses) {
    micTone.insert(micTone.end(), micTone.begin(), micTone.end());
    micTone.resize(3 * kRate, 0);
  }
  size_t micAt = 0;
  std::vector<int16_t> piece;
  Pieces micPieces{c.pieceMs * kRate / 1000}, speakerPieces{c.pieceMs * kRate / 1000};
  double micPeriod = c.pieceMs * 1000 / (1 + c.micDrift);  // in microseconds of system time
  double speakerPeriod = c.pieceMs * 1000 / (1 + c.speakerDrift);
  double micNext = micPeriod, speakerNext = speakerPeriod + 3100, cycleNext = 20000 + 7300;  // phases apart
  std::vector<int16_t> heard;
  double micSum = 0, speakerSum = 0;
  unsigned sums = 0;
  Outcome out;
  const long cycles = long(seconds) * 50;
  // A change of the sink, a stall of either kind, a backlog, or a rewind.
  const int eventAt = c.sinkChangeAtSecond >= 0 ? c.sinkChangeAtSecond
                      : c.stallAtSecond >= 0      ? c.stallAtSecond
                      : c.giveUpAtSecond >= 0     ? c.giveUpAtSecond
                      : c.backlogAtSecond >= 0    ? c.backlogAtSecond
                                                  : c.rewindAtSecond;
  double frozenUntil = 0;  // the bridge's cycles wait until then, and then run at once
  std::vector<int16_t> held;  // recorded in a stall of the recording, handed over after it
  const auto recordPiece = [&] {
    if (c.micPiecesGrowAtSecond >= 0 && micNext >= c.micPiecesGrowAtSecond * 1e6 &&
        micPieces.perPiece != c.micLaterPieceMs * kRate / 1000) {
      micPieces = Pieces{c.micLaterPieceMs * kRate / 1000};
      micPeriod = c.micLaterPieceMs * 1000 / (1 + c.micDrift);
    }
    piece.resize(micPieces.next());
    if (c.backlogAtSecond >= 0 && micNext >= c.backlogAtSecond * 1e6 && micNext - micPeriod < c.backlogAtSecond * 1e6)
      piece.resize(piece.size() + kRate * 480 / 1000);
    for (auto &s : piece) s = micTone[micAt++ % micTone.size()];
    micNext += micPeriod;
    const double stallAt = c.stallAtSecond * 1e6;
    if (c.recordingStalls && micNext > stallAt && micNext <= stallAt + c.stallMs * 1000) {
      held.insert(held.end(), piece.begin(), piece.end());
      return;
    }
    held.insert(held.end(), piece.begin(), piece.end());
    mic->record(held.data(), held.size());
    held.clear();
  };
  // A cycle that waits for the rest of a frame waits in the simulated time: the microphone
  // records on meanwhile (the speaker's pieces and the cycles come after it, as with a thread that
  // waits).
  // (Read on arrival, a cycle whose device is late lets it send its frame when it comes, up to
  // the next cycle's wait: 30 ms in all.)
  mic->onWait([&](size_t n, int timeoutMs) {
    const double until = simNow + (c.toldPieces ? 30000.0 : timeoutMs * 1000.0);
    while (mic->available() < n && micNext <= until) {
      simNow = micNext;
      recordPiece();
    }
  });
  for (long cycle = 0; cycle < cycles;) {
    const double cycleAt = std::max(cycleNext, frozenUntil);
    // (A cycle that waited past the next one's time is followed by it at once.)
    simNow = std::max(simNow, std::min({micNext, speakerNext, cycleAt}));
    if (micNext <= speakerNext && micNext <= cycleAt) {
      recordPiece();
    } else if (speakerNext <= cycleAt) {
      const uint64_t ranDry = speaker->underruns();
      speaker->play(speakerPieces.next());
      if (speaker->underruns() != ranDry) out.underrunSeconds.push_back(speakerNext / 1e6);
      if (c.rewindAtSecond >= 0 && speakerNext <= c.rewindAtSecond * 1e6 && speakerNext + speakerPeriod > c.rewindAtSecond * 1e6)
        speaker->rewind(311);  // as PulseAudio did when a stream joined the sink
      if (c.sinkChangeAtSecond >= 0 && speakerNext <= c.sinkChangeAtSecond * 1e6 &&
          speakerNext + speakerPeriod > c.sinkChangeAtSecond * 1e6) {
        speaker->setSinkLatency(sinkSamples(c.sinkLatencyAfterMs), c.sinkChangeAnnounced, c.sinkTakesAhead);
        speakerPeriod = c.pieceMs * 1000 / (1 + c.speakerDriftAfter);
      }
      speakerNext += speakerPeriod;
    } else {
      if (cycle == long(c.giveUpAtSecond) * 50 && frozenUntil == 0) {
        frozenUntil = 1;
        cycleNext += 140000;  // as after a long stall: it goes on from now
        continue;
      }
      if (cycle == long(c.stallAtSecond) * 50 && frozenUntil == 0 && !c.recordingStalls) {
        frozenUntil = cycleNext + c.stallMs * 1000;  // held up: the speaker plays on and runs dry
        continue;
      }
      bridge.runCycle();
      ++cycle;
      cycleNext += 20000;
      if (cycle == long(eventAt) * 50 + 5 * 50) {  // five seconds after the stall
        out.bufferMsAfterStall = port->figures().playbackBufferMs;
        out.underrunsAfterStall = speaker->underruns();
      }
      const SoundDevicePort::Figures f = port->figures();
      out.micRatioOff = std::max(out.micRatioOff, std::abs(f.captureRatio - 1));
      out.speakerRatioOff = std::max(out.speakerRatioOff, std::abs(f.playbackRatio - 1));
      const double micMs = double(f.captureQueued) * 1000 / kRate, speakerMs = double(speaker->queued()) * 1000 / kRate;
      micSum += micMs;
      speakerSum += speakerMs;
      const long sinceStall = cycle - long(eventAt) * 50;
      if (eventAt >= 0 && sinceStall >= -50 && sinceStall < 0) {
        out.micDelayBeforeStallMs += micMs / 50;
        out.speakerDelayBeforeStallMs += speakerMs / 50;
      } else if (eventAt >= 0 && sinceStall >= 4 * 50 && sinceStall < 5 * 50) {
        out.micDelayAfterStallMs += micMs / 50;
        out.speakerDelayAfterStallMs += speakerMs / 50;
      }
      if (++sums == 10 * 50) {  // ten-second means
        if (cycle == (kSettleSeconds + 10) * 50) {
          out.micDelayStartMs = micSum / sums;
          out.speakerDelayStartMs = speakerSum / sums;
        }
        out.micDelayEndMs = micSum / sums;
        out.speakerDelayEndMs = speakerSum / sums;
        micSum = speakerSum = 0;
        sums = 0;
      }
      if (cycle % (10 * 50) == 0) {
        const std::vector<int16_t> played = speaker->takePlayed();
        heard.insert(heard.end(), played.begin(), played.end());
      }
    }
  }
  const std::vector<int16_t> sent = call->samples();
  EXPECT_EQ(sent.size(), size_t(cycles) * ConferenceBridge::kFrameSamples) << "a frame sent every cycle";
  if (c.micPauses) {
    // (The tone's ends at each pause are no jumps.)
    out.sentGlitches = testsupport::countGlitchesInBursts(std::vector<int16_t>(sent.begin() + 2 * kRate, sent.end()),
                                                          kToneHz, kRate);
  } else {
    out.sentGlitches = glitchesAfterSettling(sent, 2 * kRate);
  }
  out.heardGlitches = glitchesAfterSettling(heard, 2 * kRate);
  out.underruns = speaker->underruns();
  out.bufferMsAtEnd = port->figures().playbackBufferMs;
  out.loweredOverSound = speaker->loweredOverSound();
  out.serverBufferMsAtEnd = speaker->bufferMs();
  out.micRatio = port->figures().captureRatio;
  out.speakerRatio = port->figures().playbackRatio;
  return out;
}
}  // namespace

// Ten minutes with the microphone and the speaker 0.2 % apart each way (a headset's microphone
// and the laptop's speakers), and with both on the system's clock; in 10 ms pieces (PulseAudio)
// and in the 21.3 ms pieces of a 1024-frame graph at 48 kHz (PipeWire). The call gets a frame
// every cycle, the tone sent and heard has no jump, the speaker never runs dry, and the delay
// at the end is the delay at the start. A recording in pieces of half a frame that it tells of
// is read as soon as a frame is there: what waits after a read is less than a piece (the
// cushion for the pieces' swing keeps more than a piece back).
TEST(SoundDevicePort, ClocksApartNeitherJumpNorBuildUpDelay) {
  const Clocks clocks[] = {
      {"microphone fast, speaker slow", 0.002, -0.002, 10},
      {"microphone slow, speaker fast", -0.002, 0.002, 10},
      {"one clock", 0, 0, 10},
      {"large pieces, microphone fast, speaker slow", 0.002, -0.002, 1024.0 / 48},
      {"large pieces, microphone slow, speaker fast", -0.002, 0.002, 1024.0 / 48},
      withToldPieces({"", 0.002, -0.002, 10}, "read on arrival, microphone fast, speaker slow"),
      withToldPieces({"", -0.002, 0.002, 10}, "read on arrival, microphone slow, speaker fast"),
      withToldPieces({"", 0, 0, 10}, "read on arrival, one clock"),
  };
  for (const Clocks &c : clocks) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c, kCallSeconds);
    std::printf("%s: delay microphone %.1f -> %.1f ms, speaker %.1f -> %.1f ms; glitches sent %zu, heard %zu; "
                "underruns %llu; ratios %.4f %.4f (farthest from 1: %.4f %.4f)\n",
                c.name, o.micDelayStartMs, o.micDelayEndMs, o.speakerDelayStartMs, o.speakerDelayEndMs, o.sentGlitches,
                o.heardGlitches, static_cast<unsigned long long>(o.underruns), o.micRatio, o.speakerRatio, o.micRatioOff,
                o.speakerRatioOff);
    std::fflush(stdout);
    EXPECT_EQ(o.sentGlitches, 0u);
    EXPECT_EQ(o.heardGlitches, 0u);
    EXPECT_EQ(o.underruns, 0u);
    // A level may still settle a few ms lower once its device's pace is known (what a fast
    // microphone gained while it was learned, what the speaker held from its first second);
    // it never grows. (Read on arrival, what waits saws by up to a piece as the clocks drift:
    // it is held below a piece instead.)
    if (!c.toldPieces) {
      EXPECT_LE(o.micDelayEndMs, o.micDelayStartMs + 3);
    }
    EXPECT_GE(o.micDelayEndMs, o.micDelayStartMs - 5);
    EXPECT_LE(o.speakerDelayEndMs, o.speakerDelayStartMs + 3);
    EXPECT_GE(o.speakerDelayEndMs, o.speakerDelayStartMs - 5);
    EXPECT_LT(o.micDelayEndMs, c.toldPieces ? c.pieceMs : 20 + c.pieceMs + 5);
    EXPECT_LT(o.speakerDelayEndMs, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs);
    // The drift was learned: the rates settled near the clocks' ratio. (Read on arrival, the
    // level told steps as the saw's foot is taken anew each block, and is nudged back by up to
    // 0.1 % at any moment.)
    EXPECT_NEAR(o.micRatio, 1 + c.micDrift, c.toldPieces ? 0.001 : 0.0005);
    EXPECT_NEAR(o.speakerRatio, 1 - c.speakerDrift, 0.0005);
    // On one clock nothing is resampled, not even while the pace is being learned: what is
    // sent and heard passes through untouched.
    if (c.micDrift == 0 && c.speakerDrift == 0) {
      EXPECT_EQ(o.micRatioOff, 0.0);
      EXPECT_EQ(o.speakerRatioOff, 0.0);
    }
  }
}

// A sound server that rewinds the speaker's sink once (PulseAudio does when another stream joins
// it) hands the playback back a frame it had taken: a step in what shows as played, not a pace.
// The speaker neither runs dry nor fills up after it, nothing is heard of it, and the frame's
// delay is given back, also where the far end pauses (where silence is left out only once the
// step is told).
TEST(SoundDevicePort, ARewindOfTheServersSinkIsNotTakenForTheSpeakersPace) {
  Clocks pausing{"speaker slow, far end pausing", 0, -0.002, 10};
  pausing.farEndPauses = true;
  const Clocks clocks[] = {
      {"one clock", 0, 0, 10},
      {"speaker slow", 0, -0.002, 10},
      {"speaker fast, large pieces", 0, 0.002, 1024.0 / 48},
      pausing,
  };
  for (Clocks c : clocks) {
    SCOPED_TRACE(c.name);
    c.rewindAtSecond = 25;
    const Outcome o = simulate(c, kCallSeconds);
    std::printf("%s: speaker %.1f ms before the rewind, %.1f five seconds after, %.1f at the end; underruns %llu; "
                "rate %.4f (farthest from 1: %.4f)\n",
                c.name, o.speakerDelayBeforeStallMs, o.speakerDelayAfterStallMs, o.speakerDelayEndMs,
                static_cast<unsigned long long>(o.underruns), o.speakerRatio, o.speakerRatioOff);
    std::fflush(stdout);
    EXPECT_EQ(o.underruns, 0u);
    if (!c.farEndPauses) {
      EXPECT_EQ(o.heardGlitches, 0u);  // (the tone's ends at each pause are no jumps)
    }
    EXPECT_LE(o.speakerDelayEndMs, o.speakerDelayBeforeStallMs + 3) << "the rewound frame stayed as delay";
    EXPECT_NEAR(o.speakerRatio, 1 - c.speakerDrift, 0.0005);
    EXPECT_LT(o.speakerRatioOff, std::abs(c.speakerDrift) + 0.0015) << "the pitch strayed";
  }
}

// The bridge held up for 45 ms (longer than the speaker's cushion, shorter than what a step deeper
// holds) runs the speaker dry once: the playback buffer deepens a step and plays on without
// another underrun; after a quiet spell that showed the step is not needed it is given back,
// gently (no jump heard), and stays given back: the delay comes back to where it was before the
// stall, by the level alone while the far end never pauses (a sound server's buffer made smaller
// while it plays sound cuts what it plays, on PulseAudio).
TEST(SoundDevicePort, PlaybackDeepensOnceAfterAStallAndGivesTheStepBackForGood) {
  Clocks c{"stall of 45 ms at 20 s", 0.002, -0.002, 10, 20};
  c.stallMs = 45;
  const Outcome o = simulate(c, kStalledCallSeconds);
  std::printf("buffer %u ms after the stall, %u ms at the end; underruns %llu (%llu right after); glitches heard %zu\n",
              o.bufferMsAfterStall, o.bufferMsAtEnd, static_cast<unsigned long long>(o.underruns),
              static_cast<unsigned long long>(o.underrunsAfterStall), o.heardGlitches);
  EXPECT_EQ(o.underrunsAfterStall, 1u);
  EXPECT_EQ(o.bufferMsAfterStall, (SoundDevicePort::kMinPlaybackSteps + 1) * SoundDevicePort::kPlaybackStepMs);
  EXPECT_EQ(o.underruns, 1u) << "giving the step back ran the speaker dry";
  EXPECT_EQ(o.bufferMsAtEnd, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs);
  EXPECT_LE(o.speakerDelayEndMs, o.speakerDelayStartMs + 5) << "the step's delay was not given back";
  EXPECT_EQ(o.loweredOverSound, 0u);
  EXPECT_LE(o.heardGlitches, 2u) << "the stall's own gap, and nothing after it";
  EXPECT_EQ(o.sentGlitches, 0u);
}

// When the far end pauses, the sound server's buffer follows the step given back in a pause, where
// its cut is not heard, and what was queued at the deeper step is left out there (what a server's
// sink takes ahead, sized from the buffer, goes with it).
TEST(SoundDevicePort, TheServersBufferFollowsAStepGivenBackInAPause) {
  Clocks c{"stall of 45 ms at 20 s, far end pausing", 0, 0, 10, 20};
  c.stallMs = 45;
  c.farEndPauses = true;
  const Outcome o = simulate(c, 80);
  std::printf("buffer %u ms after the stall; at the end %u ms, the server's %u ms; underruns %llu\n", o.bufferMsAfterStall,
              o.bufferMsAtEnd, o.serverBufferMsAtEnd, static_cast<unsigned long long>(o.underruns));
  EXPECT_EQ(o.bufferMsAfterStall, (SoundDevicePort::kMinPlaybackSteps + 1) * SoundDevicePort::kPlaybackStepMs);
  EXPECT_EQ(o.serverBufferMsAtEnd, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs);
  EXPECT_EQ(o.loweredOverSound, 0u);
  EXPECT_EQ(o.underruns, 1u);
  EXPECT_LE(o.speakerDelayEndMs, o.speakerDelayBeforeStallMs + 3) << "the step's delay was not given back";
}

// A stall leaves audio queued above the level held, and whatever it left in either queue is gone
// five seconds later, without a jump sent or heard beyond the stall's own gap:
// - the machine stands still for 130 ms and the bridge catches up on what it owes: the speaker
//   runs dry, and the frames written back to back after it would stay queued;
// - it stands still for 140 ms and the bridge gives up the cycles it owes: the recording holds the
//   stall's audio;
// - the recording stalls for 130 ms, and the server hands over what it held at once;
// - the server hands over 480 ms of older recording at once, between two pieces on time (a pipe
//   source handing over what its writer had queued before it was read).
// The playback runs dry in the first two, and keeps its depth: a step deeper would not have held
// out a stall this long.
TEST(SoundDevicePort, AStallsBacklogIsGivenBackWithinSeconds) {
  Clocks givenUp{"one clock, cycles given up after 140 ms at 20 s", 0, 0, 10};
  givenUp.giveUpAtSecond = 20;
  Clocks recording{"one clock, recording stalls for 130 ms at 20 s", 0, 0, 10, 20, -1, -1, 0, 130};
  recording.recordingStalls = true;
  Clocks recordingDrifts = recording;
  recordingDrifts.name = "microphone fast, speaker slow, recording stalls for 130 ms at 20 s";
  recordingDrifts.micDrift = 0.002;
  recordingDrifts.speakerDrift = -0.002;
  Clocks backlog{"", 0, 0, 10};
  backlog.backlogAtSecond = 20;
  const struct {
    Clocks clocks;
    size_t sentJumps;  // the stall's own gap in what is sent
  } cases[] = {
      {{"one clock, stall of 130 ms at 20 s", 0, 0, 10, 20, -1, -1, 0, 130}, 0},
      {{"microphone fast, speaker slow, stall of 130 ms at 20 s", 0.002, -0.002, 10, 20, -1, -1, 0, 130}, 0},
      {{"large pieces, stall of 130 ms at 20 s", 0, 0, 1024.0 / 48, 20, -1, -1, 0, 130}, 0},
      {givenUp, 2},
      {recording, 2},
      {recordingDrifts, 2},
      {withToldPieces({"", 0, 0, 10, 20, -1, -1, 0, 130}, "read on arrival, stall of 130 ms at 20 s"), 0},
      {withToldPieces(recordingDrifts, "read on arrival, microphone fast, speaker slow, recording stalls for 130 ms at 20 s"), 2},
      {withToldPieces(backlog, "read on arrival, 480 ms of older recording handed over at 20 s"), 2},
  };
  for (const auto &k : cases) {
    const Clocks &c = k.clocks;
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c, 40);
    std::printf("%s: microphone %.1f ms before the stall, %.1f ms 5 s after; speaker %.1f -> %.1f ms (buffer %u ms); "
                "glitches sent %zu, heard %zu\n",
                c.name, o.micDelayBeforeStallMs, o.micDelayAfterStallMs, o.speakerDelayBeforeStallMs,
                o.speakerDelayAfterStallMs, o.bufferMsAfterStall, o.sentGlitches, o.heardGlitches);
    // (The recording's cushion may have grown by half a piece after a stall of its own.)
    EXPECT_LE(o.micDelayAfterStallMs, o.micDelayBeforeStallMs + 5);
    EXPECT_LE(o.speakerDelayAfterStallMs, o.speakerDelayBeforeStallMs + 3);
    EXPECT_EQ(o.bufferMsAfterStall, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs);
    EXPECT_LE(o.sentGlitches, k.sentJumps);
    EXPECT_LE(o.heardGlitches, 2u) << "the stall's own gap, and nothing after it";
  }
}

// What a stall left in the recording goes in the next pause of the one speaking, where leaving
// out silence is not heard: a backlog handed over at once (480 ms of older recording, as a server
// that stood still hands over what it held) is gone five seconds later, and the far end heard
// nothing of it (a cut in the tone would be a jump).
TEST(SoundDevicePort, ARecordingsBacklogGoesInThePausesOfTheOneSpeaking) {
  Clocks oneClock{"one clock, 480 ms of older recording handed over at 19 s", 0, 0, 10};
  oneClock.backlogAtSecond = 19;
  oneClock.micPauses = true;
  Clocks drifting = oneClock;
  drifting.name = "microphone fast, speaker slow, 480 ms of older recording handed over at 19 s";
  drifting.micDrift = 0.002;
  drifting.speakerDrift = -0.002;
  for (const Clocks &c : {oneClock, drifting, withToldPieces(oneClock, "read on arrival, one clock"),
                          withToldPieces(drifting, "read on arrival, microphone fast, speaker slow")}) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c, 30);
    std::printf("%s: microphone %.1f ms before, %.1f ms 5 s after; glitches sent %zu\n", c.name,
                o.micDelayBeforeStallMs, o.micDelayAfterStallMs, o.sentGlitches);
    EXPECT_LE(o.micDelayAfterStallMs, o.micDelayBeforeStallMs + 5);
    EXPECT_EQ(o.sentGlitches, 0u);
  }
}

// A recording read on arrival that comes late once (the sound server held it for 25-45 ms on a
// busy machine) hands over a burst: what stays after the next reads spreads over two pieces or
// three for a moment. That is no server moving larger pieces: the recording is still read on
// arrival to the end of the call, with nothing held back for a piece's swing.
TEST(SoundDevicePort, ALateRecordingsBurstDoesNotBringTheCushionBack) {
  for (const double lateMs : {25.0, 45.0}) {
    Clocks c = withToldPieces({"", 0.002, -0.002, 10, 20, -1, -1, 0, lateMs}, "");
    c.recordingStalls = true;
    SCOPED_TRACE(lateMs);
    const Outcome o = simulate(c, 60);
    std::printf("recording late by %.0f ms at 20 s: microphone %.1f ms before, %.1f ms at the end; glitches sent %zu\n",
                lateMs, o.micDelayBeforeStallMs, o.micDelayEndMs, o.sentGlitches);
    EXPECT_LT(o.micDelayEndMs, c.pieceMs);
    EXPECT_LE(o.sentGlitches, 2u);
  }
}

// After a stall longer than it catches up on, the bridge goes on from now without the cycles it
// owed. Frames the port was never called for are not the device's samples of fewer frames: the
// pace measured stays that of a device on the system's clock (it passes through), rather than
// one running fast by the frames given up.
TEST(SoundDevicePort, CyclesTheBridgeGaveUpOnAreNotTakenForADeviceRunningFast) {
  Clocks c{"one clock, cycles given up at 20 s", 0, 0, 10};
  c.giveUpAtSecond = 20;
  const Outcome o = simulate(c, 60);
  std::printf("rates strayed from 1 by %.4f (microphone) and %.4f (speaker)\n", o.micRatioOff, o.speakerRatioOff);
  EXPECT_LT(o.micRatioOff, 0.0011);
  EXPECT_LT(o.speakerRatioOff, 0.0011);
  EXPECT_NEAR(o.micRatio, 1, 0.0002);
}

// A sound server may move the recording in larger pieces than the cushion holds, from the start
// or from the middle of a call (PipeWire runs its graph in longer cycles when a client asks for a
// longer latency). The cushion grows to hold a piece after the first cycle it fell short, rather
// than reading start over at the old cushion every few cycles, cutting what came meanwhile each
// time, for the rest of the call.
TEST(SoundDevicePort, ARecordingInLargerPiecesThanItsCushionIsNotCutOverAndOver) {
  const Clocks clocks[] = {
      {"one clock, pieces of 40 ms", 0, 0, 40},
      {"one clock, pieces of 42.7 ms", 0, 0, 2048.0 / 48},
      {"one clock, pieces of 42.7 ms from 20 s", 0, 0, 10, -1, -1, 20, 2048.0 / 48},
      {"microphone slow, pieces of 40 ms from 20 s", -0.002, 0, 10, -1, -1, 20, 40},
      withToldPieces({"", -0.002, 0, 10, -1, -1, 20, 40}, "read on arrival, microphone slow, pieces of 40 ms from 20 s"),
  };
  for (const Clocks &c : clocks) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c, 60);
    std::printf("%s: glitches sent %zu, heard %zu; microphone delay at the end %.1f ms\n", c.name, o.sentGlitches,
                o.heardGlitches, o.micDelayEndMs);
    EXPECT_LE(o.sentGlitches, 2u) << "the change of pieces may cost a frame, and nothing after it";
    EXPECT_EQ(o.heardGlitches, 0u);
    EXPECT_LT(o.micDelayEndMs, 20 + 2048.0 / 48 + 10);
  }
}

// The server moves the call's playback to another sink (a headset that connects and becomes the
// default), or the sink's latency changes without a word: what the stream shows as queued counts
// the new sink's latency from then on. A level learnt before is not held against a queue that
// reads differently: the speaker runs dry at most once, at the change, and never again in a
// quarter of an hour (before: again at 52, 113, 235 and 476 s after a move at 20 s, and every
// eight minutes after, as each step given back reloaded the level learnt before the move and the
// far end's pauses were left out below it). The step deeper after a run dry is given back, the
// delay to the ear is what it was with the sink's latency changed (not more when the latency
// shrinks), and a new sink's clock is learnt.
TEST(SoundDevicePort, ThePlaybackFollowsAChangeOfTheSinksLatency) {
  const auto change = [](const char *name, double beforeMs, double afterMs, bool announced, bool farEndPauses) {
    Clocks c{name, 0, 0, 10};
    c.sinkChangeAtSecond = 20;
    c.sinkLatencyBeforeMs = beforeMs;
    c.sinkLatencyAfterMs = afterMs;
    c.sinkChangeAnnounced = announced;
    c.farEndPauses = farEndPauses;
    return c;
  };
  Clocks otherClock = change("moved to a sink 40 ms deeper on a clock 0.2 % fast, far end pausing", 0, 40, true, true);
  otherClock.speakerDrift = -0.002;
  otherClock.speakerDriftAfter = 0.002;
  Clocks takenAhead = change("moved to a sink taking 40 ms more ahead, far end pausing", 0, 40, true, true);
  takenAhead.sinkTakesAhead = true;
  Clocks stallAfter = change("moved to a sink 40 ms deeper, then a stall of 45 ms, far end pausing", 0, 40, true, true);
  stallAfter.stallAtSecond = 40;
  stallAfter.stallMs = 45;
  const Clocks cases[] = {
      change("moved to a sink 40 ms deeper, far end pausing", 0, 40, true, true),
      change("moved to a sink 40 ms deeper, far end talking on", 0, 40, true, false),
      change("moved to a sink 40 ms shallower, far end pausing", 40, 0, true, true),
      change("the sink's latency 40 ms more, not announced, far end pausing", 0, 40, false, true),
      change("the sink's latency 40 ms less, not announced, far end pausing", 40, 0, false, true),
      takenAhead,
      otherClock,
      stallAfter,
  };
  for (const Clocks &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c, kSinkChangedCallSeconds);
    std::string dry;
    for (const double at : o.underrunSeconds) dry += " " + std::to_string(int(std::lround(at)));
    std::printf("%s: ran dry at [%s ] s; speaker %.1f ms before the change, %.1f at the end; buffer %u ms at the "
                "end; rate %.4f; glitches heard %zu\n",
                c.name, dry.c_str(), o.speakerDelayBeforeStallMs, o.speakerDelayEndMs, o.bufferMsAtEnd, o.speakerRatio,
                o.heardGlitches);
    std::fflush(stdout);
    const double changedAt = c.sinkChangeAtSecond;
    const size_t atTheChange = size_t(std::count_if(o.underrunSeconds.begin(), o.underrunSeconds.end(),
                                                    [&](double at) { return at < changedAt + 5; }));
    const size_t atTheStall = c.stallAtSecond >= 0 ? 1 : 0;
    EXPECT_LE(atTheChange, 1u) << "ran dry more than once at the change";
    EXPECT_LE(o.underrunSeconds.size(), atTheChange + atTheStall) << "ran dry again after the change";
    EXPECT_EQ(o.bufferMsAtEnd, SoundDevicePort::kMinPlaybackSteps * SoundDevicePort::kPlaybackStepMs)
        << "the step deeper was not given back";
    // What the ear gets later: the sink's latency changed by so much, and the stream's own queue
    // is where it was, or up to a frame above once the speaker ran dry (where playing settled at
    // the shallower depth before no longer holds, a step given back is learnt where a pause left
    // the queue), and two thirds of the step more after a stall (the step deeper taken then).
    const double expectedMs = o.speakerDelayBeforeStallMs + c.sinkLatencyAfterMs - c.sinkLatencyBeforeMs;
    const double keptMs = o.underrunSeconds.empty() ? 5 : c.stallAtSecond >= 0 ? 20 + 40.0 / 3 : 20;
    EXPECT_LE(o.speakerDelayEndMs, expectedMs + keptMs) << "delay kept beyond the sink's";
    EXPECT_GE(o.speakerDelayEndMs, expectedMs - 10) << "the stream's queue drained below where it played";
    EXPECT_NEAR(o.speakerRatio, 1 - c.speakerDriftAfter, 0.0005);
  }
}
