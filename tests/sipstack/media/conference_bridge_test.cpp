// Conference bridge: connections, levels, mixing and clipping, unheard sources, slots, clock,
// a recording sound device that is late now and then or runs on a clock of its own.
#include "sipstack/media/conference_bridge.h"

#include "sipstack/media/media_status.h"
#include "sipstack/media/test_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

using namespace sipstack::media;
using testsupport::PatternPort;
using testsupport::RecorderPort;

namespace {
constexpr unsigned kFrame = ConferenceBridge::kFrameSamples;

struct Fixture {
  std::shared_ptr<RecorderPort> device = std::make_shared<RecorderPort>();
  ConferenceBridge bridge{device};
  int add(std::shared_ptr<BridgePort> p) {
    int slot = -1;
    EXPECT_EQ(bridge.addPort(std::move(p), slot), kMediaOk);
    return slot;
  }
  // Runs one cycle and returns what `rec` got in it.
  std::vector<int16_t> cycle(RecorderPort &rec) {
    rec.restart();
    bridge.runCycle();
    return rec.samples();
  }
};
}  // namespace

TEST(ConferenceBridge, ConnectionsAreOneWayAndIdempotent) {
  Fixture f;
  auto src = std::make_shared<PatternPort>(std::vector<int16_t>{100});
  auto rec = std::make_shared<RecorderPort>();
  int s = f.add(src), r = f.add(rec);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(f.bridge.connect(s, r), kMediaOk);
  EXPECT_EQ(f.bridge.connect(s, r), kMediaOk);  // twice: still one connection
  auto got = f.cycle(*rec);
  ASSERT_EQ(got.size(), kFrame);
  EXPECT_EQ(got[0], 100);
  EXPECT_FALSE(f.bridge.isConnected(r, s));
  EXPECT_EQ(f.bridge.disconnect(s, r), kMediaOk);
  EXPECT_EQ(f.bridge.disconnect(s, r), kMediaOk);  // not connected: still success
  got = f.cycle(*rec);
  ASSERT_EQ(got.size(), kFrame);  // a sink without sources gets silence
  EXPECT_EQ(got[0], 0);
}

TEST(ConferenceBridge, InvalidSlotsAndLevelsAreErrors) {
  Fixture f;
  int r = f.add(std::make_shared<RecorderPort>());
  struct Case {
    const char *label;
    int status;
  } cases[] = {
      {"connect to an empty slot", f.bridge.connect(r, 5)},
      {"connect from -1", f.bridge.connect(-1, 0)},
      {"disconnect beyond the bridge", f.bridge.disconnect(0, ConferenceBridge::kMaxSlots)},
      {"rx level of an empty slot", f.bridge.adjustRxLevel(9, 1.0f)},
      {"tx level of -1", f.bridge.adjustTxLevel(-1, 1.0f)},
      {"remove slot 0", f.bridge.removePort(0)},
      {"remove an empty slot", f.bridge.removePort(7)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.status, kMediaInvalidSlot) << c.label;
  EXPECT_EQ(f.bridge.adjustRxLevel(r, -0.5f), kMediaInvalidLevel);
  EXPECT_EQ(f.bridge.adjustTxLevel(r, NAN), kMediaInvalidLevel);
  EXPECT_EQ(mediaStatusText(kMediaInvalidSlot), "Invalid conference bridge slot");
}

TEST(ConferenceBridge, MixesSourcesAppliesLevelsAndClips) {
  Fixture f;
  auto a = std::make_shared<PatternPort>(std::vector<int16_t>{1000});
  auto b = std::make_shared<PatternPort>(std::vector<int16_t>{-300});
  auto rec = std::make_shared<RecorderPort>();
  int sa = f.add(a), sb = f.add(b), r = f.add(rec);
  f.bridge.connect(sa, r);
  f.bridge.connect(sb, r);
  EXPECT_EQ(f.cycle(*rec)[0], 700);
  f.bridge.adjustRxLevel(sa, 0.5f);  // what a produces
  EXPECT_EQ(f.cycle(*rec)[0], 200);
  f.bridge.adjustTxLevel(r, 2.0f);  // what r receives
  EXPECT_EQ(f.cycle(*rec)[0], 400);
  f.bridge.adjustRxLevel(sa, 0.0f);
  EXPECT_EQ(f.cycle(*rec)[0], -600);
  f.bridge.adjustRxLevel(sa, 100.0f);  // 100000 - 300, doubled: far above 16 bits
  EXPECT_EQ(f.cycle(*rec)[0], 32767);
  f.bridge.adjustRxLevel(sb, 200.0f);
  f.bridge.adjustRxLevel(sa, 0.0f);
  EXPECT_EQ(f.cycle(*rec)[0], -32768);
}

TEST(ConferenceBridge, ASourceNobodyListensToIsNotRead) {
  Fixture f;
  auto src = std::make_shared<PatternPort>(std::vector<int16_t>{1});
  auto rec = std::make_shared<RecorderPort>();
  int s = f.add(src), r = f.add(rec);
  for (int i = 0; i < 5; ++i) f.bridge.runCycle();
  EXPECT_EQ(src->reads(), 0);
  f.bridge.connect(s, r);
  f.bridge.runCycle();
  EXPECT_EQ(src->reads(), 1);
  f.bridge.connect(s, 0);  // two listeners: still one read per cycle
  f.bridge.runCycle();
  EXPECT_EQ(src->reads(), 2);
  EXPECT_EQ(f.device->samples().size() % kFrame, 0u);
}

TEST(ConferenceBridge, RemovedPortLosesItsConnectionsAndItsSlotIsReused) {
  Fixture f;
  auto src = std::make_shared<PatternPort>(std::vector<int16_t>{50});
  auto rec = std::make_shared<RecorderPort>();
  int s = f.add(src), r = f.add(rec);
  f.bridge.connect(s, r);
  EXPECT_EQ(f.bridge.removePort(s), kMediaOk);
  EXPECT_EQ(f.cycle(*rec)[0], 0);
  EXPECT_EQ(src.use_count(), 1);  // the bridge let go of it
  auto other = std::make_shared<PatternPort>(std::vector<int16_t>{9});
  int again = f.add(other);
  EXPECT_EQ(again, s);
  EXPECT_FALSE(f.bridge.isConnected(again, r));  // no connection carried over
}

TEST(ConferenceBridge, BridgeFullIsAnError) {
  Fixture f;
  for (int i = 1; i < ConferenceBridge::kMaxSlots; ++i) f.add(std::make_shared<RecorderPort>());
  int slot = -1;
  EXPECT_EQ(f.bridge.addPort(std::make_shared<RecorderPort>(), slot), kMediaBridgeFull);
}

TEST(ConferenceBridge, ClockRunsEveryTwentyMillisecondsWhileOtherThreadsChangeConnections) {
  Fixture f;
  auto src = std::make_shared<PatternPort>(std::vector<int16_t>{3});
  int s = f.add(src);
  f.bridge.start();
  auto t0 = std::chrono::steady_clock::now();
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      f.bridge.connect(s, 0);
      f.bridge.adjustRxLevel(s, float(i % 3));
      f.bridge.disconnect(s, 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  changer.join();
  f.bridge.stop();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  uint64_t cycles = f.bridge.cycles();
  // A loaded machine may delay cycles (the clock then goes on from now, dropping them), but the
  // clock never runs ahead of real time.
  EXPECT_GE(cycles, uint64_t(ms / 20 / 2));
  EXPECT_LE(cycles, uint64_t(ms / 20) + 2);
  f.bridge.stop();  // twice is fine
}

namespace {
// A tone player: it plays when connected and takes nothing.
class TonePort : public PatternPort {
 public:
  TonePort() : PatternPort(std::vector<int16_t>{7}) {}
  bool needsIdleCycles() const override { return false; }
};
}  // namespace

// With nothing to carry (the device and unconnected tone players, nothing connected) the clock
// does not tick; a port that takes frames on its own or a connection sets it going at once, and
// it rests again once they are gone.
TEST(ConferenceBridge, ClockRestsWhileNothingIsConnected) {
  Fixture f;
  const int tone = f.add(std::make_shared<TonePort>());
  auto settledCycles = [&] {
    // A cycle under way when the bridge went idle may still finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return f.bridge.cycles();
  };
  auto waitCycles = [&](uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.bridge.cycles() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f.bridge.cycles() >= count;
  };
  f.bridge.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.bridge.cycles(), 0u) << "the clock ticked with nothing to carry";

  auto src = std::make_shared<PatternPort>(std::vector<int16_t>{5});
  const int s = f.add(src);
  ASSERT_TRUE(waitCycles(3)) << "a port added to a resting bridge set no clock going";
  EXPECT_EQ(f.bridge.removePort(s), kMediaOk);
  uint64_t rested = settledCycles();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.bridge.cycles(), rested) << "the clock ticked on once the port was gone";

  // A tone that plays is something to carry.
  ASSERT_EQ(f.bridge.connect(tone, 0), kMediaOk);
  ASSERT_TRUE(waitCycles(rested + 3)) << "a connection set no clock going";
  EXPECT_EQ(f.bridge.disconnect(tone, 0), kMediaOk);
  rested = settledCycles();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.bridge.cycles(), rested);
  f.bridge.stop();
}

namespace {
// A recording sound device in slot 0, driven by the clock's waits: each wait is a frame's time
// in which one more frame is recorded (frame n holds the value n). At the waits numbered in
// `late` (from 1) the sound server holds the recording back: the wait runs out with nothing
// ready, and the frames come with the next wait, as after a stall. After `lastFrame` frames it
// stops recording. What the bridge plays on it (its speaker) is counted.
class LateRecordingDevice : public BridgePort {
 public:
  LateRecordingDevice(std::set<int> late, int lastFrame) : m_late(std::move(late)), m_lastFrame(lastFrame) {}

  bool waitFrameReady(std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> g(m_mutex);
    ++m_waits;
    if (m_recorded < m_lastFrame) ++m_recorded;
    if (!m_late.count(m_waits)) m_delivered = m_recorded;
    if (m_late.count(m_waits)) m_speakerAtLateWait.push_back(m_speakerFrames);
    if (m_delivered > m_read) return true;
    g.unlock();
    std::this_thread::sleep_until(until);
    return false;
  }
  bool readFrame(int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_read >= m_delivered) return false;
    std::fill(frame, frame + kFrame, int16_t(++m_read));
    return true;
  }
  void writeFrame(const int16_t *) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_speakerFrames;
  }
  std::vector<int> speakerAtLateWait() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_speakerAtLateWait;
  }

 private:
  mutable std::mutex m_mutex;  // guards every member below
  const std::set<int> m_late;
  const int m_lastFrame;
  int m_waits = 0, m_recorded = 0, m_delivered = 0, m_read = 0, m_speakerFrames = 0;
  std::vector<int> m_speakerAtLateWait;
};

// The value of each frame `rec` got (frames hold one value throughout here).
std::vector<int> frameValues(const RecorderPort &rec) {
  const std::vector<int16_t> samples = rec.samples();
  std::vector<int> values;
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame) values.push_back(samples[at]);
  return values;
}

// Runs a bridge on `device` with a call that hears it and a peer it plays, until the call got
// `frames` frames (20 s at most); returns the value of each frame the call got.
std::vector<int> framesACallHears(const std::shared_ptr<BridgePort> &device, size_t frames) {
  ConferenceBridge bridge(device);
  const auto call = callOnTheDevice(bridge, std::make_shared<PatternPort>(std::vector<int16_t>{7}));
  EXPECT_TRUE(call);
  if (!call) return {};
  bridge.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frameValues(*call).size() < frames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bridge.stop();
  return frameValues(*call);
}
}  // namespace

// A recording delivered late (two cycles in a row, and once more a single one) reaches the
// call that hears it whole and in order: no frame of silence stands in for the late one and
// none is skipped, while the speaker's frames are not held up. A device that stops recording
// no longer holds its listeners' frames: they get silence on the clock.
TEST(ConferenceBridge, ALateRecordingReachesItsListenersWholeAndTheSpeakerOnTime) {
  constexpr int kLastFrame = 30;
  auto device = std::make_shared<LateRecordingDevice>(std::set<int>{6, 7, 15}, kLastFrame);
  const std::vector<int> values = framesACallHears(device, kLastFrame + 5);
  ASSERT_GE(values.size(), size_t(kLastFrame + 5));
  std::vector<int> expected;
  for (int n = 1; n <= kLastFrame; ++n) expected.push_back(n);
  EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + kLastFrame), expected);
  for (size_t i = kLastFrame; i < values.size(); ++i) EXPECT_EQ(values[i], 0) << "frame " << i;
  // The speaker got the first late cycle's frame before the second late wait began.
  const std::vector<int> speaker = device->speakerAtLateWait();
  ASSERT_EQ(speaker.size(), 3u);
  EXPECT_EQ(speaker[1], speaker[0] + 1);
}

namespace {
// A recording sound device on the system's clock that is read on arrival: frame n (holding the
// value n) is recorded `phase` after the n-th cycle was due, and waiting for it returns when it
// is. What the bridge plays on it (its speaker) is counted, and when each frame was read, how
// many frames the speaker had got.
class OnArrivalDevice : public BridgePort {
 public:
  explicit OnArrivalDevice(std::chrono::milliseconds phase) : m_phase(phase) {}
  bool readsOnArrival() const override { return true; }
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_started) return false;
    const auto next = m_start + m_phase + kPeriod * (m_read + 1);
    g.unlock();
    std::this_thread::sleep_until(std::min(until, next));
    g.lock();
    return recorded() > m_read;
  }
  bool readFrame(int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_started || recorded() <= m_read) return false;
    std::fill(frame, frame + kFrame, int16_t(++m_read));
    m_speakerAtRead.push_back(m_speakerFrames);
    return true;
  }
  void writeFrame(const int16_t *) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_started) {  // the first cycle: frames are recorded from here
      m_started = true;
      m_start = std::chrono::steady_clock::now();
    }
    ++m_speakerFrames;
  }
  std::vector<int> speakerAtRead() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_speakerAtRead;
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{20};
  long recorded() const { return long((std::chrono::steady_clock::now() - m_start - m_phase) / kPeriod); }
  const std::chrono::milliseconds m_phase;
  mutable std::mutex m_mutex;  // guards every member below
  bool m_started = false;
  std::chrono::steady_clock::time_point m_start;
  long m_read = 0;
  int m_speakerFrames = 0;
  std::vector<int> m_speakerAtRead;
};
}  // namespace

// A device read on arrival records its frames at a phase of its own against the cycles: the call
// that hears it gets each frame whole and in order, and the cycle's playback is not held up for
// it (the speaker gets the cycle's frame before the device's frame of that cycle is read, where
// a cycle that waited would write it after).
TEST(ConferenceBridge, ADeviceReadOnArrivalReachesItsListenersWholeWithoutHoldingUpTheSpeaker) {
  for (const int phaseMs : {8, 17}) {
    SCOPED_TRACE(phaseMs);
    auto device = std::make_shared<OnArrivalDevice>(std::chrono::milliseconds(phaseMs));
    constexpr size_t kFrames = 60;
    const std::vector<int> values = framesACallHears(device, kFrames);
    ASSERT_GE(values.size(), kFrames);
    // The call's first frames may go out before the device recorded anything (silence); from
    // the first one recorded, every frame in order.
    const auto first = std::find(values.begin(), values.end(), 1);
    ASSERT_NE(first, values.end());
    EXPECT_LE(first - values.begin(), 2);
    for (auto it = first; it != values.end(); ++it) EXPECT_EQ(*it, int(it - first) + 1) << "frame " << (it - values.begin());
    // Frame n is the n-th cycle's (after the first, which started the device's clock); its
    // speaker frame came first, but in a cycle that ran late on a busy machine (a cycle that
    // waited would write it after, every time).
    const std::vector<int> speaker = device->speakerAtRead();
    size_t speakerFirst = 0;
    for (size_t n = 0; n < speaker.size(); ++n) speakerFirst += speaker[n] >= int(n) + 2 ? 1 : 0;
    EXPECT_GE(speakerFirst, speaker.size() / 2);
  }
}

namespace {
// A recording sound device whose clock runs `drift` (a fraction) fast or slow against the
// system's: it has a frame ready every 20 ms of its own time, and waiting for one returns when it
// is recorded.
class DriftingRecordingDevice : public BridgePort {
 public:
  explicit DriftingRecordingDevice(double drift) : m_period(std::chrono::duration<double>(0.02 / (1 + drift))) {}
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> g(m_mutex);
    if (recorded() > m_read) return true;
    const auto nextFrame = m_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_period * double(m_read + 1));
    g.unlock();
    std::this_thread::sleep_until(std::min(until, nextFrame));
    g.lock();
    return recorded() > m_read;
  }
  bool readFrame(int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (recorded() <= m_read) return false;
    ++m_read;
    std::fill(frame, frame + kFrame, int16_t(1));
    return true;
  }
  void writeFrame(const int16_t *) override {}

 private:
  long recorded() const { return long((std::chrono::steady_clock::now() - m_start) / m_period); }
  mutable std::mutex m_mutex;  // guards m_read
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  const std::chrono::duration<double> m_period;
  long m_read = 0;
};
}  // namespace

// The bridge keeps the system's time whatever the recording device's clock: a call gets 50
// frames a second (the packets it sends) from a microphone 5 % fast or slow, not the
// microphone's pace.
TEST(ConferenceBridge, TheClockKeepsTheSystemsTimeWhenTheRecordingDevicesClockDrifts) {
  const struct {
    const char *name;
    double drift;
  } cases[] = {{"5 % fast", 0.05}, {"5 % slow", -0.05}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<DriftingRecordingDevice>(c.drift);
    ConferenceBridge bridge(device);
    auto call = std::make_shared<RecorderPort>();
    int callSlot = -1;
    ASSERT_EQ(bridge.addPort(call, callSlot), kMediaOk);
    ASSERT_EQ(bridge.connect(0, callSlot), kMediaOk);
    bridge.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t cycles0 = bridge.cycles();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t cycles = bridge.cycles() - cycles0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bridge.stop();
    const double perSecond = double(cycles) / seconds;
    std::printf("%s: %.2f cycles per second\n", c.name, perSecond);
    // The device's pace would be 52.5 or 47.6; a busy machine may lose a cycle or two.
    EXPECT_GT(perSecond, 48.5);
    EXPECT_LT(perSecond, 50.8);
  }
}

namespace {
// A recording sound device on the system's clock (a frame every 20 ms; frame n holds the value
// n) whose speaker, at its `stallAt`-th frame, holds the bridge's thread for `stall`, as a machine
// that stands still does. The sound server stood still too: what was recorded meanwhile is
// handed over 2 ms after the bridge runs again.
class StallingDevice : public BridgePort {
 public:
  StallingDevice(int stallAt, std::chrono::milliseconds stall) : m_stallAt(stallAt), m_stall(stall) {}
  bool waitFrameReady(std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (delivered(now) > m_read) return true;
      if (now >= until) return false;
      const auto nextFrame = m_start + kPeriod * (m_read + 1);
      const auto wake = std::min(until, now < m_resumed + kHandOver ? m_resumed + kHandOver : nextFrame);
      g.unlock();
      std::this_thread::sleep_until(std::max(wake, now + std::chrono::microseconds(200)));
      g.lock();
    }
  }
  bool readFrame(int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (delivered(std::chrono::steady_clock::now()) <= m_read) return false;
    std::fill(frame, frame + kFrame, int16_t(++m_read));
    return true;
  }
  void writeFrame(const int16_t *) override {
    std::unique_lock<std::mutex> g(m_mutex);
    if (++m_written != m_stallAt) return;
    m_stalled = std::chrono::steady_clock::now();
    m_resumed = m_stalled + m_stall + std::chrono::hours(1);  // until it is over
    g.unlock();
    std::this_thread::sleep_for(m_stall);
    g.lock();
    m_resumed = std::chrono::steady_clock::now();
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{20};
  static constexpr std::chrono::milliseconds kHandOver{2};
  long recorded(std::chrono::steady_clock::time_point t) const { return long((t - m_start) / kPeriod); }
  // Frames handed over by `t`: none of those recorded from the stall on until the hand-over.
  long delivered(std::chrono::steady_clock::time_point t) const {
    return t >= m_stalled && t < m_resumed + kHandOver ? recorded(m_stalled) : recorded(t);
  }
  mutable std::mutex m_mutex;  // guards every member below
  const int m_stallAt;
  const std::chrono::milliseconds m_stall;
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_stalled = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point m_resumed = std::chrono::steady_clock::time_point::max();
  int m_written = 0;
  long m_read = 0;
};
}  // namespace

// After the machine stood still for 70 ms the bridge is three cycles behind, and the recording
// of those cycles comes a moment after the bridge runs again: the call still gets every frame,
// in order, none of silence in its place (the cycles catch up as the recording comes, instead
// of running ahead of it).
TEST(ConferenceBridge, CyclesCatchingUpAfterAStallWaitForTheRecordingInsteadOfCuttingIt) {
  constexpr int kFrames = 60;
  auto device = std::make_shared<StallingDevice>(20, std::chrono::milliseconds(70));
  const std::vector<int> values = framesACallHears(device, kFrames);
  ASSERT_GE(values.size(), size_t(kFrames));
  for (size_t i = 1; i < kFrames; ++i) EXPECT_EQ(values[i], values[i - 1] + 1) << "frame " << i;
}
