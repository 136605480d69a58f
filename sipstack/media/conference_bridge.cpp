// Conference bridge: per-cycle read of heard sources, per-sink mix with levels and clipping.
#include "sipstack/media/conference_bridge.h"

#include "platform/audio/audio_thread_priority.h"
#include "sipstack/media/media_status.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sipstack::media {
namespace {

int16_t clip(int32_t v) { return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

bool validLevel(float level) { return std::isfinite(level) && level >= 0.0f; }

}  // namespace

ConferenceBridge::ConferenceBridge(std::shared_ptr<BridgePort> devicePort)
    : m_slots(kMaxSlots), m_in(size_t(kMaxSlots) * kFrameSamples), m_haveIn(kMaxSlots), m_mix(kFrameSamples),
      m_out(kFrameSamples), m_deferredMix(size_t(kMaxDeferred) * kMaxSlots * kFrameSamples) {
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
    // An idle softphone has nothing to mix: the clock sleeps instead of waking 50 times a second.
    // What comes (addPort, connect) sets m_woken before it wakes the clock, so a change between
    // the look and the wait is not missed.
    m_woken = false;
    lock.unlock();
    const bool rest = resting();
    lock.lock();
    if (rest) {
      m_clockWake.wait(lock, [this] { return !m_running || m_woken; });
      // The first cycle after the rest runs at once: a call's first frame or a tone is not delayed.
      next = clock::now() - frame;
      continue;
    }
    next += frame;
    lock.unlock();
    // The cycles keep the system's time, 50 a second, whatever the sound device's clock: the
    // device's port resamples its recording and its playback to that pace (a device slightly
    // fast or slow neither sends more or fewer packets nor builds up delay). A recording the
    // sound server delivers late (20-40 ms now and then on a busy machine) does not hold up the
    // speaker and the other sinks: their cycle runs on time, and the device's listeners get
    // their frames once it is recorded (see cycle()), before the next cycle if it comes by then.
    bool deviceHeard, deferred, onArrival;
    {
      std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
      deviceHeard = m_slots[0].sinks.any();
      deferred = m_deferred != 0;
      onArrival = deviceHeard && m_slots[0].port->readsOnArrival();
    }
    while (deferred && deviceHeard && m_slots[0].port->waitFrameReady(next)) deferred = completeDeferredOnTime();
    lock.lock();
    if (m_clockWake.wait_until(lock, next, [this] { return !m_running; })) break;
    lock.unlock();
    // A cycle owed after a stall waits for the device's frame as long as one on time does: a
    // machine that stood still held up the sound server too, which hands over what it recorded
    // a moment after this thread runs again. Cycles catch up back to back only as fast as the
    // recording comes, rather than run ahead of it and cut it.
    // A cycle on time does not wait for a device read on arrival: the wait would hold up its
    // playback writes, by a time that moves with the device's clock.
    const auto now = clock::now();
    const auto due = std::max(next, now);
    const bool onTime = now - next < frame / 4;
    const bool ready =
        deviceHeard && m_slots[0].port->waitFrameReady(onArrival && onTime ? due : due + frame / 2);
    cycle(deviceHeard && !ready);
    lock.lock();
    // After a stall (suspended process, overloaded machine) go on from now instead of running a
    // burst of cycles to catch up.
    if (clock::now() - next > 5 * frame) next = clock::now();
  }
}

bool ConferenceBridge::resting() const {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (m_deferred != 0) return false;
  for (size_t s = 0; s < kMaxSlots; ++s) {
    const Slot &slot = m_slots[s];
    if (slot.sinks.any() || (s != 0 && slot.port && slot.port->needsIdleCycles())) return false;
  }
  return true;
}

void ConferenceBridge::wakeClock() {
  {
    std::lock_guard<std::mutex> g(m_clockMutex);
    m_woken = true;
  }
  m_clockWake.notify_all();
}

int ConferenceBridge::addPort(std::shared_ptr<BridgePort> port, int &slot) {
  int found = -1;
  {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    for (int s = 1; s < kMaxSlots && found < 0; ++s) {
      if (!m_slots[size_t(s)].port) {
        m_slots[size_t(s)] = Slot{std::move(port), {}, 1.0f, 1.0f};
        found = s;
      }
    }
  }
  if (found < 0) return kMediaBridgeFull;
  slot = found;
  wakeClock();
  return kMediaOk;
}

int ConferenceBridge::removePort(int slot) {
  std::shared_ptr<BridgePort> gone;  // released after the lock, in case it is the last owner
  {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    if (slot == 0 || !validSlot(slot)) return kMediaInvalidSlot;
    gone = std::move(m_slots[size_t(slot)].port);
    m_slots[size_t(slot)] = Slot{};
    for (auto &s : m_slots) s.sinks.reset(size_t(slot));
    for (auto &d : m_deferredSinks) d.reset(size_t(slot));  // a new port there gets no old frame
  }
  return kMediaOk;
}

int ConferenceBridge::connect(int source, int sink) {
  {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    if (!validSlot(source) || !validSlot(sink)) return kMediaInvalidSlot;
    m_slots[size_t(source)].sinks.set(size_t(sink));
  }
  wakeClock();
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

bool ConferenceBridge::readSource(size_t s) {
  Slot &slot = m_slots[s];
  int16_t *frame = &m_in[s * kFrameSamples];
  if (!slot.port->readFrame(frame)) return false;
  if (slot.rxLevel != 1.0f)
    for (unsigned i = 0; i < kFrameSamples; ++i) frame[i] = clip(int32_t(std::lrint(frame[i] * slot.rxLevel)));
  return true;
}

void ConferenceBridge::writeMix(Slot &sink) {
  if (sink.txLevel == 1.0f) {
    for (unsigned i = 0; i < kFrameSamples; ++i) m_out[i] = clip(m_mix[i]);
  } else {
    for (unsigned i = 0; i < kFrameSamples; ++i) m_out[i] = clip(int32_t(std::lrint(m_mix[i] * double(sink.txLevel))));
  }
  sink.port->writeFrame(m_out.data());
}

void ConferenceBridge::completeOldestDeferred() {
  const unsigned d = m_firstDeferred;
  const bool haveDevice = m_slots[0].port && readSource(0);
  const int16_t *device = &m_in[0];
  for (size_t k = 0; k < kMaxSlots; ++k) {
    if (!m_deferredSinks[d].test(k) || !m_slots[k].port) continue;
    const int32_t *mix = &m_deferredMix[(size_t(d) * kMaxSlots + k) * kFrameSamples];
    for (unsigned i = 0; i < kFrameSamples; ++i) m_mix[i] = mix[i] + (haveDevice ? device[i] : 0);
    writeMix(m_slots[k]);
  }
  m_deferredSinks[d].reset();
  m_firstDeferred = (m_firstDeferred + 1) % kMaxDeferred;
  --m_deferred;
}

bool ConferenceBridge::completeDeferredOnTime() {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  if (m_deferred == 0) return false;
  completeOldestDeferred();
  m_deviceOnTime = true;
  return m_deferred != 0;
}

void ConferenceBridge::cycle(bool deviceLate) {
  std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
  // Wait for a late device only while it keeps time: one that stopped recording (or never
  // paces, like the null device) must not make its listeners' frames come in bursts.
  const bool defer = deviceLate && m_deviceOnTime && m_deferred < kMaxDeferred;
  m_deviceOnTime = deviceLate ? defer : m_slots[0].sinks.any();
  // Not waited for (any more): the deferred cycles go out now, with what the device has.
  while (!defer && m_deferred > 0) completeOldestDeferred();
  for (size_t s = 0; s < kMaxSlots; ++s) {
    Slot &slot = m_slots[s];
    m_haveIn[s] = false;
    if (!slot.port || slot.sinks.none()) continue;  // nobody listens: leave the port alone
    if (s == 0 && defer) continue;                  // read when its frame is recorded
    m_haveIn[s] = readSource(s);
  }
  // A device not waited for that had its frame after all keeps time again (one read on arrival
  // is late at every cycle's start).
  if (deviceLate && !defer && m_haveIn[0] && m_slots[0].port->readsOnArrival()) m_deviceOnTime = true;
  for (size_t k = 0; k < kMaxSlots; ++k) {
    Slot &sink = m_slots[k];
    if (!sink.port) continue;
    std::fill(m_mix.begin(), m_mix.end(), 0);
    for (size_t s = 0; s < kMaxSlots; ++s) {
      if (!m_haveIn[s] || !m_slots[s].sinks.test(k)) continue;
      const int16_t *frame = &m_in[s * kFrameSamples];
      for (unsigned i = 0; i < kFrameSamples; ++i) m_mix[i] += frame[i];
    }
    if (defer && m_slots[0].sinks.test(k)) {
      // This sink hears the device: its frame waits for the device's.
      const unsigned d = (m_firstDeferred + m_deferred) % kMaxDeferred;
      m_deferredSinks[d].set(k);
      std::copy(m_mix.begin(), m_mix.end(), m_deferredMix.begin() + long((size_t(d) * kMaxSlots + k) * kFrameSamples));
      continue;
    }
    writeMix(sink);
  }
  if (defer) ++m_deferred;
  m_cycles.fetch_add(1);
}

}  // namespace sipstack::media
