// Scheduling for the threads that move audio in real time.
#pragma once

#include <pthread.h>

namespace platform::audio {

// Gives the calling thread round-robin real-time scheduling at a low priority (below the
// sound server's own threads), else a raised nice level, where the system allows either, so
// that a busy machine does not hold up the next 20 ms of audio. False when neither was
// allowed; the thread then runs as before.
bool raiseAudioThreadPriority();

// A mutex with priority inheritance, for locks that an audio thread shares with ordinary
// threads: while an ordinary thread holds it and the audio thread waits, the holder runs at the
// audio thread's priority, so a busy machine cannot stall the audio thread behind it. Meets
// the standard Lockable requirements (std::lock_guard, std::unique_lock).
class AudioMutex {
 public:
  AudioMutex();
  ~AudioMutex();
  AudioMutex(const AudioMutex &) = delete;
  AudioMutex &operator=(const AudioMutex &) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_mutex;
};

}  // namespace platform::audio
