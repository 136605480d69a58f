// A libre main loop on its own thread, as the SIP stack runs it, for tests of code that must
// live on that thread.
#pragma once

#include <functional>
#include <thread>

struct mqueue;

namespace testsupport {

class LibreLoop {
 public:
  LibreLoop();
  // Stops the loop, joins it and closes libre.
  ~LibreLoop();
  LibreLoop(const LibreLoop &) = delete;
  LibreLoop &operator=(const LibreLoop &) = delete;

  // Runs `job` on the loop thread and waits for it.
  void run(const std::function<void()> &job);

 private:
  static void handle(int id, void *data, void *self);
  struct mqueue *m_queue = nullptr;
  std::thread m_thread;
};

}  // namespace testsupport
