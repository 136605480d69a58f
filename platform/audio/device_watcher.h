// Notifications of sound devices coming and going and of the default output changing, across
// sound server restarts.
#pragma once

#include "platform/audio/pulse_context.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::audio {

class DeviceWatcher {
 public:
  struct Callbacks {
    std::function<void()> devicesChanged;        // a source or sink was added or removed
    std::function<void()> defaultOutputChanged;  // the server's default sink is another one
  };

  DeviceWatcher() = default;
  // Stops watching; no callback runs after the destructor returned.
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher &) = delete;
  DeviceWatcher &operator=(const DeviceWatcher &) = delete;

  // Connects to the sound server and starts watching. 0, or ECONNREFUSED / ETIMEDOUT when
  // there is no server now. Either way it keeps watching for good: a server that goes away
  // (restart, crash) or was not there yet is connected to as soon as it answers, with waits
  // of `backoff` between attempts; losing the server and finding it both count as a change
  // of the device set (devicesChanged). The callbacks run on the watcher's own threads, one
  // at a time; they must return quickly (post an event) and must not destroy the watcher.
  // Call once.
  int start(Callbacks callbacks, ReconnectBackoff backoff = {});

 private:
  int connect();  // m_ctx is null; on success m_ctx is the watched connection
  void run();
  void report(const std::function<void()> &callback);
  static void handleEvent(pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *self);
  static void handleServerInfo(pa_context *c, const pa_server_info *info, void *self);

  Callbacks m_callbacks;
  ReconnectBackoff m_backoff;
  std::mutex m_reportMutex;  // held while a callback runs: one at a time
  std::unique_ptr<PulseContext> m_ctx;  // the connection thread's alone
  std::string m_defaultSink;  // guarded by m_ctx's loop lock: read and written in loop callbacks
  std::mutex m_mutex;         // guards m_stop, m_lost
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_lost = false;  // m_ctx's server went away
  std::thread m_thread;  // connects, and connects again
};

}  // namespace platform::audio
