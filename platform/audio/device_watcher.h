// Notifications of sound devices coming and going and of the default output changing.
#pragma once

#include "platform/audio/pulse_context.h"

#include <functional>
#include <memory>
#include <string>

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

  // Connects to the sound server and starts watching. 0, or ECONNREFUSED / ETIMEDOUT.
  // The callbacks run on the watcher's own thread, one at a time; they must return quickly
  // (post an event) and must not destroy the watcher. Call once.
  int start(Callbacks callbacks);

 private:
  static void handleEvent(pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *self);
  static void handleServerInfo(pa_context *c, const pa_server_info *info, void *self);
  PulseContext m_ctx;
  Callbacks m_callbacks;
  std::string m_defaultSink;  // guarded by the loop lock: read and written in loop callbacks
};

}  // namespace platform::audio
