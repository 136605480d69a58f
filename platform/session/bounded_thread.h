// A worker thread that is stopped by a flag and waited for with a time limit. A thread that
// does not end in time is left to finish on its own (detached), never killed: everything it
// uses lives in the shared state it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class BoundedThread {
 public:
  // What the worker sees: the stop flag and a wait that returns early when it is set.
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;  // guarded by mutex

    // Sleeps up to `period`; true when the stop flag is set (checked before and after).
    bool waitForStop(std::chrono::milliseconds period) {
      std::unique_lock<std::mutex> lock(mutex);
      return wake.wait_for(lock, period, [this] { return stop.load(); });
    }
  };

  BoundedThread() = default;
  ~BoundedThread() { stopAndJoin(std::chrono::milliseconds(1000)); }
  BoundedThread(const BoundedThread &) = delete;
  BoundedThread &operator=(const BoundedThread &) = delete;

  // Starts `body` on a new thread. It must return soon after control.stop becomes true.
  void start(std::function<void(Control &)> body) {
    stopAndJoin(std::chrono::milliseconds(1000));
    m_control = std::make_shared<Control>();
    auto control = m_control;
    m_thread = std::thread([control, body = std::move(body)] {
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

  // Sets the stop flag and waits up to `limit`. True when the thread ended (or none ran);
  // false when it was still running and has been detached.
  bool stopAndJoin(std::chrono::milliseconds limit) {
    if (m_control) {
      std::lock_guard<std::mutex> lock(m_control->mutex);
      m_control->stop = true;
      m_control->wake.notify_all();
    }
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
