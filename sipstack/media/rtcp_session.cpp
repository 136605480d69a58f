// RTCP reporting of one call stream: timing, sender and receiver reports, the peer's SR kept.
#include "sipstack/media/rtcp_session.h"

#include <algorithm>
#include <utility>

namespace sipstack::media {

// An interval of zero or less falls back to kDefaultInterval; the seed makes the report schedule
// repeatable.
RtcpSession::RtcpSession(uint32_t ssrc, std::string cname, std::chrono::milliseconds interval, uint32_t seed)
    : m_ssrc(ssrc),
      m_cname(std::move(cname)),
      m_interval(interval.count() > 0 ? interval : kDefaultInterval),
      m_random(seed) {}

RtcpSession::Clock::duration RtcpSession::randomised(Clock::duration mean) {
  // Scales the mean by a uniform factor, so a 5 s mean gives anywhere from 2.5 s to 7.5 s.
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  return std::chrono::duration_cast<Clock::duration>(mean * factor(m_random));
}

void RtcpSession::start(Clock::time_point now) {
  if (m_running) return;
  m_running = true;
  m_everStarted = true;
  // With the 5 s default, the first report comes 1.25 to 3.75 s after start.
  m_next = now + randomised(m_interval / 2);
}

void RtcpSession::setAudio(int payloadType, uint32_t rtpClock) {
  m_clock = rtpClock;
  m_reception.setAudio(payloadType, rtpClock);
}

void RtcpSession::sent(uint32_t timestamp, size_t payloadOctets, bool audio, Clock::time_point now) {
  ++m_packetsSent;
  m_octetsSent += uint32_t(payloadOctets);
  m_haveSent = true;
  m_lastSentAt = now;
  // An event packet's timestamp is kept only until audio has been sent, since it marks the event's
  // start rather than the present.
  if (audio || !m_audioSent) m_lastTimestamp = timestamp;
  m_audioSent = m_audioSent || audio;
}

bool RtcpSession::receivedRtcp(const uint8_t *data, size_t len, Clock::time_point now) {
  const std::optional<rtcp::ReceivedCompound> c = rtcp::parseCompound(data, len);
  if (!c) return false;
  // A later SR in the same compound overwrites an earlier one; only blocks about our own SSRC are
  // kept.
  for (const rtcp::ReceivedReport &r : c->reports) {
    if (r.sender) {
      m_haveSr = true;
      m_srSsrc = r.ssrc;
      m_srMiddle = rtcp::ntpMiddle(r.sender->ntpTime);
      m_srAt = now;
    }
    for (const rtcp::ReportBlock &b : r.blocks)
      if (b.ssrc == m_ssrc) m_peerReport = b;
  }
  // Sources that said BYE are forgotten, so no further block describes them.
  for (uint32_t s : c->byes) m_reception.forget(s);
  return true;
}

std::optional<std::vector<uint8_t>> RtcpSession::due(Clock::time_point now, int64_t unixNs) {
  if (!m_running || now < m_next) return std::nullopt;
  // The next time counts from `now`, not from m_next, so a late poll pushes the schedule back.
  m_next = now + randomised(m_interval);
  return build(now, unixNs, false);
}

std::optional<std::vector<uint8_t>> RtcpSession::bye(Clock::time_point now, int64_t unixNs) {
  if (!m_everStarted) return std::nullopt;
  m_running = false;
  // Clearing this makes a second bye() return nullopt until start() runs again.
  m_everStarted = false;
  return build(now, unixNs, true);
}

std::vector<uint8_t> RtcpSession::build(Clock::time_point now, int64_t unixNs, bool bye) {
  rtcp::OutgoingReport r;
  r.ssrc = m_ssrc;
  r.cname = m_cname;
  r.bye = bye;
  // A sender report while we sent within the last two intervals (RFC 3550 6.4's we_sent).
  if (m_haveSent && now - m_lastSentAt < 2 * m_interval) {
    rtcp::SenderInfo s;
    s.ntpTime = rtcp::ntpFromUnixNanoseconds(unixNs);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - m_lastSentAt).count();
    // Extrapolates the RTP clock to `now`: 20 ms after the last packet at 8000 Hz adds 160.
    s.rtpTimestamp = m_lastTimestamp + uint32_t(int64_t(since) * m_clock / 1000000);
    s.packets = m_packetsSent;
    s.octets = m_octetsSent;
    r.sender = s;
  }
  if (m_reception.heardSinceReport()) {
    std::optional<rtcp::ReportBlock> b = m_reception.report();
    // LSR and DLSR are filled only when the block is about the source whose SR was kept.
    if (b && m_haveSr && b->ssrc == m_srSsrc) {
      b->lastSr = m_srMiddle;
      // An SR stamped a moment after `now` (read after it was taken) is no time ago.
      const auto since =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now - m_srAt).count());
      // DLSR counts in units of 1/65536 s: 1.5 s becomes 98304.
      b->delaySinceLastSr = uint32_t(uint64_t(since) * 65536 / 1000000);
    }
    if (b) r.blocks.push_back(*b);
  }
  return rtcp::encodeCompound(r);
}

}  // namespace sipstack::media
