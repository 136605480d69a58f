// PulseAudio record and playback streams: connect, wait for readiness, move samples.
#include "platform/audio/pcm_stream.h"

#include <cerrno>
#include <cstring>

namespace platform::audio {
namespace {

constexpr int kOpenTimeoutMs = 3000;

void signalLoop(pa_stream *, void *ctx) { static_cast<PulseContext *>(ctx)->signal(); }

// Waits (lock held) for a new stream to become ready; maps the outcome to an errno-style code.
int awaitReady(PulseContext &ctx, pa_stream *s) {
  bool settled = ctx.waitFor([s] { pa_stream_state_t st = pa_stream_get_state(s); return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED; }, kOpenTimeoutMs);
  if (pa_stream_get_state(s) == PA_STREAM_READY) return 0;
  if (!ctx.good()) return ECONNREFUSED;
  return settled ? ENODEV : ETIMEDOUT;
}

void dropStream(pa_stream *&s) {
  if (!s) return;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

pa_sample_spec monoSpec(unsigned rate) { return pa_sample_spec{PA_SAMPLE_S16LE, rate, 1}; }

}  // namespace

int PcmCapture::open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                     std::unique_ptr<PcmCapture> &out) {
  if (!ctx || !ctx->connected()) return ECONNREFUSED;
  std::unique_ptr<PcmCapture> cap(new PcmCapture);
  cap->m_ctx = ctx;
  cap->m_maxQueued = rate / 2;  // half a second; readers keep it far lower
  PulseContext::Lock lock(*ctx);
  if (!ctx->good()) return ECONNREFUSED;
  pa_sample_spec spec = monoSpec(rate);
  cap->m_stream = pa_stream_new(ctx->context(), "capture", &spec, nullptr);
  if (!cap->m_stream) return ENOMEM;
  pa_stream_set_state_callback(cap->m_stream, signalLoop, ctx.get());
  pa_stream_set_read_callback(cap->m_stream, &PcmCapture::handleRead, cap.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &spec));
  if (pa_stream_connect_record(cap->m_stream, serverName.empty() ? nullptr : serverName.c_str(), &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    dropStream(cap->m_stream);
    return ctx->good() ? ENODEV : ECONNREFUSED;
  }
  if (int err = awaitReady(*ctx, cap->m_stream)) {
    dropStream(cap->m_stream);
    return err;
  }
  out = std::move(cap);
  return 0;
}

PcmCapture::~PcmCapture() {
  PulseContext::Lock lock(*m_ctx);
  dropStream(m_stream);
}

void PcmCapture::handleRead(pa_stream *s, size_t, void *self) {
  auto *cap = static_cast<PcmCapture *>(self);
  const void *data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    {
      std::lock_guard<std::mutex> g(cap->m_mutex);
      size_t n = bytes / 2;
      if (data) {
        const auto *p = static_cast<const int16_t *>(data);
        cap->m_queue.insert(cap->m_queue.end(), p, p + n);
      } else {
        cap->m_queue.insert(cap->m_queue.end(), n, int16_t(0));  // a hole in the recording
      }
      if (cap->m_queue.size() > cap->m_maxQueued)
        cap->m_queue.erase(cap->m_queue.begin(), cap->m_queue.begin() + long(cap->m_queue.size() - cap->m_maxQueued));
    }
    pa_stream_drop(s);
  }
}

size_t PcmCapture::read(int16_t *out, size_t n) {
  std::lock_guard<std::mutex> g(m_mutex);
  size_t take = n < m_queue.size() ? n : m_queue.size();
  std::copy(m_queue.begin(), m_queue.begin() + long(take), out);
  m_queue.erase(m_queue.begin(), m_queue.begin() + long(take));
  return take;
}

size_t PcmCapture::available() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_queue.size();
}

void PcmCapture::trim(size_t keep) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_queue.size() > keep) m_queue.erase(m_queue.begin(), m_queue.begin() + long(m_queue.size() - keep));
}

int PcmPlayback::open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                      unsigned bufferMs, std::unique_ptr<PcmPlayback> &out) {
  if (!ctx || !ctx->connected()) return ECONNREFUSED;
  std::unique_ptr<PcmPlayback> play(new PcmPlayback);
  play->m_ctx = ctx;
  PulseContext::Lock lock(*ctx);
  if (!ctx->good()) return ECONNREFUSED;
  pa_sample_spec spec = monoSpec(rate);
  play->m_stream = pa_stream_new(ctx->context(), "playback", &spec, nullptr);
  if (!play->m_stream) return ENOMEM;
  pa_stream_set_state_callback(play->m_stream, signalLoop, ctx.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = uint32_t(pa_usec_to_bytes(uint64_t(bufferMs) * 1000, &spec));
  attr.prebuf = uint32_t(pa_usec_to_bytes(20000, &spec));
  attr.minreq = uint32_t(pa_usec_to_bytes(10000, &spec));
  if (pa_stream_connect_playback(play->m_stream, serverName.empty() ? nullptr : serverName.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    dropStream(play->m_stream);
    return ctx->good() ? ENODEV : ECONNREFUSED;
  }
  if (int err = awaitReady(*ctx, play->m_stream)) {
    dropStream(play->m_stream);
    return err;
  }
  out = std::move(play);
  return 0;
}

PcmPlayback::~PcmPlayback() {
  PulseContext::Lock lock(*m_ctx);
  dropStream(m_stream);
}

bool PcmPlayback::write(const int16_t *samples, size_t n) {
  PulseContext::Lock lock(*m_ctx);
  if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) return false;
  size_t bytes = n * 2;
  size_t room = pa_stream_writable_size(m_stream);
  if (room == size_t(-1) || room < bytes) return false;
  return pa_stream_write(m_stream, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
}

}  // namespace platform::audio
