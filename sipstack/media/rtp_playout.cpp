// Received RTP to bridge frames: the packets of the stream's codec and its telephone events go
// through the jitter buffer and are decoded at the codec's pace (events as silence, by their
// time); what the bridge takes is converted to its rate.
#include "sipstack/media/rtp_playout.h"

#include "sipstack/media/audio_codec.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/time_stretch.h"

#include <re.h>

#include <algorithm>

namespace sipstack::media {
namespace {
constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
// Decoded audio waiting at most, in codec frames: a peer's oversized packet must not build up
// delay.
constexpr size_t kMaxDecoded = 10;
// The longest stretch of the sender's time between audio and a telephone event that is played
// as silence (a peer sends the end packet a frame apart, and its audio goes on at its own time
// after them); a longer one is a pause, absorbed as any other.
constexpr uint32_t kMaxEventGapMs = 100;
// Steering the delay: shortening starts when the delay is this far above the target (beyond the
// frame within which a talkspurt starts after its time) and ends this near it; lengthening keeps
// the delay from falling below where the talkspurt started (or shortening left it), not below the
// target: a stream that drifts early (a sender clock slower than ours) would run dry.
constexpr int64_t kShortenFromUs = 25'000, kShortenUntilUs = 2'000, kLengthenBelowUs = 3'000;
constexpr double kSteerShare = 0.03;
}  // namespace

void RtpPlayout::start(AudioCodec *codec, int payloadType) {
  stop();
  if (!codec) return;
  m_codec = codec;
  m_payloadType = payloadType;
  m_resampler = std::make_unique<Resampler>(codec->sampleRate(), ConferenceBridge::kSampleRate);
  m_jb.setClockRate(codec->rtpClockRate());
}

void RtpPlayout::setTelephoneEvents(int payloadType, uint32_t clockRate) {
  m_eventPayloadType = clockRate ? payloadType : -1;
  m_eventClock = clockRate;
}

void RtpPlayout::stop() {
  m_codec = nullptr;
  m_resampler.reset();
  m_jb.reset();
  m_sources.reset();
  m_held.clear();
  m_decoded.clear();
  m_out.clear();
  m_timeKnown = m_inEvent = false;
  m_steer = 0;
  m_steerBudget = 0;
  m_steerRefKnown = false;
}

double RtpPlayout::concealedMs() const {
  return m_codec ? double(m_concealedSamples) * 1000 / m_codec->sampleRate() : 0;
}

bool RtpPlayout::receive(const uint8_t *datagram, size_t len, int64_t arrivalUs) {
  struct mbuf mb;
  mb.buf = const_cast<uint8_t *>(datagram);
  mb.size = len;
  mb.pos = 0;
  mb.end = len;
  rtp_header hdr{};
  if (rtp_hdr_decode(&hdr, &mb) != 0 || hdr.ver != RTP_VERSION) return false;
  // Payload types other than the codec's and its telephone events' are not ours.
  if (!m_codec) return true;
  JitterBuffer::Flags flags;
  flags.marker = hdr.m;
  flags.event = m_eventPayloadType >= 0 && hdr.pt == m_eventPayloadType;
  if (hdr.pt != m_payloadType && !flags.event) return true;
  size_t payload = mbuf_get_left(&mb);
  if (hdr.pad) {
    // RFC 3550 5.1: the last octet counts the padding, itself included (libre leaves it in).
    const size_t padding = payload ? datagram[len - 1] : 0;
    if (padding == 0 || padding > payload) {
      ++m_malformed;
      return true;
    }
    payload -= padding;
  }
  take(hdr.ssrc, hdr.seq, hdr.ts, flags, mbuf_buf(&mb), payload, arrivalUs);
  return true;
}

void RtpPlayout::take(uint32_t ssrc, uint16_t seq, uint32_t timestamp, JitterBuffer::Flags flags,
                      const uint8_t *payload, size_t len, int64_t arrivalUs) {
  switch (m_sources.take(ssrc, seq)) {
    case RtpSources::Verdict::Play:
      m_jb.put(seq, timestamp, payload, len, flags, arrivalUs);
      break;
    case RtpSources::Verdict::Hold:
      if (m_sources.candidatePackets() == 1) m_held.clear();
      m_held.push_back({seq, timestamp, flags, std::vector<uint8_t>(payload, payload + len), arrivalUs});
      break;
    case RtpSources::Verdict::Switch:
      m_jb.newSource();
      for (const Held &h : m_held)
        m_jb.put(h.seq, h.timestamp, h.payload.data(), h.payload.size(), h.flags, h.arrivalUs);
      m_held.clear();
      m_jb.put(seq, timestamp, payload, len, flags, arrivalUs);
      m_inEvent = m_timeKnown = false;  // its timestamps are its own
      break;
    case RtpSources::Verdict::Drop:
      break;
  }
}

bool RtpPlayout::starving() const {
  return m_codec && m_out.size() < kFrame && m_decoded.size() < m_codec->frameSamples() && m_jb.starving();
}

void RtpPlayout::readFrame(int16_t *frame, int64_t nowUs) {
  if (!m_codec) {
    std::fill(frame, frame + kFrame, int16_t(0));
    return;
  }
  m_now = nowUs;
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
  JitterBuffer::Packet p;
  const JitterBuffer::Result r = m_jb.get(p, m_now);
  switch (r) {
    case JitterBuffer::Result::Packet:
      if (p.flags.event)
        playEvent(p);
      else
        playAudio(p);
      break;
    case JitterBuffer::Result::Lost:
      playLost(m_jb.lostSpan());
      break;
    case JitterBuffer::Result::Wait:
      if (m_inEvent)
        m_decoded.resize(m_codec->frameSamples(), 0);
      else
        conceal();
      break;
    case JitterBuffer::Result::Empty:
      m_decoded.resize(m_codec->frameSamples(), 0);
      m_inEvent = false;  // the sender paused
      m_steer = 0;
      m_steerRefKnown = false;
      break;
  }
  if (m_timeKnown && (r == JitterBuffer::Result::Packet || r == JitterBuffer::Result::Lost)) m_jb.playedTo(m_playedTo);
}

void RtpPlayout::playAudio(const JitterBuffer::Packet &p) {
  // Padding alone (a sender probing the path): its sequence number is taken, but no time.
  if (p.payload.empty()) return;
  // The audio after a digit goes on at its own time: what of the sender's time lies between the
  // event's end and it (its end packets sent a frame apart) is silence, not cushion.
  if (m_inEvent) {
    const int32_t gap = int32_t(p.timestamp - m_playedTo);
    if (gap > 0 && uint32_t(gap) <= m_codec->rtpClockRate() / 1000 * kMaxEventGapMs) silence(uint32_t(gap));
    m_inEvent = false;
  }
  const size_t before = m_decoded.size();
  const bool decoded = m_codec->decode(p.payload.data(), p.payload.size(), m_decoded);
  if (!decoded) conceal();
  m_packetTime = rtpTimeOf(m_decoded.size() - before);
  m_playedTo = p.timestamp + m_packetTime;
  m_timeKnown = true;
  m_jb.playedTo(m_playedTo);
  if (decoded) steerDelay(before);
  capDecoded();
}

void RtpPlayout::steerDelay(size_t from) {
  const size_t queued = m_decoded.size() + m_out.size() * m_codec->sampleRate() / ConferenceBridge::kSampleRate;
  const int64_t error = m_jb.delayErrorUs(m_now, rtpTimeOf(queued));
  if (!m_steerRefKnown) {
    m_steerRef = std::clamp<int64_t>(error, 0, kShortenFromUs);
    m_steerRefKnown = true;
  }
  if (m_steer == 0) {
    m_steer = error > kShortenFromUs ? 1 : error < m_steerRef - kLengthenBelowUs ? -1 : 0;
  } else if (m_steer > 0 && error < kShortenUntilUs) {
    m_steer = 0;
    m_steerRef = std::max<int64_t>(error, 0);
  } else if (m_steer < 0 && error >= m_steerRef) {
    m_steer = 0;
  }
  if (m_steer == 0) {
    m_steerBudget = 0;
    return;
  }
  // A few percent of what plays on average; each change a whole period where it fits best (the
  // budget may run below nothing for a while).
  m_steerBudget += double(m_decoded.size() - from) * kSteerShare;
  if (m_steerBudget < double(m_codec->sampleRate()) * kStretchMinPeriodMs10 / 10000) return;
  const size_t most = m_decoded.size() - from;
  const size_t changed = m_steer > 0 ? shortenSpeech(m_decoded, from, m_codec->sampleRate(), most)
                                     : lengthenSpeech(m_decoded, from, m_codec->sampleRate(), most);
  m_steerBudget -= double(changed);
}

void RtpPlayout::playEvent(const JitterBuffer::Packet &p) {
  if (p.payload.size() < 4 || m_eventClock == 0) return;  // no event in it: nothing to play
  const uint32_t duration = uint32_t(p.payload[2]) << 8 | p.payload[3];
  const uint32_t end = p.timestamp + uint32_t(uint64_t(duration) * m_codec->rtpClockRate() / m_eventClock);
  if (!m_inEvent || p.timestamp != m_eventStart) {
    // A new event, from its timestamp: the time since the audio before it is silence too.
    const int32_t gap = int32_t(p.timestamp - m_playedTo);
    const uint32_t maxGap = m_codec->rtpClockRate() / 1000 * kMaxEventGapMs;
    if (m_timeKnown && gap > 0 && uint32_t(gap) <= maxGap) silence(uint32_t(gap));
    m_inEvent = true;
    m_eventStart = p.timestamp;
    // Its first packets lost, the time they stood for was concealed already (a frame or two more
    // while the buffer waited for them): it is not played again, or what plays after the event
    // would come that much later for the rest of the call.
    const bool startPlayed = m_timeKnown && gap < 0 && uint32_t(-int64_t(gap)) <= end - p.timestamp + maxGap;
    if (!startPlayed) m_playedTo = p.timestamp;
    m_timeKnown = true;
  }
  const int32_t reaches = int32_t(end - m_playedTo);
  if (reaches > 0) {
    silence(uint32_t(reaches));
    m_playedTo = end;
  } else if (!m_jb.nextWaiting()) {
    // A repeat of what was played (an end packet sent again) with nothing behind it yet: it
    // stands for a packet of the sender's time.
    silence(m_packetTime ? m_packetTime : rtpTimeOf(m_codec->frameSamples()));
  }
  // Else a repeat with the next packet here: the sender sent them together, it takes no time.
}

void RtpPlayout::playLost(uint32_t rtpTime) {
  if (m_inEvent) {  // an event's packet: its time is silence too
    silence(rtpTime ? rtpTime : m_packetTime ? m_packetTime : rtpTimeOf(m_codec->frameSamples()));
    return;
  }
  if (rtpTime == 0) return;
  // Exactly the time the lost packets cover, in the codec's frames. The packet after a lost one
  // may carry it again, coarser (Opus's in-band FEC).
  const size_t before = m_decoded.size(), want = samplesOf(rtpTime);
  const JitterBuffer::Packet *next = m_jb.following();
  if (next && !next->flags.event && !next->payload.empty())
    m_codec->recover(next->payload.data(), next->payload.size(), m_decoded);
  while (m_decoded.size() - before < want) m_codec->conceal(m_decoded);
  m_decoded.resize(before + want);
  ++m_concealed;
  m_concealedSamples += want;
  m_playedTo += rtpTime;
}

void RtpPlayout::conceal() {
  const size_t before = m_decoded.size();
  m_codec->conceal(m_decoded);
  ++m_concealed;
  m_concealedSamples += m_decoded.size() - before;
}

void RtpPlayout::silence(uint32_t rtpTime) {
  const size_t most = kMaxDecoded * m_codec->frameSamples();
  m_decoded.resize(m_decoded.size() + std::min(samplesOf(rtpTime), most), 0);
  m_playedTo += rtpTime;
  capDecoded();
}

size_t RtpPlayout::samplesOf(uint32_t rtpTime) const {
  return size_t(uint64_t(rtpTime) * m_codec->sampleRate() / m_codec->rtpClockRate());
}

uint32_t RtpPlayout::rtpTimeOf(size_t samples) const {
  return uint32_t(uint64_t(samples) * m_codec->rtpClockRate() / m_codec->sampleRate());
}

void RtpPlayout::capDecoded() {
  const size_t most = kMaxDecoded * m_codec->frameSamples();
  if (m_decoded.size() > most) m_decoded.erase(m_decoded.begin(), m_decoded.end() - long(most));
}

}  // namespace sipstack::media
