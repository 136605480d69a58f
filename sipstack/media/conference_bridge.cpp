// Conference bridge: per-cycle read of heard sources, per-sink mix with levels and clipping.
#include "sipstack/media/conference_bridge.h"

#include "platform/audio/audio_thread_priority.h"
#include "sipstack/media/media_status.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

namespace sipstack::media {
namespace {

int16_t clip(int32_t v) { return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

bool validLevel(float level) { return std::isfinite(level) && level >= 0.0f; }

}  // namespace

ConferenceBridge::ConferenceBridge(std::shared_ptr<BridgePort> devicePort)
    : m_slots(kMaxSlots), m_in(size_t(kMaxSlots) * kFrameSamples), m_haveIn(kMaxSlots), m_mix(kFrameSamples),
      m_out(kFrameSamples) {
  m_slots[0].port = std::move(devicePort);
}

ConferenceBridge::~ConferenceBridge() { stop(); }

void ConferenceBridge::start() {
  std::lock_guard<std::mutex> g(m_clockMutex);
  if (m_running) return;
  m_running = true;
  m_clock = std::thread([this] { clockLoop(); });
}

void ConferenceBridge::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_clockMutex);
    if (!m_running) return;
    m_running = false;
    t = std::move(m_clock);
  }
  m_clockWake.notify_all();
  t.join();
}

void ConferenceBridge::clockLoop() {
  // Every cycle feeds the sound device and the calls: a busy machine must not hold it up.
  platform::audio::raiseAudioThreadPriority();
  pthread_setname_np(pthread_self(), "media clock");
  using clock = std::chrono::steady_clock;
  const auto frame = std::chrono::milliseconds(kFrameMs);
  auto next = clock::now();
  std::unique_lock<std::mutex> lock(m_clockMutex);
  while (m_running) {
    next += frame;
    lock.unlock();
    // A sound device that records and is heard sets the pace: the cycle runs when its frame is
    // recorded (a little late at most), and the timer takes over when it stops.
    bool deviceHeard;
    {
      std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
      deviceHeard = m_slots[0].sinks.any();
    }
    const bool paced = deviceHeard && m_slots[0].port->waitFrameReady(next + frame / 2);
    lock.lock();
    if (!paced && m_clockWake.wait_until(lock, next, [this] { return !m_running; })) break;
    if (!m_running) break;
    lock.unlock();
    runCycle();
    lock.lock();
    if (paced) {
      next = clock::now();
    } else if (clock::now() - next > 5 * frame) {
      // After a stall (suspended process, overloaded machine) go on from now instead of
      // running a burst of cycles to catch up.
      next = clock::now();
    }
  }
}

int ConferenceBridge::addPort(std::shared_ptr<BridgePort> port, int &slot) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  for (int s = 1; s < kMaxSlots; ++s) {
    if (!m_slots[size_t(s)].port) {
      m_slots[size_t(s)] = Slot{std::move(port), {}, 1.0f, 1.0f};
      slot = s;
      return kMediaOk;
    }
  }
  return kMediaBridgeFull;
}

int ConferenceBridge::removePort(int slot) {
  std::shared_ptr<BridgePort> gone;  // released after the lock, in case it is the last owner
  {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    if (slot == 0 || !validSlot(slot)) return kMediaInvalidSlot;
    gone = std::move(m_slots[size_t(slot)].port);
    m_slots[size_t(slot)] = Slot{};
    for (auto &s : m_slots) s.sinks.reset(size_t(slot));
  }
  return kMediaOk;
}

int ConferenceBridge::connect(int source, int sink) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!validSlot(source) || !validSlot(sink)) return kMediaInvalidSlot;
  m_slots[size_t(source)].sinks.set(size_t(sink));
  return kMediaOk;
}

int ConferenceBridge::disconnect(int source, int sink) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!validSlot(source) || !validSlot(sink)) return kMediaInvalidSlot;
  m_slots[size_t(source)].sinks.reset(size_t(sink));
  return kMediaOk;
}

bool ConferenceBridge::isConnected(int source, int sink) const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return validSlot(source) && validSlot(sink) && m_slots[size_t(source)].sinks.test(size_t(sink));
}

bool ConferenceBridge::hasPort(int slot) const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  return validSlot(slot);
}

int ConferenceBridge::adjustRxLevel(int slot, float level) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!validSlot(slot)) return kMediaInvalidSlot;
  if (!validLevel(level)) return kMediaInvalidLevel;
  m_slots[size_t(slot)].rxLevel = level;
  return kMediaOk;
}

int ConferenceBridge::adjustTxLevel(int slot, float level) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (!validSlot(slot)) return kMediaInvalidSlot;
  if (!validLevel(level)) return kMediaInvalidLevel;
  m_slots[size_t(slot)].txLevel = level;
  return kMediaOk;
}

void ConferenceBridge::runCycle() {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  for (size_t s = 0; s < kMaxSlots; ++s) {
    Slot &slot = m_slots[s];
    m_haveIn[s] = false;
    if (!slot.port || slot.sinks.none()) continue;  // nobody listens: leave the port alone
    int16_t *frame = &m_in[s * kFrameSamples];
    if (!slot.port->readFrame(frame)) continue;
    m_haveIn[s] = true;
    if (slot.rxLevel != 1.0f)
      for (unsigned i = 0; i < kFrameSamples; ++i) frame[i] = clip(int32_t(std::lrint(frame[i] * slot.rxLevel)));
  }
  for (size_t k = 0; k < kMaxSlots; ++k) {
    Slot &sink = m_slots[k];
    if (!sink.port) continue;
    std::fill(m_mix.begin(), m_mix.end(), 0);
    for (size_t s = 0; s < kMaxSlots; ++s) {
      if (!m_haveIn[s] || !m_slots[s].sinks.test(k)) continue;
      const int16_t *frame = &m_in[s * kFrameSamples];
      for (unsigned i = 0; i < kFrameSamples; ++i) m_mix[i] += frame[i];
    }
    if (sink.txLevel == 1.0f) {
      for (unsigned i = 0; i < kFrameSamples; ++i) m_out[i] = clip(m_mix[i]);
    } else {
      for (unsigned i = 0; i < kFrameSamples; ++i) m_out[i] = clip(int32_t(std::lrint(m_mix[i] * double(sink.txLevel))));
    }
    sink.port->writeFrame(m_out.data());
  }
  m_cycles.fetch_add(1);
}

}  // namespace sipstack::media
