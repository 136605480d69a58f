// A connection to the PulseAudio server (or PipeWire's Pulse server) with its own event thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace platform::audio {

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
  bool connected() const { return m_context != nullptr; }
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
};

}  // namespace platform::audio
