// The conference bridge: slots of ports, one-way connections, levels, a 20 ms clock.
#pragma once

#include "platform/audio/audio_thread_priority.h"
#include "sipstack/media/bridge_port.h"

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sipstack::media {

class ConferenceBridge {
 public:
  static constexpr unsigned kSampleRate = 16000;
  static constexpr unsigned kFrameMs = 20;
  static constexpr unsigned kFrameSamples = kSampleRate * kFrameMs / 1000;
  static constexpr int kMaxSlots = 64;

  // Slot 0 holds `devicePort` (the sound device: its capture is the source, its playback the
  // sink) for the bridge's whole life. The clock is not running yet.
  explicit ConferenceBridge(std::shared_ptr<BridgePort> devicePort);
  // Stops the clock.
  ~ConferenceBridge();
  ConferenceBridge(const ConferenceBridge &) = delete;
  ConferenceBridge &operator=(const ConferenceBridge &) = delete;

  // Starts / stops the clock thread that runs a cycle every 20 ms while the bridge carries
  // anything (a connection, or a port besides the device that needs idle cycles); with nothing
  // to carry it rests without waking until a port or a connection comes, whose first cycle then
  // runs at once.
  // Idempotent. Any thread except the clock thread.
  void start();
  void stop();

  // Puts a port into the lowest free slot in [1, kMaxSlots) and writes it to `slot`.
  // 0, or kMediaBridgeFull. Any thread.
  int addPort(std::shared_ptr<BridgePort> port, int &slot);
  // Removes the port of `slot` (>= 1) and every connection to and from it; once this returns
  // the bridge never calls the port again. 0, or kMediaInvalidSlot. Any thread.
  int removePort(int slot);

  // One-way connection: `source`'s frames are mixed into what `sink` receives. Connecting
  // twice, or disconnecting what is not connected, succeeds. kMediaInvalidSlot when either
  // slot holds no port. Any thread.
  int connect(int source, int sink);
  int disconnect(int source, int sink);
  bool isConnected(int source, int sink) const;
  // Level factors (>= 0, finite; 1.0 unchanged, 0 silent): rx scales what the slot's port
  // produces, tx what is mixed for it. Results are clipped to 16 bits. kMediaInvalidSlot,
  // kMediaInvalidLevel. Any thread.
  int adjustRxLevel(int slot, float level);
  int adjustTxLevel(int slot, float level);
  // True when `slot` holds a port.
  bool hasPort(int slot) const;

  // Runs one cycle now: reads every port that someone listens to, mixes, writes every port.
  // The clock thread calls it; tests may call it while the clock is stopped.
  void runCycle() { cycle(false); }
  // Cycles run so far.
  uint64_t cycles() const { return m_cycles.load(); }

 private:
  struct Slot {
    std::shared_ptr<BridgePort> port;
    std::bitset<kMaxSlots> sinks;  // slots this one is connected to
    float rxLevel = 1.0f;
    float txLevel = 1.0f;
  };
  // Cycles whose frames for the sound device's listeners may wait for a late recording.
  static constexpr unsigned kMaxDeferred = 2;

  bool validSlot(int slot) const { return slot >= 0 && slot < kMaxSlots && m_slots[size_t(slot)].port; }
  void clockLoop();
  // Nothing to carry: no connection, and no port besides the device that needs idle cycles.
  // m_mutex not held.
  bool resting() const;
  // Tells a resting clock that a port or a connection came.
  void wakeClock();
  // One cycle. `deviceLate`: the sound device is heard and its frame is not recorded yet; the
  // ports that listen to it get this cycle's frame once it is (up to kMaxDeferred cycles).
  void cycle(bool deviceLate);
  // Reads slot `s`'s next frame into m_in (rx level applied); false for "nothing". m_mutex held.
  bool readSource(size_t s);
  // Writes m_mix, with `sink`'s tx level and clipped, to its port. m_mutex held.
  void writeMix(Slot &sink);
  // Writes the oldest deferred cycle with the device's next frame (silence when it has none).
  // m_mutex held.
  void completeOldestDeferred();
  // The same for the clock thread, once the device's frame is ready; true when more wait.
  bool completeDeferredOnTime();

  // Guards m_slots and the frame buffers; held for a whole cycle, so a thread that holds it
  // while the clock waits runs at the clock's priority.
  mutable platform::audio::AudioMutex m_mutex;
  std::vector<Slot> m_slots;
  std::vector<int16_t> m_in;   // one input frame per slot
  std::vector<bool> m_haveIn;
  std::vector<int32_t> m_mix;
  std::vector<int16_t> m_out;
  std::atomic<uint64_t> m_cycles{0};
  // Deferred cycles, a ring from m_firstDeferred: which sinks wait, and their mix without the
  // device.
  unsigned m_deferred = 0, m_firstDeferred = 0;
  bool m_deviceOnTime = false;  // the device's last frame came in its cycle: it may be waited for
  std::bitset<kMaxSlots> m_deferredSinks[kMaxDeferred];
  std::vector<int32_t> m_deferredMix;  // kMaxDeferred x kMaxSlots frames

  std::mutex m_clockMutex;  // guards m_running, m_woken and the clock thread handle
  std::condition_variable m_clockWake;
  bool m_running = false;
  bool m_woken = false;  // a port or connection came since the clock last looked
  std::thread m_clock;
};

}  // namespace sipstack::media
