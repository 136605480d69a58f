// Received RTP to bridge frames: the packets of the stream's codec go through the jitter buffer
// and are decoded at the codec's pace; what the bridge takes is converted to its rate.
#include "sipstack/media/rtp_playout.h"

#include "sipstack/media/audio_codec.h"
#include "sipstack/media/conference_bridge.h"

#include <re.h>

#include <algorithm>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
// Decoded audio waiting at most, in codec frames: a peer's oversized packet must not build up
// delay.
constexpr size_t kMaxDecoded = 10;
}  // namespace

void RtpPlayout::start(AudioCodec *codec, int payloadType) {
  stop();
  if (!codec) return;
  m_codec = codec;
  m_payloadType = payloadType;
  m_resampler = std::make_unique<Resampler>(codec->sampleRate(), ConferenceBridge::kSampleRate);
}

void RtpPlayout::stop() {
  m_codec = nullptr;
  m_resampler.reset();
  m_jb.reset();
  m_decoded.clear();
  m_out.clear();
}

bool RtpPlayout::receive(const uint8_t *datagram, size_t len) {
  struct mbuf mb;
  mb.buf = const_cast<uint8_t *>(datagram);
  mb.size = len;
  mb.pos = 0;
  mb.end = len;
  rtp_header hdr{};
  if (rtp_hdr_decode(&hdr, &mb) != 0 || hdr.ver != RTP_VERSION) return false;
  // Telephone events from the peer are not acted on; other payload types are not ours.
  if (!m_codec || hdr.pt != m_payloadType) return true;
  JitterBuffer::Flags flags;
  flags.marker = hdr.m;
  m_jb.put(hdr.seq, hdr.ts, mbuf_buf(&mb), mbuf_get_left(&mb), flags);
  return true;
}

bool RtpPlayout::starving() const { return m_codec && m_out.size() < kFrame && m_jb.starving(); }

void RtpPlayout::readFrame(int16_t *frame) {
  if (!m_codec) {
    std::fill(frame, frame + kFrame, int16_t(0));
    return;
  }
  const size_t cf = m_codec->frameSamples();
  for (int round = 0; m_out.size() < kFrame && round < 8; ++round) {
    while (m_decoded.size() < cf) playNext();
    m_resampler->process(m_decoded.data(), cf, m_out);
    m_decoded.erase(m_decoded.begin(), m_decoded.begin() + long(cf));
  }
  if (m_out.size() < kFrame) m_out.resize(kFrame, 0);
  std::copy(m_out.begin(), m_out.begin() + kFrame, frame);
  m_out.erase(m_out.begin(), m_out.begin() + kFrame);
}

void RtpPlayout::playNext() {
  const size_t cf = m_codec->frameSamples();
  JitterBuffer::Packet p;
  switch (m_jb.get(p)) {
    case JitterBuffer::Result::Packet:
      if (!m_codec->decode(p.payload.data(), p.payload.size(), m_decoded)) conceal();
      if (m_decoded.size() > kMaxDecoded * cf)
        m_decoded.erase(m_decoded.begin(), m_decoded.end() - long(kMaxDecoded * cf));
      break;
    case JitterBuffer::Result::Lost: {
      // The packet after a lost one may carry it again, coarser (Opus's in-band FEC).
      const JitterBuffer::Packet *next = m_jb.following();
      if (next && m_codec->recover(next->payload.data(), next->payload.size(), m_decoded))
        ++m_concealed;
      else
        conceal();
      break;
    }
    case JitterBuffer::Result::Empty:
      m_decoded.resize(cf, 0);
      break;
  }
}

void RtpPlayout::conceal() {
  m_codec->conceal(m_decoded);
  ++m_concealed;
}

}  // namespace sipstack::media
