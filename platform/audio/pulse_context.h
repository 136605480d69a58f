// A connection to the PulseAudio server (or PipeWire's Pulse server) with its own event thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace platform::audio {

// How every connection and stream of this process presents itself to the sound server (and
// the desktop's volume control and policies): the application's name and icon name. Until it
// is set, a connection carries the client name given to connect(). Any thread.
void setSoundClientIdentity(const std::string &applicationName, const std::string &iconName);

// Waits between attempts to reach a sound server that is not there (yet): the first wait,
// doubled after each failed attempt up to the longest.
struct ReconnectBackoff {
  std::chrono::milliseconds first{200};
  std::chrono::milliseconds longest{2000};
  std::chrono::milliseconds after(std::chrono::milliseconds wait) const { return std::min(wait * 2, longest); }
};

// Owns a pa_threaded_mainloop and a connected pa_context. Every pa_* call on the context or
// its streams must be made while holding the loop lock (PulseContext::Lock), except from the
// loop's own callbacks, which already hold it.
class PulseContext {
 public:
  PulseContext() = default;
  ~PulseContext();
  PulseContext(const PulseContext &) = delete;
  PulseContext &operator=(const PulseContext &) = delete;

  // Connects to the server the environment names (PULSE_SERVER, else the user's default);
  // never spawns a server. 0, or ECONNREFUSED when no server answers within `timeoutMs`,
  // ENOMEM when the loop cannot be made. Call once, from any thread.
  int connect(const std::string &clientName, int timeoutMs = 3000);
  // Called once, on the loop's thread with the lock held, when the connection that connect()
  // made fails or ends (the server went away or restarted); a context never connects again.
  // It must return quickly and must not destroy the context. Set before connect().
  void setLostHandler(std::function<void()> handler) { m_onLost = std::move(handler); }
  bool connected() const { return m_context != nullptr; }
  // The server's name as it gave it when connect() succeeded ("pulseaudio", or "PulseAudio (on
  // PipeWire 1.0.5)" from PipeWire's Pulse server); empty when it did not say. A connection
  // never changes servers, so it is asked once. Any thread, once connect() returned.
  const std::string &serverName() const { return m_serverName; }
  // True while the server connection is up; caller holds the lock.
  bool good() const;

  pa_threaded_mainloop *loop() const { return m_loop; }
  pa_context *context() const { return m_context; }

  // Raises the event thread's scheduling for streams that carry live audio (see
  // raiseAudioThreadPriority); it takes effect on the thread's next turn. Any thread but the
  // loop's own; the connection must be up.
  void raiseLoopPriority();

  // Wakes threads waiting in waitFor(); callbacks call it after they changed what is waited on.
  void signal() const { pa_threaded_mainloop_signal(m_loop, 0); }
  // Waits (lock held) until `done` returns true, the connection fails or `timeoutMs` passes.
  // Returns done()'s final value.
  bool waitFor(const std::function<bool()> &done, int timeoutMs);
  // Runs `op` to completion (lock held); false when it failed or timed out (then cancelled).
  bool complete(pa_operation *op, int timeoutMs);

  // Scoped hold of the loop lock; a no-op on a context that never connected.
  class Lock {
   public:
    explicit Lock(const PulseContext &c) : m_loop(c.m_loop) { if (m_loop) pa_threaded_mainloop_lock(m_loop); }
    ~Lock() { if (m_loop) pa_threaded_mainloop_unlock(m_loop); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    pa_threaded_mainloop *m_loop;
  };

 private:
  static void handleState(pa_context *c, void *self);
  pa_threaded_mainloop *m_loop = nullptr;
  pa_context *m_context = nullptr;
  std::function<void()> m_onLost;
  std::string m_serverName;     // set by connect(), before it returns
  bool m_up = false;            // connect() saw the connection ready; loop lock
  bool m_lostReported = false;  // loop lock
};

}  // namespace platform::audio
