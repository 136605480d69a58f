/*
 * Measures scheduling stalls with one thread per online processor, each pinned and raised to
 * real-time priority. Each thread wakes every 2 ms and logs any wake-up late by at least noteFrom,
 * with its end time, lateness and processor, into a list shared under a mutex. Queries pick the
 * longest logged stall that overlaps a time window.
 */
#include "support/stall_watch.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

namespace {

constexpr auto Period = std::chrono::milliseconds(2);

// Pins the calling thread to `processor` at the top real-time priority; false when refused.
bool pinAndRaise(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  sched_param param{};
  param.sched_priority = 90;  // above the sound server and every audio thread
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

StallWatch::StallWatch(std::chrono::milliseconds noteFrom) : m_noteFrom(noteFrom) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  std::atomic<int> refused{0}, started{0};
  for (int p = 0; p < std::max(1L, processors); ++p) {
    m_threads.emplace_back([this, p, &refused, &started] {
      if (!pinAndRaise(p)) ++refused;
      ++started;
      watch(p);
    });
  }
  while (started.load() < static_cast<int>(m_threads.size())) std::this_thread::yield();
  m_realTime = refused.load() == 0;
}

StallWatch::~StallWatch() {
  m_stop = true;
  for (auto &t : m_threads) t.join();
}

void StallWatch::watch(int processor) {
  auto due = Clock::now() + Period;
  while (!m_stop.load()) {
    std::this_thread::sleep_until(due);
    const auto now = Clock::now();
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - due);
    if (late >= m_noteFrom) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stalls.push_back({now, late, processor});
    }
    // The next due time counts from the actual wake-up, so one late tick does not make the later
    // ones late too.
    due = now + Period;
  }
}

StallWatch::Stall StallWatch::longestBetween(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  Stall longest;
  for (const Stall &s : m_stalls) {
    // A stall spans from end minus length to end, and counts when that span meets [from, to]. If
    // none does, the default-constructed Stall comes back.
    const bool overlaps = s.end >= from && s.end - s.length <= to;
    if (overlaps && s.length > longest.length) longest = s;
  }
  return longest;
}

std::string StallWatch::describe(const Stall &stall) {
  // Lengths are in microseconds, so 4500 µs reads as "4 ms".
  return std::to_string(stall.length.count() / 1000) + " ms on processor " + std::to_string(stall.processor);
}

}  // namespace testsupport
