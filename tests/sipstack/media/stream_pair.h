// Two call streams of two media engines talking RTP over loopback, each with a tone player
// and a recorder, for tests that listen to what really arrives.
#pragma once

#include "platform/audio/wav_file.h"
#include "sipstack/media/libre_loop.h"
#include "sipstack/media/media_engine.h"
#include "sipstack/media/signal_analysis.h"
#include "sipstack/media/test_ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace testsupport {

constexpr double kToneAmplitude = 8000;

// Writes a one-second looping tone (whole cycles, so the loop is seamless) at the bridge rate.
inline std::string writeTone(const TempDir &dir, int freq) {
  platform::audio::MonoSound s{sipstack::media::ConferenceBridge::kSampleRate, {}};
  s.samples = sineWave(freq, kToneAmplitude, s.sampleRate, s.sampleRate);
  std::string path = (dir / ("tone" + std::to_string(freq) + ".wav")).string();
  platform::audio::writeWavFile(path, s);
  return path;
}

// Records `ms` of what `rec` receives from now on.
inline std::vector<int16_t> listen(RecorderPort &rec, int ms) {
  rec.restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return rec.samples();
}

// One end: a call stream in an engine, a tone player feeding it, a recorder hearing it.
struct End {
  std::unique_ptr<sipstack::CallMedia> call;
  std::shared_ptr<RecorderPort> recorder = std::make_shared<RecorderPort>();
  int recorderSlot = -1;
  int playerSlot = -1;
};

inline sipstack::NegotiatedMedia negotiated(const sipstack::AudioFormat &codec, uint16_t remotePort,
                                            bool send = true, bool receive = true, int tePt = 101) {
  sipstack::NegotiatedMedia m;
  m.codec = codec;
  m.telephoneEventPt = tePt;
  m.remoteHost = "127.0.0.1";
  m.remotePort = remotePort;
  m.send = send;
  m.receive = receive;
  return m;
}

// Opens a call in `engine` on the loop thread, with a recorder slot listening to nothing yet.
inline End openEnd(LibreLoop &loop, sipstack::media::MediaEngine &engine) {
  End e;
  loop.run([&] { e.call = engine.create(1, "127.0.0.1"); });
  EXPECT_TRUE(e.call);
  engine.bridge().addPort(e.recorder, e.recorderSlot);
  return e;
}

// After update(): the tone player feeds the call, the call feeds the recorder.
inline void wire(sipstack::media::MediaEngine &engine, End &e, const std::string &tonePath) {
  ASSERT_GE(e.call->bridgeSlot(), 1);
  ASSERT_EQ(engine.createPlayer(tonePath, e.playerSlot), 0);
  ASSERT_EQ(engine.bridge().connect(e.playerSlot, e.call->bridgeSlot()), 0);
  ASSERT_EQ(engine.bridge().connect(e.call->bridgeSlot(), e.recorderSlot), 0);
}

inline void update(LibreLoop &loop, End &e, const sipstack::NegotiatedMedia &m) {
  loop.run([&] { e.call->update(m); });
}

inline void close(LibreLoop &loop, End &e) {
  loop.run([&] { e.call.reset(); });
}

}  // namespace testsupport
