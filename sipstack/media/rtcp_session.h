// A call stream's RTCP (RFC 3550 section 6): when the next report is due, what it says (a sender
// report while we send, else a receiver report, a block about the source we receive, our
// CNAME), what the peer's reports tell, and the BYE at the end. Pure: the caller passes the
// time and carries the packets.
#pragma once

#include "sipstack/media/rtcp_report.h"
#include "sipstack/media/rtp_reception.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sipstack::media {

// Not thread-safe; the owner locks.
class RtcpSession {
 public:
  using Clock = std::chrono::steady_clock;
  // RFC 3550 6.2's minimum interval, what a two-party audio call uses.
  static constexpr std::chrono::milliseconds kDefaultInterval{5000};

  // `ssrc` is the one our RTP carries; `cname` (at most 255 octets) names us in every report;
  // `interval` (> 0) is the mean time between reports; `seed` drives their randomisation.
  RtcpSession(uint32_t ssrc, std::string cname, std::chrono::milliseconds interval, uint32_t seed);

  // Reports begin: the first after half an interval, each then after an interval, each of those
  // times drawn from 0.5-1.5 times it (RFC 3550 6.2, 6.3.5), so that ends that started together
  // do not report together. Does nothing while running.
  void start(Clock::time_point now);
  // No reports until start() (the stream is disabled).
  void stop() { m_running = false; }
  bool running() const { return m_running; }

  // The codec our audio and the peer's is in: `payloadType` at `rtpClock` Hz (> 0).
  void setAudio(int payloadType, uint32_t rtpClock);
  // We sent an RTP packet with `timestamp` and `payloadOctets` of payload; `audio` false for a
  // telephone event (whose timestamp is the event's start, not the present).
  void sent(uint32_t timestamp, size_t payloadOctets, bool audio, Clock::time_point now);
  // An RTP packet from the peer (RtpReception::received).
  void receivedRtp(const uint8_t *packet, size_t len, int64_t arrivalNs) {
    m_reception.received(packet, len, arrivalNs);
  }
  // A datagram from the peer's RTCP; false (and nothing learnt) when it is no valid compound.
  bool receivedRtcp(const uint8_t *data, size_t len, Clock::time_point now);

  // The compound report to send when one is due at `now` (and the next is scheduled), else
  // nullopt. `unixNs` is the wall-clock time of `now` (nanoseconds since 1970), for an SR.
  std::optional<std::vector<uint8_t>> due(Clock::time_point now, int64_t unixNs);
  // The last report, with a BYE (RFC 3550 6.6); reports stop. nullopt when none was ever due
  // to be sent (never started).
  std::optional<std::vector<uint8_t>> bye(Clock::time_point now, int64_t unixNs);

  // What the peer last reported of our stream, if it did.
  const std::optional<rtcp::ReportBlock> &peerReport() const { return m_peerReport; }
  uint32_t ssrc() const { return m_ssrc; }
  const std::string &cname() const { return m_cname; }

 private:
  std::vector<uint8_t> build(Clock::time_point now, int64_t unixNs, bool bye);
  Clock::duration randomised(Clock::duration mean);

  uint32_t m_ssrc;
  std::string m_cname;
  Clock::duration m_interval;
  std::mt19937 m_random;
  bool m_running = false;
  bool m_everStarted = false;
  Clock::time_point m_next{};

  uint32_t m_clock = 0;
  uint32_t m_packetsSent = 0, m_octetsSent = 0;
  bool m_haveSent = false, m_audioSent = false;
  uint32_t m_lastTimestamp = 0;  // of the last packet that tells the RTP clock's present
  Clock::time_point m_lastSentAt{};

  RtpReception m_reception;
  // The peer's last SR: its source, the middle of its NTP time, and when it arrived.
  bool m_haveSr = false;
  uint32_t m_srSsrc = 0, m_srMiddle = 0;
  Clock::time_point m_srAt{};
  std::optional<rtcp::ReportBlock> m_peerReport;
};

}  // namespace sipstack::media
