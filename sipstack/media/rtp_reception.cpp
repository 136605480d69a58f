// RTP reception statistics for RTCP report blocks, after RFC 3550's appendix A.
#include "sipstack/media/rtp_reception.h"

#include <algorithm>

namespace sipstack::media {

void RtpReception::setAudio(int payloadType, uint32_t clockRate) {
  if (payloadType != m_payloadType || clockRate != m_clockRate) m_haveTransit = false;
  m_payloadType = payloadType;
  m_clockRate = clockRate;
}

void RtpReception::received(const uint8_t *packet, size_t len, int64_t arrivalNs) {
  if (!packet || len < 12 || packet[0] >> 6 != 2) return;
  const int pt = packet[1] & 0x7f;
  const uint16_t seq = uint16_t(packet[2] << 8 | packet[3]);
  const uint32_t ts = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
  const uint32_t ssrc = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];

  if (!m_valid || ssrc != m_ssrc) {
    // A source not followed: on probation until kMinSequential packets came in sequence.
    if (!m_probing || ssrc != m_probeSsrc) {
      m_probing = true;
      m_probeSsrc = ssrc;
      m_probation = kMinSequential - 1;
    } else if (seq == uint16_t(m_probeSeq + 1)) {
      --m_probation;
    } else {
      m_probation = kMinSequential - 1;
    }
    m_probeSeq = seq;
    if (m_probation > 0) return;
    m_probing = false;
    m_valid = true;
    m_ssrc = ssrc;
    initSequence(seq);
    m_received = 1;
    m_haveTransit = false;
    m_arrivalBase = arrivalNs;
    m_jitter = 0;
  } else if (!updateSequence(seq)) {
    return;
  }
  if (pt == m_payloadType && m_clockRate > 0) updateJitter(ts, arrivalNs);
}

void RtpReception::initSequence(uint16_t seq) {
  m_baseSeq = seq;
  m_maxSeq = seq;
  m_badSeq = kSeqMod + 1;
  m_cycles = 0;
  m_received = 0;
  m_receivedPrior = 0;
  m_expectedPrior = 0;
}

bool RtpReception::updateSequence(uint16_t seq) {
  const uint16_t udelta = uint16_t(seq - m_maxSeq);
  if (udelta < kMaxDropout) {
    if (seq < m_maxSeq) m_cycles += kSeqMod;  // wrapped
    m_maxSeq = seq;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A very large jump: the sender restarted its sequence, taken as such on its second packet.
    if (seq != m_badSeq) {
      m_badSeq = (uint32_t(seq) + 1) & (kSeqMod - 1);
      return false;
    }
    initSequence(seq);
    m_haveTransit = false;
  }
  // else a duplicate or a reordered packet: counted, as RFC 3550 counts it
  ++m_received;
  return true;
}

void RtpReception::updateJitter(uint32_t timestamp, int64_t arrivalNs) {
  // The arrival in RTP timestamp units; 128 bits keep a 48 kHz clock exact for any call length.
  const __int128 elapsed = __int128(arrivalNs - m_arrivalBase) * m_clockRate / 1000000000;
  const uint32_t transit = uint32_t(int64_t(elapsed)) - timestamp;
  if (m_haveTransit) {
    const int64_t d = int32_t(transit - m_transit);
    const uint32_t ad = uint32_t(d < 0 ? -d : d);
    m_jitter += ad - ((m_jitter + 8) >> 4);
  }
  m_transit = transit;
  m_haveTransit = true;
}

std::optional<rtcp::ReportBlock> RtpReception::report() {
  if (!m_valid) return std::nullopt;
  rtcp::ReportBlock b;
  b.ssrc = m_ssrc;
  const uint32_t extendedMax = m_cycles + m_maxSeq;
  b.highestSequence = extendedMax;
  const uint32_t expected = extendedMax - m_baseSeq + 1;
  const int64_t lost = int64_t(expected) - int64_t(m_received);
  b.cumulativeLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
  const uint32_t expectedInterval = expected - m_expectedPrior;
  const uint32_t receivedInterval = m_received - m_receivedPrior;
  m_expectedPrior = expected;
  m_receivedPrior = m_received;
  const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  // All of an interval lost is 255/256, the most the field holds.
  if (expectedInterval != 0 && lostInterval > 0)
    b.fractionLost = uint8_t(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
  b.jitter = m_jitter >> 4;
  return b;
}

std::optional<uint32_t> RtpReception::source() const {
  if (!m_valid) return std::nullopt;
  return m_ssrc;
}

void RtpReception::forget(uint32_t ssrc) {
  if (m_valid && ssrc == m_ssrc) m_valid = false;
  if (m_probing && ssrc == m_probeSsrc) m_probing = false;
}

}  // namespace sipstack::media
