// The wake-ups of one thread of the test program, as the kernel counts them: each time a thread
// that slept was woken and went back to sleep is one voluntary context switch
// (/proc/self/task/<id>/status). Tests of idle threads count them instead of timing anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// The id of the one thread of this process named `name` (pthread_setname_np), waiting up to 10 s
// for it to appear; 0 when none appeared or when several have that name.
pid_t threadNamed(const std::string &name);

// Waits (up to 10 s) until the thread has slept through a whole half second, then counts its
// voluntary context switches over `period`. -1 when the thread ended or never settled (a thread
// that wakes on its own every few hundred milliseconds never does).
long wakeupsWhileIdle(pid_t thread, std::chrono::milliseconds period);

// Waits up to 10 s for the thread to end; true when it did.
bool threadEnds(pid_t thread);

}  // namespace testsupport
