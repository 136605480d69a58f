// Real-time round-robin scheduling, or a nice level, for audio threads where permitted.
#include "platform/audio/audio_thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::audio {
namespace {
// PulseAudio and PipeWire run their own threads at 5 (real-time) or nice -11; ours go below.
constexpr int kRealtimePriority = 4;
constexpr int kNiceLevel = -10;
}  // namespace

bool raiseAudioThreadPriority() {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  // Without the right to real-time scheduling a raised nice level still helps; it applies to
  // this thread only (Linux gives each thread its own nice value).
  return setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kNiceLevel) == 0;
}

AudioMutex::AudioMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

AudioMutex::~AudioMutex() { pthread_mutex_destroy(&m_mutex); }

void AudioMutex::lock() { pthread_mutex_lock(&m_mutex); }

bool AudioMutex::try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

void AudioMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

}  // namespace platform::audio
