// RTCP compound packets: writing ours, reading a peer's, every read bounds-checked.
#include "sipstack/media/rtcp_report.h"

#include <algorithm>

namespace sipstack::media::rtcp {
namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kSdesEnd = 0;
constexpr uint8_t kSdesCname = 1;
constexpr size_t kHeader = 4;
constexpr size_t kSenderInfoSize = 20;
constexpr size_t kBlockSize = 24;

void put8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }
void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Starts a part; its length is filled in by endPart.
size_t beginPart(std::vector<uint8_t> &out, uint8_t count, uint8_t type) {
  const size_t at = out.size();
  put8(out, uint8_t(kVersion << 6 | (count & 0x1f)));
  put8(out, type);
  put16(out, 0);
  return at;
}

void endPart(std::vector<uint8_t> &out, size_t at) {
  while ((out.size() - at) % 4) put8(out, 0);
  const size_t words = (out.size() - at) / 4 - 1;
  out[at + 2] = uint8_t(words >> 8);
  out[at + 3] = uint8_t(words);
}

void putBlock(std::vector<uint8_t> &out, const ReportBlock &b) {
  put32(out, b.ssrc);
  const int32_t lost = std::clamp<int32_t>(b.cumulativeLost, -0x800000, 0x7fffff);
  put32(out, uint32_t(b.fractionLost) << 24 | (uint32_t(lost) & 0xffffff));
  put32(out, b.highestSequence);
  put32(out, b.jitter);
  put32(out, b.lastSr);
  put32(out, b.delaySinceLastSr);
}

// A bounds-checked reader over one part.
class Reader {
 public:
  Reader(const uint8_t *data, size_t len) : m_data(data), m_len(len) {}
  size_t left() const { return m_len - m_at; }
  bool skip(size_t n) {
    if (n > left()) return false;
    m_at += n;
    return true;
  }
  bool u8(uint8_t &v) {
    if (left() < 1) return false;
    v = m_data[m_at++];
    return true;
  }
  bool u32(uint32_t &v) {
    if (left() < 4) return false;
    v = uint32_t(m_data[m_at]) << 24 | uint32_t(m_data[m_at + 1]) << 16 | uint32_t(m_data[m_at + 2]) << 8 |
        m_data[m_at + 3];
    m_at += 4;
    return true;
  }
  bool text(size_t n, std::string &v) {
    if (n > left()) return false;
    v.assign(reinterpret_cast<const char *>(m_data + m_at), n);
    m_at += n;
    return true;
  }
  size_t at() const { return m_at; }

 private:
  const uint8_t *m_data;
  size_t m_len;
  size_t m_at = 0;
};

bool readBlock(Reader &r, ReportBlock &b) {
  uint32_t lost = 0;
  if (!r.u32(b.ssrc) || !r.u32(lost) || !r.u32(b.highestSequence) || !r.u32(b.jitter) || !r.u32(b.lastSr) ||
      !r.u32(b.delaySinceLastSr))
    return false;
  b.fractionLost = uint8_t(lost >> 24);
  // Sign-extend the 24-bit count.
  b.cumulativeLost = int32_t((lost & 0xffffff) ^ 0x800000) - 0x800000;
  return true;
}

// An SR or RR part's body (after its header); `count` report blocks.
bool readReport(Reader &r, bool sender, unsigned count, ReceivedCompound &out) {
  ReceivedReport rep;
  if (!r.u32(rep.ssrc)) return false;
  if (sender) {
    SenderInfo s;
    uint32_t hi = 0, lo = 0;
    if (!r.u32(hi) || !r.u32(lo) || !r.u32(s.rtpTimestamp) || !r.u32(s.packets) || !r.u32(s.octets)) return false;
    s.ntpTime = uint64_t(hi) << 32 | lo;
    rep.sender = s;
  }
  for (unsigned i = 0; i < count; ++i) {
    ReportBlock b;
    if (!readBlock(r, b)) return false;
    rep.blocks.push_back(b);
  }
  // Profile-specific extensions may follow; they are not ours to read.
  out.reports.push_back(std::move(rep));
  return true;
}

// An SDES part's `count` chunks: SSRC, items up to a null item, padding to 32 bits.
bool readSdes(Reader &r, unsigned count, ReceivedCompound &out) {
  for (unsigned i = 0; i < count; ++i) {
    uint32_t ssrc = 0;
    if (!r.u32(ssrc)) return false;
    for (;;) {
      uint8_t type = 0;
      if (!r.u8(type)) return false;
      if (type == kSdesEnd) break;
      uint8_t n = 0;
      std::string text;
      if (!r.u8(n) || !r.text(n, text)) return false;
      if (type == kSdesCname) out.cnames.push_back({ssrc, std::move(text)});
    }
    if (!r.skip((4 - r.at() % 4) % 4)) return false;
  }
  return true;
}

bool readBye(Reader &r, unsigned count, ReceivedCompound &out) {
  for (unsigned i = 0; i < count; ++i) {
    uint32_t ssrc = 0;
    if (!r.u32(ssrc)) return false;
    out.byes.push_back(ssrc);
  }
  return true;  // a reason may follow
}

}  // namespace

std::vector<uint8_t> encodeCompound(const OutgoingReport &report) {
  std::vector<uint8_t> out;
  const size_t blocks = std::min(report.blocks.size(), kMaxReportBlocks);
  out.reserve(kHeader + 4 + kSenderInfoSize + blocks * kBlockSize + 8 + report.cname.size() + 12);

  size_t at = beginPart(out, uint8_t(blocks), report.sender ? kSenderReport : kReceiverReport);
  put32(out, report.ssrc);
  if (report.sender) {
    put32(out, uint32_t(report.sender->ntpTime >> 32));
    put32(out, uint32_t(report.sender->ntpTime));
    put32(out, report.sender->rtpTimestamp);
    put32(out, report.sender->packets);
    put32(out, report.sender->octets);
  }
  for (size_t i = 0; i < blocks; ++i) putBlock(out, report.blocks[i]);
  endPart(out, at);

  at = beginPart(out, 1, kSourceDescription);
  put32(out, report.ssrc);
  const size_t n = std::min(report.cname.size(), kMaxSdesText);
  put8(out, kSdesCname);
  put8(out, uint8_t(n));
  out.insert(out.end(), report.cname.begin(), report.cname.begin() + long(n));
  // The item list ends with at least one null octet, then pads to 32 bits (endPart).
  put8(out, kSdesEnd);
  endPart(out, at);

  if (report.bye) {
    at = beginPart(out, 1, kBye);
    put32(out, report.ssrc);
    endPart(out, at);
  }
  return out;
}

std::optional<ReceivedCompound> parseCompound(const uint8_t *data, size_t len) {
  if (!data || len < kHeader) return std::nullopt;
  ReceivedCompound out;
  size_t at = 0;
  while (at < len) {
    if (len - at < kHeader) return std::nullopt;
    const uint8_t *p = data + at;
    if (p[0] >> 6 != kVersion) return std::nullopt;
    const bool padded = (p[0] & 0x20) != 0;
    const unsigned count = p[0] & 0x1f;
    const uint8_t type = p[1];
    const size_t size = (size_t(p[2]) << 8 | p[3]) * 4 + kHeader;
    if (size > len - at) return std::nullopt;
    size_t body = size - kHeader;
    if (padded) {
      // Only the last part may be padded, and not beyond its own body.
      if (at + size != len) return std::nullopt;
      const uint8_t pad = p[size - 1];
      if (pad == 0 || pad > body) return std::nullopt;
      body -= pad;
    }
    Reader r(p + kHeader, body);
    bool ok = true;
    switch (type) {
      case kSenderReport:
      case kReceiverReport:
        ok = readReport(r, type == kSenderReport, count, out);
        break;
      case kSourceDescription:
        ok = readSdes(r, count, out);
        break;
      case kBye:
        ok = readBye(r, count, out);
        break;
      default:
        break;  // APP, feedback, extended reports: not read
    }
    if (!ok) return std::nullopt;
    at += size;
  }
  return out;
}

bool isMultiplexedRtcp(const uint8_t *data, size_t len) {
  return data && len >= kHeader && data[0] >> 6 == kVersion && data[1] >= 192 && data[1] <= 223;
}

uint64_t ntpFromUnixNanoseconds(int64_t unixNanoseconds) {
  constexpr int64_t kNtpToUnixSeconds = 2208988800LL;  // 1900 to 1970
  constexpr int64_t kNano = 1000000000LL;
  int64_t seconds = unixNanoseconds / kNano;
  int64_t nanos = unixNanoseconds % kNano;
  if (nanos < 0) {
    nanos += kNano;
    --seconds;
  }
  const uint64_t fraction = (uint64_t(nanos) << 32) / uint64_t(kNano);
  return uint64_t(seconds + kNtpToUnixSeconds) << 32 | fraction;
}

}  // namespace sipstack::media::rtcp
