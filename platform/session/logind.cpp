// logind over sd-bus. sd-bus connections are not shared between threads: the watch thread owns
// its connection, and every inhibitor request opens one of its own.
#include "platform/session/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/session/bounded_thread.h"

namespace platform {

namespace {

constexpr const char *LogindService = "org.freedesktop.login1";
constexpr const char *LogindPath = "/org/freedesktop/login1";
constexpr const char *LogindManager = "org.freedesktop.login1.Manager";

struct BusDeleter {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

BusPtr openSystemBus(std::string *error) {
  sd_bus *bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    if (error) *error = std::string("system bus: ") + strerror(-r);
    return nullptr;
  }
  return BusPtr(bus);
}

// How long the bus may wait before sd_bus_process has work of its own (a method call's time-out):
// -1 for no limit, rounded up to whole milliseconds.
int busTimeoutMs(sd_bus *bus) {
  uint64_t at = 0;  // CLOCK_MONOTONIC, microseconds
  if (sd_bus_get_timeout(bus, &at) < 0 || at == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  if (at <= nowUs) return 0;
  return static_cast<int>(std::min<uint64_t>((at - nowUs + 999) / 1000, std::numeric_limits<int>::max()));
}

}  // namespace

InhibitorLock &InhibitorLock::operator=(InhibitorLock &&other) noexcept {
  if (this != &other) {
    Release();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

void InhibitorLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

InhibitorLock TakeInhibitor(const std::string &what, const std::string &who, const std::string &why,
                            const std::string &mode, std::string *error) {
  BusPtr bus = openSystemBus(error);
  if (!bus) return {};
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(bus.get(), LogindService, LogindPath, LogindManager, "Inhibit", &busError, &reply,
                             "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
  if (r < 0) {
    if (error) *error = std::string("Inhibit: ") + (busError.message ? busError.message : strerror(-r));
    sd_bus_error_free(&busError);
    return {};
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the message: keep a copy of our own.
  int own = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  if (own < 0 && error) *error = "Inhibit: no descriptor in the answer";
  return InhibitorLock(own);
}

struct SleepWatch::State {
  Callbacks callbacks;
  std::string who;
  mutable std::mutex lockMutex;
  InhibitorLock delay;  // guarded by lockMutex
  BusPtr bus;           // used only by the watch thread after Start
  sd_bus_slot *slot = nullptr;
  BoundedThread thread;

  void takeDelay() {
    InhibitorLock lock = TakeInhibitor("sleep", who, "Ends calls and the SIP session before sleep", "delay");
    std::lock_guard<std::mutex> guard(lockMutex);
    delay = std::move(lock);
  }

  ~State() {
    if (slot) sd_bus_slot_unref(slot);
  }

  static int onPrepareForSleep(sd_bus_message *message, void *userdata, sd_bus_error *) {
    auto *state = static_cast<State *>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    if (sleeping) {
      if (state->callbacks.willSleep) state->callbacks.willSleep();
    } else {
      {
        std::lock_guard<std::mutex> guard(state->lockMutex);
        state->delay.Release();  // a sleep that was not handled in time
      }
      state->takeDelay();
      if (state->callbacks.didWake) state->callbacks.didWake();
    }
    return 0;
  }
};

SleepWatch::SleepWatch() : m_state(std::make_shared<State>()) {}

SleepWatch::~SleepWatch() { Stop(std::chrono::milliseconds(1000)); }

bool SleepWatch::Start(Callbacks callbacks, const std::string &who, std::string *error) {
  m_state->callbacks = std::move(callbacks);
  m_state->who = who;
  m_state->bus = openSystemBus(error);
  if (!m_state->bus) return false;
  int r = sd_bus_match_signal(m_state->bus.get(), &m_state->slot, LogindService, LogindPath, LogindManager,
                              "PrepareForSleep", &State::onPrepareForSleep, m_state.get());
  if (r < 0) {
    if (error) *error = std::string("PrepareForSleep subscription: ") + strerror(-r);
    m_state->bus.reset();
    return false;
  }
  m_state->takeDelay();
  std::shared_ptr<State> state = m_state;
  m_state->thread.start("sleep watch", [state](BoundedThread::Control &control) {
    sd_bus *bus = state->bus.get();
    while (!control.stop.raised()) {
      int r;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      const int fd = r < 0 ? r : sd_bus_get_fd(bus);
      const int events = fd < 0 ? fd : sd_bus_get_events(bus);
      if (events < 0) {
        // Bus gone: no more notices for this run; wait for the stop flag.
        while (!control.waitForStop(std::chrono::hours(24))) {
        }
        break;
      }
      // Asleep until the bus has something or a stop comes (sd_bus_wait, with the stop added).
      control.stop.waitForFd(fd, static_cast<short>(events), busTimeoutMs(bus));
    }
  });
  return true;
}

void SleepWatch::SleepHandled() {
  std::lock_guard<std::mutex> guard(m_state->lockMutex);
  m_state->delay.Release();
}

bool SleepWatch::HoldingDelay() const {
  std::lock_guard<std::mutex> guard(m_state->lockMutex);
  return m_state->delay.held();
}

bool SleepWatch::Stop(std::chrono::milliseconds limit) {
  bool ended = m_state->thread.stopAndJoin(limit);
  std::lock_guard<std::mutex> guard(m_state->lockMutex);
  m_state->delay.Release();
  return ended;
}

}  // namespace platform
