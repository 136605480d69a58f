// Thread names, states and context switches from /proc/self/task.
#include "support/thread_wakeups.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

std::filesystem::path taskFolder(pid_t thread) { return "/proc/self/task/" + std::to_string(thread); }

// One "Key:\tvalue" line of the thread's status; empty when the thread is gone.
std::string statusField(pid_t thread, const std::string &key) {
  std::ifstream status(taskFolder(thread) / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

long voluntarySwitches(pid_t thread) {
  const std::string value = statusField(thread, "voluntary_ctxt_switches");
  return value.empty() ? -1 : std::stol(value);
}

template <typename Pred>
bool within10s(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

pid_t threadNamed(const std::string &name) {
  pid_t found = 0;
  int count = 0;
  within10s([&] {
    found = 0;
    count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(entry.path() / "comm");
      std::string threadName;
      if (std::getline(comm, threadName) && threadName == name) {
        found = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        ++count;
      }
    }
    return count > 0;
  });
  return count == 1 ? found : 0;
}

long wakeupsWhileIdle(pid_t thread, std::chrono::milliseconds period) {
  // Settled: it slept through a whole half second (what started it, or a burst of kernel
  // messages after a test's network changes, is over). A thread that wakes on its own more often
  // never settles.
  long last = voluntarySwitches(thread);
  const bool settled = within10s([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = voluntarySwitches(thread);
    const bool quiet = now >= 0 && now == last && statusField(thread, "State").rfind("S", 0) == 0;
    last = now;
    return quiet;
  });
  if (!settled) return -1;
  const long before = voluntarySwitches(thread);
  std::this_thread::sleep_for(period);
  const long after = voluntarySwitches(thread);
  return before < 0 || after < 0 ? -1 : after - before;
}

bool threadEnds(pid_t thread) {
  return within10s([&] { return !std::filesystem::exists(taskFolder(thread)); });
}

}  // namespace testsupport
