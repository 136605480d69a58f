// What a call stream has received of its peer's RTP, as RTCP reports it (RFC 3550 A.1, A.3,
// A.8): the source followed, packets expected and received, loss since the last report and in
// all, the extended highest sequence number, and the interarrival jitter.
#pragma once

#include "sipstack/media/rtcp_report.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sipstack::media {

// Not thread-safe; the owner locks.
class RtpReception {
 public:
  // Jitter is measured on packets of `payloadType` (the audio codec's; telephone events carry
  // the event's start as their timestamp) at `clockRate` Hz (> 0). Until set, packets are
  // counted but no jitter is measured.
  void setAudio(int payloadType, uint32_t clockRate);

  // One RTP packet (`len` >= 12, version 2; other datagrams are ignored) that arrived at
  // `arrivalNs` nanoseconds on any clock that does not jump. A new source (SSRC) takes over once
  // two of its packets in sequence arrived (RFC 3550 A.1's probation); a source that jumps far
  // in sequence does so too.
  void received(const uint8_t *packet, size_t len, int64_t arrivalNs);

  // Whether a source is followed and sent something since the last report().
  bool heardSinceReport() const { return m_valid && m_received != m_receivedPrior; }
  // The report block about the source followed (RFC 3550 A.3), and the interval's counts start
  // over; nullopt while no source is followed. lastSr and delaySinceLastSr are left 0.
  std::optional<rtcp::ReportBlock> report();
  // The source followed, if any.
  std::optional<uint32_t> source() const;

  // Forgets the source (a BYE from it).
  void forget(uint32_t ssrc);

 private:
  static constexpr int kMinSequential = 2;
  static constexpr uint32_t kMaxDropout = 3000;
  static constexpr uint32_t kMaxMisorder = 100;
  static constexpr uint32_t kSeqMod = 1 << 16;

  void initSequence(uint16_t seq);
  // RFC 3550 A.1's update_seq: false when the packet is not counted.
  bool updateSequence(uint16_t seq);
  void updateJitter(uint32_t timestamp, int64_t arrivalNs);

  int m_payloadType = -1;
  uint32_t m_clockRate = 0;

  bool m_valid = false;  // a source is followed
  uint32_t m_ssrc = 0;
  // A source on probation: m_ssrc while it is the one followed, or the newcomer.
  bool m_probing = false;
  uint32_t m_probeSsrc = 0;
  int m_probation = 0;
  uint16_t m_probeSeq = 0;

  uint16_t m_maxSeq = 0;
  uint32_t m_cycles = 0;
  uint32_t m_baseSeq = 0;
  uint32_t m_badSeq = kSeqMod + 1;
  uint32_t m_received = 0;
  uint32_t m_expectedPrior = 0;
  uint32_t m_receivedPrior = 0;

  bool m_haveTransit = false;
  int64_t m_arrivalBase = 0;  // arrival times are counted from the source's first packet
  uint32_t m_transit = 0;
  uint32_t m_jitter = 0;  // RFC 3550 A.8's estimate, times 16
};

}  // namespace sipstack::media
