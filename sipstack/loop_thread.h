// The stack's worker thread: runs the libre main loop and executes work queued from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sipstack/status.h"

namespace sipstack {

class LoopThread {
 public:
  LoopThread() = default;
  ~LoopThread();
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  // Starts the thread, initialises libre there and runs `setup` on it before the loop begins.
  // Returns setup's status; on failure the thread has ended again.
  Status start(std::function<Status()> setup);
  // Runs fn on the loop thread and returns its status. On the loop thread itself fn runs at
  // once. kErrStackNotRunning when the loop has stopped or stops before fn ran.
  Status call(std::function<Status()> fn);
  // Queues fn to run on the loop thread after the work already queued; callable from the loop
  // thread too. False (fn dropped) once the loop has stopped.
  bool post(std::function<void()> fn);
  // Whether the caller is the loop thread.
  bool onLoopThread() const;
  // Whether the thread was started and not yet stopped.
  bool started() const { return m_thread.joinable(); }
  // Runs `shutdown` on the loop thread (it must end the loop with re_cancel, now or later), waits
  // for the thread; `teardown` runs on the loop thread after the loop ended, before libre closes.
  // Not from the loop thread.
  void stop(std::function<void()> shutdown, std::function<void()> teardown);

  // Whether the calling thread is the loop thread of any instance.
  static bool currentIsLoopThread();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> cancel;  // called instead of run when the loop has stopped
  };
  bool enqueue(Task task);
  void threadMain(std::function<Status()> setup, std::function<void(Status)> ready);
  void runQueued();
  void cancelQueued();
  static void onWake(int flags, void *arg);

  std::thread m_thread;
  std::atomic<std::thread::id> m_loopId{};
  int m_wakeFd = -1;
  std::function<void()> m_teardown;  // set before the loop is asked to stop

  std::mutex m_mutex;  // guards m_tasks and m_accepting
  std::deque<Task> m_tasks;
  bool m_accepting = false;
};

}  // namespace sipstack
