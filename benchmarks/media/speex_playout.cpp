// libspeexdsp's jitter buffer driven as a call stream drives ours: a tick a bridge frame, its
// packets asked for by the span still missing from the frame.
#include "speex_playout.h"

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/g711.h"
#include "sipstack/media/resampler.h"

#include <speex/speex_jitter.h>

#include <algorithm>
#include <map>

namespace benchsupport {
namespace {
constexpr size_t kCodecFrame = 160;  // 20 ms at 8 kHz
constexpr size_t kStep = 80;         // 10 ms: the buffer's delay step and concealment
constexpr uint32_t kEventTag = 1;    // user_data of a packet that stands for an event's time
}  // namespace

struct SpeexPlayout::State {
  JitterBuffer *jb = jitter_buffer_init(int(kStep));
  sipstack::media::Resampler resampler{8000, sipstack::media::ConferenceBridge::kSampleRate};
  std::vector<int16_t> out;  // at the bridge's rate
  bool haveSource = false;
  uint32_t ssrc = 0, candidate = 0;
  // Each event (by its timestamp) and where the time its packets stood for reaches.
  std::map<uint32_t, uint32_t> eventCovered;
  ~State() { jitter_buffer_destroy(jb); }
};

SpeexPlayout::SpeexPlayout(int eventPayloadType) : m_state(std::make_unique<State>()), m_eventPt(eventPayloadType) {}
SpeexPlayout::~SpeexPlayout() = default;

bool SpeexPlayout::receive(const uint8_t *d, size_t len, int64_t) {
  if (len < 12 || (d[0] >> 6) != 2) return false;
  size_t at = 12 + 4 * size_t(d[0] & 0x0f);
  if (d[0] & 0x10) {
    if (len < at + 4) return true;
    at += 4 + 4 * (size_t(d[at + 2]) << 8 | d[at + 3]);
  }
  size_t end = len;
  if (d[0] & 0x20) {
    if (d[len - 1] == 0 || d[len - 1] > len - at) return true;
    end -= d[len - 1];
  }
  if (at > end) return true;
  const uint8_t pt = d[1] & 0x7f;
  const uint16_t seq = uint16_t(d[2] << 8 | d[3]);
  const uint32_t ts = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  const uint32_t ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  if (pt != 0 && int(pt) != m_eventPt) return true;
  State &s = *m_state;
  if (!s.haveSource || ssrc != s.ssrc) {
    // A stray packet of another source does not take over; its second in a row does.
    const bool second = s.haveSource && ssrc == s.candidate;
    s.candidate = ssrc;
    if (s.haveSource && !second) return true;
    jitter_buffer_reset(s.jb);
    s.eventCovered.clear();
    s.haveSource = true;
    s.ssrc = ssrc;
  }
  s.candidate = ssrc;
  JitterBufferPacket p{};
  p.sequence = seq;
  if (int(pt) == m_eventPt) {
    // An event's packet stands for the time from what its others covered to its duration.
    if (end - at < 4) return true;
    const uint32_t duration = uint32_t(d[at + 2]) << 8 | d[at + 3];
    uint32_t &covered = s.eventCovered.try_emplace(ts, ts).first->second;
    if (int32_t(ts + duration - covered) <= 0) return true;
    static char dummy = 0;
    p.data = &dummy;
    p.len = 1;
    p.timestamp = covered;
    p.span = ts + duration - covered;
    p.user_data = kEventTag;
    covered = ts + duration;
  } else {
    p.data = reinterpret_cast<char *>(const_cast<uint8_t *>(d + at));
    p.len = uint32_t(end - at);
    p.timestamp = ts;
    p.span = uint32_t(end - at);  // a byte a sample
  }
  if (p.span == 0) return true;
  jitter_buffer_put(s.jb, &p);
  return true;
}

bool SpeexPlayout::starving() const {
  if (!m_state->haveSource || m_decoded.size() >= kCodecFrame) return false;
  int available = 0;
  jitter_buffer_ctl(m_state->jb, JITTER_BUFFER_GET_AVAILABLE_COUNT, &available);
  return available == 0;
}

void SpeexPlayout::readFrame(int16_t *frame, int64_t) {
  constexpr size_t kFrame = sipstack::media::ConferenceBridge::kFrameSamples;
  State &s = *m_state;
  bool asked = false;
  while (s.haveSource && m_decoded.size() < kCodecFrame) {
    const size_t need = kCodecFrame - m_decoded.size();
    char buf[2048];
    JitterBufferPacket p{};
    p.data = buf;
    p.len = sizeof buf;
    spx_int32_t offset = 0;
    const int r = jitter_buffer_get(s.jb, &p, spx_int32_t(need), &offset);
    asked = true;
    if (r == JITTER_BUFFER_OK) {
      if (offset > 0) conceal(size_t(offset));  // a gap before it
      const size_t skip = offset < 0 ? size_t(-offset) : 0;
      if (p.user_data == kEventTag) {
        silence(p.span > skip ? p.span - skip : 0);
      } else {
        const size_t before = m_decoded.size();
        for (size_t i = skip; i < p.len; ++i) m_decoded.push_back(sipstack::media::g711::ulawToLinear(uint8_t(buf[i])));
        if (m_decoded.size() > before) {
          const size_t n = std::min(kStep, m_decoded.size() - before);
          m_last.assign(m_decoded.end() - long(n), m_decoded.end());
          m_fades = 0;
        }
      }
    } else if ((r == JITTER_BUFFER_MISSING || r == JITTER_BUFFER_INSERTION) && p.span > 0) {
      conceal(p.span);
    } else {
      conceal(need);  // nothing the buffer can say: the rest of the frame
      break;
    }
  }
  if (asked)
    jitter_buffer_tick(s.jb);
  else if (s.haveSource)
    jitter_buffer_remaining_span(s.jb, uint32_t(m_decoded.size() - kCodecFrame));
  if (m_decoded.size() < kCodecFrame) m_decoded.resize(kCodecFrame, 0);
  s.resampler.process(m_decoded.data(), kCodecFrame, s.out);
  m_decoded.erase(m_decoded.begin(), m_decoded.begin() + long(kCodecFrame));
  if (s.out.size() < kFrame) s.out.resize(kFrame, 0);
  std::copy(s.out.begin(), s.out.begin() + long(kFrame), frame);
  s.out.erase(s.out.begin(), s.out.begin() + long(kFrame));
}

void SpeexPlayout::conceal(size_t samples) {
  // The last 10 ms again, halved each time, three times; then silence.
  m_concealed += samples;
  for (size_t i = 0; i < samples; ++i) {
    const size_t k = i % kStep;
    if (k == 0 && i > 0) ++m_fades;
    if (m_last.empty() || m_fades >= 3) {
      m_decoded.push_back(0);
      continue;
    }
    m_decoded.push_back(int16_t(m_last[k % m_last.size()] >> (m_fades + 1)));
  }
  ++m_fades;
}

void SpeexPlayout::silence(size_t samples) {
  m_decoded.insert(m_decoded.end(), samples, 0);
  m_last.clear();
}

}  // namespace benchsupport
