// Sound-file player: one playback stream per play, fed from memory by the server's requests.
#include "platform/audio/sound_file_player.h"

#include <cerrno>

namespace platform::audio {

SoundFilePlayer::SoundFilePlayer(const std::string &path) { m_loadStatus = readWavFile(path, m_sound); }

SoundFilePlayer::~SoundFilePlayer() {
  std::lock_guard<std::mutex> g(m_connectMutex);
  if (!m_ctx) return;
  PulseContext::Lock lock(*m_ctx);
  dropStream();
}

void SoundFilePlayer::dropStream() {
  if (!m_stream) return;
  pa_stream_set_write_callback(m_stream, nullptr, nullptr);
  pa_stream_disconnect(m_stream);
  pa_stream_unref(m_stream);
  m_stream = nullptr;
  m_playing = false;
}

int SoundFilePlayer::play() {
  if (m_loadStatus) return m_loadStatus;
  std::lock_guard<std::mutex> g(m_connectMutex);
  if (m_ctx) {
    bool good;
    {
      PulseContext::Lock lock(*m_ctx);
      good = m_ctx->good();
      if (!good) dropStream();
    }
    if (!good) m_ctx.reset();  // the server went away; connect anew below
  }
  if (!m_ctx) {
    auto ctx = std::make_shared<PulseContext>();
    if (ctx->connect("sound player", 1000)) return ECONNREFUSED;
    m_ctx = ctx;
  }
  PulseContext::Lock lock(*m_ctx);
  dropStream();
  pa_sample_spec spec{PA_SAMPLE_S16LE, m_sound.sampleRate, 1};
  m_stream = pa_stream_new(m_ctx->context(), "sound", &spec, nullptr);
  if (!m_stream) return ENOMEM;
  m_pos = 0;
  m_playing = true;
  pa_stream_set_write_callback(m_stream, &SoundFilePlayer::handleWrite, this);
  if (pa_stream_connect_playback(m_stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    dropStream();
    return ENODEV;
  }
  return 0;
}

bool SoundFilePlayer::playing() {
  std::lock_guard<std::mutex> g(m_connectMutex);
  if (!m_ctx) return false;
  PulseContext::Lock lock(*m_ctx);
  return m_playing;
}

void SoundFilePlayer::handleWrite(pa_stream *s, size_t bytes, void *self) {
  auto *p = static_cast<SoundFilePlayer *>(self);
  if (s != p->m_stream) return;
  size_t left = (p->m_sound.samples.size() - p->m_pos) * 2;
  size_t n = bytes < left ? bytes : left;
  if (n > 0) {
    pa_stream_write(s, p->m_sound.samples.data() + p->m_pos, n, nullptr, 0, PA_SEEK_RELATIVE);
    p->m_pos += n / 2;
  }
  if (p->m_pos >= p->m_sound.samples.size()) {
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (pa_operation *op = pa_stream_drain(s, &SoundFilePlayer::handleDrained, p)) pa_operation_unref(op);
  }
}

void SoundFilePlayer::handleDrained(pa_stream *s, int, void *self) {
  auto *p = static_cast<SoundFilePlayer *>(self);
  if (s == p->m_stream) p->m_playing = false;
}

}  // namespace platform::audio
