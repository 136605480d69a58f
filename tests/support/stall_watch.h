// Watches the machine itself for stalls: one thread per processor, pinned to it at a real-time
// priority above every audio thread's, wakes every 2 ms and notes each wake-up that came late.
// Nothing in the system holds such a thread up, so a late wake-up means the processor itself
// stood still (a virtual machine's host can freeze it for tens of milliseconds). Tests of real-time
// audio use it to tell a measurement spoiled by the machine from a fault of the code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Stalls shorter than `noteFrom` are not kept.
  explicit StallWatch(std::chrono::milliseconds noteFrom = std::chrono::milliseconds(10));
  ~StallWatch();
  StallWatch(const StallWatch &) = delete;
  StallWatch &operator=(const StallWatch &) = delete;

  struct Stall {
    Clock::time_point end;  // when the late wake-up came
    std::chrono::microseconds length{0};
    int processor = 0;
  };
  // The longest stall that overlapped [from, to] (length 0 when none was noted).
  Stall longestBetween(Clock::time_point from, Clock::time_point to) const;
  // False when the threads could not get real-time priority: then a busy machine can delay
  // them too, and a stall they note may be the system's own scheduling.
  bool realTime() const { return m_realTime; }
  static std::string describe(const Stall &stall);

 private:
  void watch(int processor);

  std::chrono::microseconds m_noteFrom;
  std::atomic<bool> m_stop{false};
  bool m_realTime = true;  // set by the constructor once every thread has started; the threads never read it
  mutable std::mutex m_mutex;  // guards m_stalls
  std::vector<Stall> m_stalls;
  std::vector<std::thread> m_threads;
};

}  // namespace testsupport
