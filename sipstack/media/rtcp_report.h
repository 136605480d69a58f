// RTCP packets on the wire (RFC 3550 section 6): the compound report a call stream sends (sender
// or receiver report, SDES CNAME, BYE) and the reader of what a peer sends. Pure code, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sipstack::media::rtcp {

// Packet types (RFC 3550 12.1).
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kBye = 203;
constexpr uint8_t kApp = 204;
// An SR or RR holds at most this many report blocks (the 5-bit count).
constexpr size_t kMaxReportBlocks = 31;
// An SDES item's text is at most 255 octets.
constexpr size_t kMaxSdesText = 255;

// One reception report block (RFC 3550 6.4.1) about the source `ssrc`.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;       // lost in the last interval, in 1/256ths
  int32_t cumulativeLost = 0;     // in [-0x800000, 0x7fffff] (24-bit signed; duplicates make it negative)
  uint32_t highestSequence = 0;   // extended highest sequence number received (cycles << 16 | seq)
  uint32_t jitter = 0;            // interarrival jitter in RTP timestamp units
  uint32_t lastSr = 0;            // middle 32 bits of the NTP time of the source's last SR, 0: none
  uint32_t delaySinceLastSr = 0;  // since that SR was received, in 1/65536 s; 0 when lastSr is 0
  bool operator==(const ReportBlock &) const = default;
};

// The sender information of an SR (RFC 3550 6.4.1).
struct SenderInfo {
  uint64_t ntpTime = 0;       // 32.32 fixed point seconds since 1900
  uint32_t rtpTimestamp = 0;  // the same instant in the sender's RTP clock
  uint32_t packets = 0;       // RTP packets sent since the start (wraps)
  uint32_t octets = 0;        // RTP payload octets sent since the start (wraps)
  bool operator==(const SenderInfo &) const = default;
};

// What one compound packet of ours says.
struct OutgoingReport {
  uint32_t ssrc = 0;
  std::optional<SenderInfo> sender;  // set: an SR, else an RR
  std::vector<ReportBlock> blocks;   // at most kMaxReportBlocks (more are left out)
  std::string cname;                 // at most kMaxSdesText octets (longer is cut)
  bool bye = false;                  // ends with a BYE for `ssrc`
};

// The compound packet for `report`: SR or RR first, then SDES with the CNAME, then BYE when
// asked; each part padded to 32 bits by its own layout (RFC 3550 6.1), no P bit.
std::vector<uint8_t> encodeCompound(const OutgoingReport &report);

// One SR or RR read from a peer.
struct ReceivedReport {
  uint32_t ssrc = 0;                 // of its sender
  std::optional<SenderInfo> sender;  // set for an SR
  std::vector<ReportBlock> blocks;
};

// What a compound packet from a peer says (parts of other types are skipped).
struct ReceivedCompound {
  std::vector<ReceivedReport> reports;
  struct Cname {
    uint32_t ssrc = 0;
    std::string text;
  };
  std::vector<Cname> cnames;
  std::vector<uint32_t> byes;  // the sources that said goodbye
};

// Reads a compound RTCP packet (a whole UDP datagram). nullopt when it is not one: a part that is
// not version 2, lengths that do not add up to the datagram exactly, padding on any part but the
// last or larger than its part, a part too short for its count. Every read is bounds-checked;
// any input is safe.
std::optional<ReceivedCompound> parseCompound(const uint8_t *data, size_t len);

// Whether a datagram arriving on the RTP port is RTCP multiplexed with it (RFC 5761 4): version 2
// and a second octet in 192-223, which RTP's marker bit and payload type 64-95 would give and
// no RTP session may use then.
bool isMultiplexedRtcp(const uint8_t *data, size_t len);

// The NTP time (32.32 fixed point seconds since 1900) of `unixNanoseconds` since 1970.
uint64_t ntpFromUnixNanoseconds(int64_t unixNanoseconds);
// The middle 32 bits of an NTP time: the unit of LSR (RFC 3550 6.4.1).
inline uint32_t ntpMiddle(uint64_t ntp) { return uint32_t(ntp >> 16); }

}  // namespace sipstack::media::rtcp
