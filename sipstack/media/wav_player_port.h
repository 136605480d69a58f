// A looping sound-file player as a bridge port.
#pragma once

#include "sipstack/media/bridge_port.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sipstack::media {

class WavPlayerPort : public BridgePort {
 public:
  // Reads a WAVE file and converts it to the bridge rate. 0, or kMediaFileNotFound,
  // kMediaFileUnreadable, kMediaFileFormat. Any thread.
  static int load(const std::string &path, std::shared_ptr<WavPlayerPort> &out);

  // Plays on from where the last read stopped; at the end it starts again from the beginning.
  bool readFrame(int16_t *frame) override;
  void writeFrame(const int16_t *) override {}
  bool needsIdleCycles() const override { return false; }
  // Sample position of the next frame (bridge rate). Bridge clock thread or tests.
  size_t position() const { return m_pos; }

 private:
  std::vector<int16_t> m_samples;  // never empty
  size_t m_pos = 0;                // only the bridge cycle (under the bridge lock) moves it
};

}  // namespace sipstack::media
