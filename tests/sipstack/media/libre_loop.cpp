// Test libre loop: jobs cross to the loop thread through libre's message queue.
#include "sipstack/media/libre_loop.h"

#include <re.h>

#include <future>

namespace testsupport {
namespace {
enum { kJob = 1, kStop = 2 };
struct Job {
  const std::function<void()> *fn;
  std::promise<void> done;
};
}  // namespace

LibreLoop::LibreLoop() {
  libre_init();
  mqueue_alloc(&m_queue, &LibreLoop::handle, this);
  m_thread = std::thread([] { re_main(nullptr); });
}

LibreLoop::~LibreLoop() {
  mqueue_push(m_queue, kStop, nullptr);
  m_thread.join();
  mem_deref(m_queue);
  libre_close();
}

void LibreLoop::handle(int id, void *data, void *) {
  if (id == kStop) {
    re_cancel();
    return;
  }
  auto *job = static_cast<Job *>(data);
  (*job->fn)();
  job->done.set_value();
}

void LibreLoop::run(const std::function<void()> &fn) {
  Job job{&fn, {}};
  auto done = job.done.get_future();
  mqueue_push(m_queue, kJob, &job);
  done.wait();
}

}  // namespace testsupport
