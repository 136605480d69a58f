/* A loss and jitter shim for RTP, loaded with LD_PRELOAD into a user agent under test: every
 * UDP datagram sent with sendto() that looks like RTP (version 2, not an RTCP packet type) is
 * dropped with a probability, or sent after a random delay (which also reorders packets).
 *   KALMI_SHIM_LOSS_PCT   loss in percent (default 0)
 *   KALMI_SHIM_DELAY_MS   mean added delay (default 0)
 *   KALMI_SHIM_JITTER_MS  the delay varies evenly by up to this much either way (default 0)
 *   KALMI_SHIM_SEED       seed of the random choices (default 1), so runs are repeatable
 * Other datagrams (SIP, RTCP) pass untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);

struct held {
  struct held *next;
  uint64_t due_ns;
  int fd, flags;
  struct sockaddr_storage to;
  socklen_t to_len;
  size_t len;
  unsigned char data[];
};

static pthread_once_t once = PTHREAD_ONCE_INIT;
static sendto_fn real_sendto;
static double loss_pct, delay_ms, jitter_ms;
static unsigned seed = 1;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static struct held *queue; /* by due time */

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static double env_num(const char *name) {
  const char *v = getenv(name);
  return v ? atof(v) : 0;
}

static void *sender(void *arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  for (;;) {
    while (!queue) pthread_cond_wait(&wake, &lock);
    uint64_t now = now_ns();
    if (queue->due_ns > now) {
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      uint64_t wait = queue->due_ns - now;
      until.tv_sec += (time_t)(wait / 1000000000u);
      until.tv_nsec += (long)(wait % 1000000000u);
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
      }
      pthread_cond_timedwait(&wake, &lock, &until);
      continue;
    }
    struct held *h = queue;
    queue = h->next;
    pthread_mutex_unlock(&lock);
    real_sendto(h->fd, h->data, h->len, h->flags, (struct sockaddr *)&h->to, h->to_len);
    free(h);
    pthread_mutex_lock(&lock);
  }
  return NULL;
}

static void init(void) {
  real_sendto = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
  loss_pct = env_num("KALMI_SHIM_LOSS_PCT");
  delay_ms = env_num("KALMI_SHIM_DELAY_MS");
  jitter_ms = env_num("KALMI_SHIM_JITTER_MS");
  if (getenv("KALMI_SHIM_SEED")) seed = (unsigned)atoi(getenv("KALMI_SHIM_SEED"));
  if (delay_ms > 0 || jitter_ms > 0) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_t t;
    pthread_create(&t, NULL, sender, NULL);
    pthread_detach(t);
  }
}

static double uniform(void) { return (double)rand_r(&seed) / ((double)RAND_MAX + 1); } /* lock held */

static int looks_like_rtp(const unsigned char *p, size_t len) {
  if (len < 12 || (p[0] & 0xc0) != 0x80) return 0;
  unsigned pt = p[1] & 0x7f;
  return pt < 72 || pt > 76; /* 200..204 with the marker bit: RTCP */
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t to_len) {
  pthread_once(&once, init);
  if (!to || !looks_like_rtp(buf, len) || (loss_pct <= 0 && delay_ms <= 0 && jitter_ms <= 0))
    return real_sendto(fd, buf, len, flags, to, to_len);
  pthread_mutex_lock(&lock);
  if (uniform() * 100 < loss_pct) {
    pthread_mutex_unlock(&lock);
    return (ssize_t)len; /* lost on the way */
  }
  double ms = delay_ms + (2 * uniform() - 1) * jitter_ms;
  if (ms <= 0 || to_len > sizeof(struct sockaddr_storage)) {
    pthread_mutex_unlock(&lock);
    return real_sendto(fd, buf, len, flags, to, to_len);
  }
  struct held *h = malloc(sizeof *h + len);
  if (!h) {
    pthread_mutex_unlock(&lock);
    return real_sendto(fd, buf, len, flags, to, to_len);
  }
  h->due_ns = now_ns() + (uint64_t)(ms * 1e6);
  h->fd = fd;
  h->flags = flags;
  memcpy(&h->to, to, to_len);
  h->to_len = to_len;
  h->len = len;
  memcpy(h->data, buf, len);
  struct held **at = &queue;
  while (*at && (*at)->due_ns <= h->due_ns) at = &(*at)->next;
  h->next = *at;
  *at = h;
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&lock);
  return (ssize_t)len;
}
