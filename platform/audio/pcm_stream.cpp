// PulseAudio record and playback streams: connect, wait for readiness, move samples.
#include "platform/audio/pcm_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::audio {
namespace {

constexpr int kOpenTimeoutMs = 3000;
// Recording fragments: half a bridge frame where the server allows it. A recorded frame is whole
// as soon as its last sample came in, and the reader (the bridge's clock, paced by the recording)
// starts its cycle at a steady beat; whole-frame fragments came in with enough jitter on
// PulseAudio to run a 60 ms playback dry now and then. On PipeWire the fragment is the latency
// the stream asks for, and PipeWire runs the whole graph of the device (every stream on it) at
// the shortest latency asked, rounded down to a power of two of frames at 48 kHz: 10 ms made
// that a cycle of 5.3 ms (256 frames), which a busy machine misses now and then, each miss a
// hole in every recording of the device, parec's too. There the fragment is a whole frame.
constexpr uint64_t kRecordFragmentUs = 10000;
constexpr uint64_t kPipeWireRecordFragmentUs = 20000;
// PipeWire's graph takes a playback's audio a cycle at a time (1024 frames at 48 kHz, 21 ms, on
// the devices measured), and the latency it shows counts its own cycles: a playback started with
// 40 ms queued ran dry at once in nearly every call there, and one given back to that level ran
// dry again within seconds. Started with 53 ms (an 80 ms buffer) it plays without.
constexpr unsigned kPipeWireLeastBufferMs = 80;
// Once a stream runs, libpulse asks for its timing by itself only every 1.5 s and interpolates in
// between. Against PipeWire's Pulse server the latency so interpolated rose and sank by 30-35 ms
// over a stream's first ten seconds while the queue stayed put: the sound device port, holding
// its level against that figure, drained the server's buffer until it ran dry mid-call. Timing
// asked for every 100 ms keeps the latency within a few ms of the queue there.
constexpr pa_usec_t kTimingRefreshUs = 100000;

// Whether the server is PipeWire's Pulse server ("PulseAudio (on PipeWire 0.3.65)").
bool onPipeWire(const PulseContext &ctx) { return ctx.serverName().find("PipeWire") != std::string::npos; }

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
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_underflow_callback(s, nullptr, nullptr);
  pa_stream_set_moved_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  s = nullptr;
}

pa_sample_spec monoSpec(unsigned rate) { return pa_sample_spec{PA_SAMPLE_S16LE, rate, 1}; }

// A stream of a call: named for the desktop's volume control, with the role its policies act on
// (pausing music, routing calls to a headset).
pa_stream *newCallStream(PulseContext &ctx, const char *mediaName, const pa_sample_spec &spec) {
  pa_proplist *props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, mediaName);
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  pa_stream *s = pa_stream_new_with_proplist(ctx.context(), mediaName, &spec, nullptr, props);
  pa_proplist_free(props);
  return s;
}

// A playback buffer of `ms`. Playing starts (and starts again after running dry) only once two
// thirds of it are buffered: a writer that writes in real time keeps that cushion against its
// own lateness, where a small start level would leave every late write a gap.
pa_buffer_attr bufferAttr(unsigned ms, const pa_sample_spec &spec) {
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = uint32_t(pa_usec_to_bytes(uint64_t(ms) * 1000, &spec));
  attr.prebuf = uint32_t(pa_usec_to_bytes(uint64_t(ms) * 1000 * 2 / 3, &spec));
  attr.minreq = uint32_t(pa_usec_to_bytes(10000, &spec));
  return attr;
}

// The device a stream plays on or records from (a sound server may connect it elsewhere than
// asked when the device is not ready for it). Lock held.
std::string connectedDevice(pa_stream *s) {
  const char *name = s && pa_stream_get_state(s) == PA_STREAM_READY ? pa_stream_get_device_name(s) : nullptr;
  return name ? name : "";
}

}  // namespace

int PcmCapture::open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                     std::unique_ptr<PcmCapture> &out, unsigned maxQueuedMs) {
  if (!ctx || !ctx->connected()) return ECONNREFUSED;
  std::unique_ptr<PcmCapture> cap(new PcmCapture);
  cap->m_ctx = ctx;
  cap->m_maxQueued = size_t(rate) * maxQueuedMs / 1000;
  PulseContext::Lock lock(*ctx);
  if (!ctx->good()) return ECONNREFUSED;
  pa_sample_spec spec = monoSpec(rate);
  cap->m_stream = newCallStream(*ctx, "Call microphone", spec);
  if (!cap->m_stream) return ENOMEM;
  pa_stream_set_state_callback(cap->m_stream, signalLoop, ctx.get());
  pa_stream_set_read_callback(cap->m_stream, &PcmCapture::handleRead, cap.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  const uint64_t fragmentUs = onPipeWire(*ctx) ? kPipeWireRecordFragmentUs : kRecordFragmentUs;
  cap->m_pieceMs = unsigned(fragmentUs / 1000);
  attr.fragsize = uint32_t(pa_usec_to_bytes(fragmentUs, &spec));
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
  bool notify = false;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    {
      std::lock_guard<AudioMutex> g(cap->m_mutex);
      size_t n = bytes / 2;
      if (data) {
        const auto *p = static_cast<const int16_t *>(data);
        cap->m_queue.insert(cap->m_queue.end(), p, p + n);
      } else {
        cap->m_queue.insert(cap->m_queue.end(), n, int16_t(0));  // a hole in the recording
      }
      if (cap->m_queue.size() > cap->m_maxQueued)
        cap->m_queue.erase(cap->m_queue.begin(), cap->m_queue.begin() + long(cap->m_queue.size() - cap->m_maxQueued));
      // Wake a reader only once what it waits for is here: the fragments are half a frame, and
      // a wake-up per fragment would cost the reader one for nothing.
      notify = cap->m_waiters > 0 && cap->m_queue.size() >= cap->m_wanted;
    }
    if (notify) cap->m_arrived.notify_all();
    pa_stream_drop(s);
  }
}

size_t PcmCapture::read(int16_t *out, size_t n) {
  std::lock_guard<AudioMutex> g(m_mutex);
  size_t take = n < m_queue.size() ? n : m_queue.size();
  std::copy(m_queue.begin(), m_queue.begin() + long(take), out);
  m_queue.erase(m_queue.begin(), m_queue.begin() + long(take));
  return take;
}

bool PcmCapture::waitAvailable(size_t n, int timeoutMs) {
  std::unique_lock<AudioMutex> g(m_mutex);
  if (m_queue.size() >= n) return true;
  // Several waiters: the loop wakes them all at the smallest need (until none waits).
  m_wanted = m_waiters == 0 ? n : std::min(m_wanted, n);
  ++m_waiters;
  const bool ok = m_arrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_queue.size() >= n; });
  if (--m_waiters == 0) m_wanted = 0;
  return ok;
}

size_t PcmCapture::available() const {
  std::lock_guard<AudioMutex> g(m_mutex);
  return m_queue.size();
}

size_t PcmCapture::trim(size_t keep) {
  std::lock_guard<AudioMutex> g(m_mutex);
  const size_t drop = m_queue.size() > keep ? m_queue.size() - keep : 0;
  m_queue.erase(m_queue.begin(), m_queue.begin() + long(drop));
  return drop;
}

unsigned PcmCapture::pieceMs() const { return m_pieceMs; }

std::string PcmCapture::deviceName() const {
  PulseContext::Lock lock(*m_ctx);
  return connectedDevice(m_stream);
}

int PcmPlayback::open(std::shared_ptr<PulseContext> ctx, const std::string &serverName, unsigned rate,
                      unsigned bufferMs, std::unique_ptr<PcmPlayback> &out, unsigned backlogMs) {
  if (!ctx || !ctx->connected()) return ECONNREFUSED;
  std::unique_ptr<PcmPlayback> play(new PcmPlayback);
  play->m_ctx = ctx;
  play->m_maxBacklog = size_t(rate) * backlogMs / 1000;
  PulseContext::Lock lock(*ctx);
  if (!ctx->good()) return ECONNREFUSED;
  pa_sample_spec spec = monoSpec(rate);
  play->m_stream = newCallStream(*ctx, "Call audio", spec);
  if (!play->m_stream) return ENOMEM;
  pa_stream_set_state_callback(play->m_stream, signalLoop, ctx.get());
  pa_stream_set_write_callback(play->m_stream, &PcmPlayback::handleWritable, play.get());
  pa_stream_set_underflow_callback(play->m_stream, &PcmPlayback::handleUnderflow, play.get());
  pa_stream_set_moved_callback(play->m_stream, &PcmPlayback::handleMoved, play.get());
  play->m_rate = rate;
  play->m_leastBufferMs = onPipeWire(*ctx) ? kPipeWireLeastBufferMs : 0;
  play->m_refreshTiming = onPipeWire(*ctx);
  play->m_bufferMs = std::max(bufferMs, play->m_leastBufferMs);
  const pa_buffer_attr attr = bufferAttr(play->m_bufferMs, spec);
  if (pa_stream_connect_playback(play->m_stream, serverName.empty() ? nullptr : serverName.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE),
                                 nullptr, nullptr) < 0) {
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
  if (m_timingUpdate) {
    pa_operation_cancel(m_timingUpdate);
    pa_operation_unref(m_timingUpdate);
  }
  dropStream(m_stream);
}

void PcmPlayback::handleWritable(pa_stream *, size_t, void *self) { static_cast<PcmPlayback *>(self)->flush(); }

void PcmPlayback::handleUnderflow(pa_stream *, void *self) { ++static_cast<PcmPlayback *>(self)->m_underruns; }

// The latency queued() shows from here on counts the new sink's part.
void PcmPlayback::handleMoved(pa_stream *, void *self) { ++static_cast<PcmPlayback *>(self)->m_moves; }

void PcmPlayback::setBufferMs(unsigned ms) {
  PulseContext::Lock lock(*m_ctx);
  if (ms == m_bufferMs || !m_stream) return;
  m_bufferMs = ms;
  const pa_buffer_attr attr = bufferAttr(ms, monoSpec(m_rate));
  if (pa_operation *op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

size_t PcmPlayback::queued() const {
  PulseContext::Lock lock(*m_ctx);
  size_t inServer = 0;
  if (m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
    // The server's latency, interpolated between its timing updates, follows what was really
    // played sample by sample. Before the first update: what the server has not asked for yet,
    // which runs up to a request ahead of what was played (it asks a request at a time).
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream, &usec, &negative) == 0)
      return m_backlog.size() + (negative ? 0 : size_t(usec * m_rate / 1000000));
    // The server may grant another buffer than asked for.
    const pa_buffer_attr *attr = pa_stream_get_buffer_attr(m_stream);
    const size_t room = pa_stream_writable_size(m_stream);
    if (attr && room != size_t(-1) && room < attr->tlength) inServer = (attr->tlength - room) / 2;
  }
  return m_backlog.size() + inServer;
}

uint64_t PcmPlayback::underruns() const {
  PulseContext::Lock lock(*m_ctx);
  return m_underruns;
}

uint64_t PcmPlayback::moves() const {
  PulseContext::Lock lock(*m_ctx);
  return m_moves;
}

void PcmPlayback::flush() {
  if (m_backlog.empty() || !m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) return;
  size_t room = pa_stream_writable_size(m_stream);
  if (room == size_t(-1)) return;
  size_t n = std::min(room / 2, m_backlog.size());
  if (n == 0) return;
  m_chunk.assign(m_backlog.begin(), m_backlog.begin() + long(n));
  if (pa_stream_write(m_stream, m_chunk.data(), n * 2, nullptr, 0, PA_SEEK_RELATIVE) == 0)
    m_backlog.erase(m_backlog.begin(), m_backlog.begin() + long(n));
}

void PcmPlayback::refreshTiming() {
  if (m_timingUpdate) {
    if (pa_operation_get_state(m_timingUpdate) == PA_OPERATION_RUNNING) return;
    pa_operation_unref(m_timingUpdate);
    m_timingUpdate = nullptr;
  }
  const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
  if (timing && pa_timeval_age(&timing->timestamp) < kTimingRefreshUs) return;
  m_timingUpdate = pa_stream_update_timing_info(m_stream, nullptr, nullptr);
}

bool PcmPlayback::write(const int16_t *samples, size_t n) {
  PulseContext::Lock lock(*m_ctx);
  if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) return false;
  m_backlog.insert(m_backlog.end(), samples, samples + n);
  flush();
  if (m_refreshTiming) refreshTiming();
  // A backlog over its bound means the writer runs ahead of the device for good (another clock,
  // a device that started late, or a long stall caught up): cut the delay down to what was just
  // written. Cut only down to the bound, it would stay there, and each later swing of what the
  // device takes (a block at a time) would drop a few samples again, a click each time.
  if (m_backlog.size() > m_maxBacklog) {
    const size_t drop = m_backlog.size() - std::min(n, m_maxBacklog);
    m_backlog.erase(m_backlog.begin(), m_backlog.begin() + long(drop));
    m_dropped += drop;
  }
  return true;
}

size_t PcmPlayback::backlog() const {
  PulseContext::Lock lock(*m_ctx);
  return m_backlog.size();
}

uint64_t PcmPlayback::droppedSamples() const {
  PulseContext::Lock lock(*m_ctx);
  return m_dropped;
}

unsigned PcmPlayback::bufferMs() const {
  PulseContext::Lock lock(*m_ctx);
  return m_bufferMs;
}

unsigned PcmPlayback::leastBufferMs() const { return m_leastBufferMs; }

std::string PcmPlayback::deviceName() const {
  PulseContext::Lock lock(*m_ctx);
  return connectedDevice(m_stream);
}

}  // namespace platform::audio
