// A worker thread that is stopped by a flag and waited for with a time limit. A thread that
// does not end in time is left to finish on its own (detached), never killed: everything it
// uses lives in the shared state it holds.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/session/stop_signal.h"

namespace platform {

class BoundedThread {
 public:
  // What the worker sees: the stop request, and whether the body has ended.
  struct Control {
    StopSignal stop;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;  // guarded by mutex

    // Sleeps up to `period`; true when the stop flag is set (checked before and after).
    bool waitForStop(std::chrono::milliseconds period) { return stop.waitFor(period); }
  };

  BoundedThread() = default;
  ~BoundedThread() { stopAndJoin(std::chrono::milliseconds(1000)); }
  BoundedThread(const BoundedThread &) = delete;
  BoundedThread &operator=(const BoundedThread &) = delete;

  // Starts `body` on a new thread named `name` (as ps and /proc show it; cut to 15 characters).
  // The body must return soon after control.stop is raised.
  void start(const std::string &name, std::function<void(Control &)> body) {
    stopAndJoin(std::chrono::milliseconds(1000));
    m_control = std::make_shared<Control>();
    auto control = m_control;
    m_thread = std::thread([control, name = name.substr(0, 15), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      body(*control);
      std::lock_guard<std::mutex> lock(control->mutex);
      control->finished = true;
      control->wake.notify_all();
    });
  }

  bool running() const {
    if (!m_control) return false;
    std::lock_guard<std::mutex> lock(m_control->mutex);
    return !m_control->finished;
  }

  // Raises the stop flag without waiting for the thread.
  void requestStop() {
    if (m_control) m_control->stop.raise();
  }

  // Raises the stop flag and waits up to `limit`. True when the thread ended (or none ran);
  // false when it was still running and has been detached.
  bool stopAndJoin(std::chrono::milliseconds limit) {
    requestStop();
    return joinWithin(limit);
  }

  // Waits up to `limit` for the thread to end without raising its stop flag (for a body that
  // watches a flag of its own). True when it ended (or none ran); false when it was still
  // running and has been detached: it finishes on its own, never killed mid-work.
  bool joinWithin(std::chrono::milliseconds limit) {
    if (!m_thread.joinable()) return true;
    bool ended;
    {
      std::unique_lock<std::mutex> lock(m_control->mutex);
      ended = m_control->wake.wait_for(lock, limit, [this] { return m_control->finished; });
    }
    if (ended) {
      m_thread.join();
    } else {
      m_thread.detach();
    }
    m_control.reset();
    return ended;
  }

 private:
  std::shared_ptr<Control> m_control;
  std::thread m_thread;
};

}  // namespace platform
