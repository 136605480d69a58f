// The worker thread with the libre main loop and its cross-thread work queue.
#include "sipstack/loop_thread.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

extern "C" {
#include <re.h>
}

namespace sipstack {
namespace {
thread_local bool t_isLoopThread = false;
}

LoopThread::~LoopThread() {
  if (m_thread.joinable()) stop([] { re_cancel(); }, [] {});
}

bool LoopThread::currentIsLoopThread() { return t_isLoopThread; }

bool LoopThread::onLoopThread() const { return m_loopId.load() == std::this_thread::get_id(); }

Status LoopThread::start(std::function<Status()> setup) {
  if (m_thread.joinable()) return kErrExists;
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) return statusFromErrno(errno);
  std::promise<Status> ready;
  std::future<Status> result = ready.get_future();
  m_thread = std::thread([this, setup = std::move(setup), &ready]() mutable {
    threadMain(std::move(setup), [&ready](Status status) { ready.set_value(status); });
  });
  const Status status = result.get();
  if (status != kSuccess) {
    m_thread.join();
    close(m_wakeFd);
    m_wakeFd = -1;
  }
  return status;
}

void LoopThread::threadMain(std::function<Status()> setup, std::function<void(Status)> ready) {
  t_isLoopThread = true;
  // A peer that closes its TCP connection must give the writer EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  m_loopId.store(std::this_thread::get_id());
  int err = libre_init();
  if (err) {
    m_loopId.store({});
    ready(statusFromErrno(err));
    return;
  }
  err = fd_listen(m_wakeFd, FD_READ, onWake, this);
  Status status = err ? statusFromErrno(err) : setup();
  if (status != kSuccess) {
    fd_close(m_wakeFd);
    if (m_teardown) m_teardown();
    libre_close();
    m_loopId.store({});
    ready(status);
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_accepting = true;
  }
  ready(kSuccess);
  re_main(nullptr);
  cancelQueued();
  fd_close(m_wakeFd);
  if (m_teardown) m_teardown();
  libre_close();
  m_loopId.store({});
}

void LoopThread::onWake(int flags, void *arg) {
  auto *self = static_cast<LoopThread *>(arg);
  if (!(flags & FD_READ)) return;
  uint64_t count = 0;
  while (read(self->m_wakeFd, &count, sizeof count) == sizeof count) {
  }
  self->runQueued();
}

void LoopThread::runQueued() {
  while (true) {
    Task task;
    {
      std::lock_guard lock(m_mutex);
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task.run();
  }
}

void LoopThread::cancelQueued() {
  std::deque<Task> left;
  {
    std::lock_guard lock(m_mutex);
    m_accepting = false;
    left.swap(m_tasks);
  }
  for (Task &task : left) {
    if (task.cancel) task.cancel();
  }
}

bool LoopThread::enqueue(Task task) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_accepting) return false;
    m_tasks.push_back(std::move(task));
  }
  const uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  (void)!write(m_wakeFd, &one, sizeof one);
  return true;
}

Status LoopThread::call(std::function<Status()> fn) {
  if (onLoopThread()) return fn();
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  Task task{[fn = std::move(fn), done] { done->set_value(fn()); },
            [done] { done->set_value(kErrStackNotRunning); }};
  if (!enqueue(std::move(task))) return kErrStackNotRunning;
  return result.get();
}

bool LoopThread::post(std::function<void()> fn) { return enqueue(Task{std::move(fn), {}}); }

void LoopThread::stop(std::function<void()> shutdown, std::function<void()> teardown) {
  if (!m_thread.joinable() || onLoopThread()) return;
  m_teardown = std::move(teardown);
  if (!post(std::move(shutdown))) {
    // The loop already ended on its own; nothing more to run on it.
  }
  m_thread.join();
  close(m_wakeFd);
  m_wakeFd = -1;
}

}  // namespace sipstack
