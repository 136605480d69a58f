// Bridge ports for tests: a recorder of what the bridge mixes for it, and a source of fixed
// frames that counts how often it was read.
#pragma once

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/media_status.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

class RecorderPort : public sipstack::media::BridgePort {
 public:
  bool readFrame(int16_t *) override { return false; }
  void writeFrame(const int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_recording) m_samples.insert(m_samples.end(), frame, frame + sipstack::media::ConferenceBridge::kFrameSamples);
  }
  // Forgets what was recorded and records from now on.
  void restart() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_samples.clear();
    m_recording = true;
  }
  std::vector<int16_t> samples() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_samples;
  }

 private:
  mutable std::mutex m_mutex;  // guards both members
  std::vector<int16_t> m_samples;
  bool m_recording = true;
};

// Produces frames from a fixed pattern, or a constant, and counts reads.
class PatternPort : public sipstack::media::BridgePort {
 public:
  explicit PatternPort(std::vector<int16_t> pattern) : m_pattern(std::move(pattern)) {}
  bool readFrame(int16_t *frame) override {
    for (unsigned i = 0; i < sipstack::media::ConferenceBridge::kFrameSamples; ++i) {
      frame[i] = m_pattern[m_pos];
      m_pos = (m_pos + 1) % m_pattern.size();
    }
    m_reads.fetch_add(1);
    return true;
  }
  void writeFrame(const int16_t *) override {}
  int reads() const { return m_reads.load(); }

 private:
  std::vector<int16_t> m_pattern;
  size_t m_pos = 0;
  std::atomic<int> m_reads{0};
};

// Puts a call on `bridge` that hears the sound device (slot 0), and `played` on the device;
// returns the call, or null when the bridge refused a step.
inline std::shared_ptr<RecorderPort> callOnTheDevice(sipstack::media::ConferenceBridge &bridge,
                                                     std::shared_ptr<sipstack::media::BridgePort> played) {
  using sipstack::media::kMediaOk;
  auto call = std::make_shared<RecorderPort>();
  int callSlot = -1, playedSlot = -1;
  if (bridge.addPort(call, callSlot) != kMediaOk || bridge.addPort(std::move(played), playedSlot) != kMediaOk ||
      bridge.connect(0, callSlot) != kMediaOk || bridge.connect(playedSlot, 0) != kMediaOk)
    return nullptr;
  return call;
}

}  // namespace testsupport
