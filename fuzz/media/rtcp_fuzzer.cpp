// libFuzzer target for what a call stream reads of a peer's RTCP and RTP statistics: the compound
// packet reader, and a stream's RTCP session fed datagrams from both sockets with the reports it
// then writes, without any socket.
//
// Input: read whole as one RTCP datagram, then again as records
//   [kind: 1 byte][length: 2 bytes, big-endian][length bytes: one UDP datagram]
// kind bit 0: RTCP (else RTP); bits 1-7: milliseconds that pass before it arrives. A report is
// asked for after each record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sipstack/media/rtcp_report.h"
#include "sipstack/media/rtcp_session.h"

using namespace sipstack::media;

namespace {

constexpr uint32_t kOurs = 0x0a0b0c0d;

// What we read must say the same once written and read again.
void checkRoundTrip(const rtcp::ReceivedCompound &c) {
  for (const rtcp::ReceivedReport &r : c.reports) {
    rtcp::OutgoingReport out;
    out.ssrc = r.ssrc;
    out.sender = r.sender;
    out.blocks = r.blocks;
    const std::vector<uint8_t> wire = rtcp::encodeCompound(out);
    const auto back = rtcp::parseCompound(wire.data(), wire.size());
    if (!back || back->reports.size() != 1 || back->reports[0].ssrc != r.ssrc || back->reports[0].sender != r.sender)
      std::abort();
    const size_t kept = std::min(r.blocks.size(), rtcp::kMaxReportBlocks);
    if (back->reports[0].blocks.size() != kept) std::abort();
    for (size_t i = 0; i < kept; ++i)
      if (!(back->reports[0].blocks[i] == r.blocks[i])) std::abort();
  }
}

// A report of ours is always a valid compound, first from our source.
void checkOurs(const std::vector<uint8_t> &wire) {
  const auto c = rtcp::parseCompound(wire.data(), wire.size());
  if (!c || c->reports.empty() || c->reports[0].ssrc != kOurs || c->reports[0].blocks.size() > 1) std::abort();
  if (!rtcp::isMultiplexedRtcp(wire.data(), wire.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto whole = rtcp::parseCompound(data, size)) checkRoundTrip(*whole);

  RtcpSession session(kOurs, "fuzz", std::chrono::milliseconds(100), 1);
  session.setAudio(0, 8000);
  auto now = RtcpSession::Clock::time_point(std::chrono::hours(1));
  int64_t unixNs = 1700000000LL * 1000000000LL;
  session.start(now);
  size_t at = 0;
  uint32_t sentTs = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const auto step = std::chrono::milliseconds(kind >> 1);
    now += step;
    unixNs += std::chrono::nanoseconds(step).count();
    if (kind & 1) {
      if (const auto c = rtcp::parseCompound(data + at, len)) checkRoundTrip(*c);
      session.receivedRtcp(data + at, len, now);
    } else {
      session.receivedRtp(data + at, len, unixNs);
      session.sent(sentTs += 160, 160, true, now);
    }
    at += len;
    if (const auto report = session.due(now, unixNs)) checkOurs(*report);
  }
  if (const auto bye = session.bye(now, unixNs)) checkOurs(*bye);
  return 0;
}
