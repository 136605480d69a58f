// WAVE player port: errors by kind, looping, and a paused player keeping its place.
#include "sipstack/media/wav_player_port.h"

#include "platform/audio/wav_file.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/test_ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sipstack::media;

// Each failed load returns a status naming its own cause, and the port pointer stays empty after
// all three.
TEST(WavPlayerPort, FileErrorsHaveTheirOwnStatus) {
  testsupport::TempDir dir;
  std::ofstream(dir / "text.wav") << "this is not a sound";
  std::shared_ptr<WavPlayerPort> port;
  EXPECT_EQ(WavPlayerPort::load((dir / "missing.wav").string(), port), kMediaFileNotFound);
  EXPECT_EQ(WavPlayerPort::load((dir / "text.wav").string(), port), kMediaFileFormat);
  EXPECT_EQ(WavPlayerPort::load(dir.path().string(), port), kMediaFileUnreadable);  // a folder
  EXPECT_FALSE(port);
}

TEST(WavPlayerPort, LoopsAndContinuesWhereItStoppedWhenNobodyListened) {
  testsupport::TempDir dir;
  // A ramp at the bridge rate: every sample tells its own position.
  platform::audio::MonoSound ramp{ConferenceBridge::kSampleRate, {}};
  // 1000 samples is not a multiple of the frame size, so the loop wraps in the middle of a frame.
  for (int i = 0; i < 1000; ++i) ramp.samples.push_back(int16_t(i));
  ASSERT_EQ(platform::audio::writeWavFile((dir / "ramp.wav").string(), ramp), 0);
  std::shared_ptr<WavPlayerPort> player;
  ASSERT_EQ(WavPlayerPort::load((dir / "ramp.wav").string(), player), kMediaOk);

  auto device = std::make_shared<testsupport::RecorderPort>();
  ConferenceBridge bridge(device);
  int p = -1, r = -1;
  auto rec = std::make_shared<testsupport::RecorderPort>();
  bridge.addPort(player, p);
  bridge.addPort(rec, r);
  bridge.connect(p, r);
  for (int i = 0; i < 4; ++i) bridge.runCycle();  // 1280 samples: wrapped once
  auto got = rec->samples();
  // Four cycles giving 1280 samples means 320 per frame; index 999 is the ramp's last sample and
  // index 1000 its first again.
  ASSERT_EQ(got.size(), 1280u);
  EXPECT_EQ(got[999], 999);
  EXPECT_EQ(got[1000], 0);
  bridge.disconnect(p, r);  // "stop"
  // Ten unheard cycles would move a player that advanced on every cycle by 3200 samples, so the
  // check below shows it did not.
  for (int i = 0; i < 10; ++i) bridge.runCycle();
  // Drops anything written while unconnected, so only the next cycle is checked.
  rec->restart();
  bridge.connect(p, r);  // "start" again
  bridge.runCycle();
  got = rec->samples();
  // 1280 samples played, minus one full pass of 1000, leaves the player at 280.
  ASSERT_EQ(got.size(), size_t(ConferenceBridge::kFrameSamples));
  EXPECT_EQ(got[0], 280);  // where it stopped
}
