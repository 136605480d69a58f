// Jitter buffer: a map by extended sequence number, a fixed prefetch, bounded depth.
#include "sipstack/media/jitter_buffer.h"

namespace sipstack::media {
namespace {
// After this many gets without any packet the sender is taken to have paused (hold, silence):
// the buffer waits for its prefetch again instead of counting losses forever.
constexpr int kMaxEmptyInRow = 3;
constexpr int kMaxSeqJump = 1000;
// Depth above the prefetch that is tolerated before old packets are dropped to cut the delay
// (a sender whose clock runs fast).
constexpr size_t kSlack = 3;
}  // namespace

JitterBuffer::JitterBuffer(size_t prefetch, size_t maxPackets)
    : m_prefetch(prefetch < 1 ? 1 : prefetch), m_max(maxPackets < m_prefetch + 1 ? m_prefetch + 1 : maxPackets) {}

void JitterBuffer::reset() {
  m_packets.clear();
  m_haveSeq = false;
  m_started = false;
  m_emptyInRow = 0;
}

void JitterBuffer::put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len) {
  ++m_stats.received;
  int64_t ext;
  if (!m_haveSeq) {
    ext = int64_t(1) << 32 | seq;
    m_haveSeq = true;
    m_highest = ext;
  } else {
    int16_t delta = int16_t(uint16_t(seq - uint16_t(m_highest)));
    if (delta > kMaxSeqJump || delta < -kMaxSeqJump) {
      reset();
      put(seq, timestamp, data, len);
      --m_stats.received;
      return;
    }
    ext = m_highest + delta;
  }
  if (m_started && ext < m_next) {
    ++m_stats.late;
    return;
  }
  if (m_packets.count(ext)) {
    ++m_stats.duplicate;
    return;
  }
  if (ext > m_highest) m_highest = ext;
  m_packets[ext] = Packet{seq, timestamp, std::vector<uint8_t>(data, data + len)};
  size_t limit = m_started ? m_prefetch + kSlack : m_max;
  if (limit > m_max) limit = m_max;
  bool trimmed = false;
  while (m_packets.size() > limit) {
    m_packets.erase(m_packets.begin());
    ++m_stats.dropped;
    trimmed = true;
  }
  // The dropped packets were the next to play; go on after them rather than count them lost.
  if (trimmed && m_started && m_packets.begin()->first > m_next) m_next = m_packets.begin()->first;
}

const JitterBuffer::Packet *JitterBuffer::following() const {
  if (!m_started || m_packets.empty() || m_packets.begin()->first != m_next) return nullptr;
  return &m_packets.begin()->second;
}

JitterBuffer::Result JitterBuffer::get(Packet &out) {
  if (!m_started) {
    if (m_packets.size() < m_prefetch) return Result::Empty;
    m_started = true;
    m_next = m_packets.begin()->first;
    m_emptyInRow = 0;
  }
  if (m_packets.empty()) {
    if (++m_emptyInRow > kMaxEmptyInRow) {
      m_started = false;
      return Result::Empty;
    }
    // Nothing later has come either: the packet is more likely late than lost. Conceal this
    // frame but keep waiting for it, which lets the delay grow by a frame under jitter.
    ++m_stats.lost;
    return Result::Lost;
  }
  m_emptyInRow = 0;
  auto it = m_packets.begin();
  if (it->first != m_next) {
    ++m_next;
    ++m_stats.lost;
    return Result::Lost;
  }
  out = std::move(it->second);
  m_packets.erase(it);
  ++m_next;
  ++m_stats.played;
  return Result::Packet;
}

}  // namespace sipstack::media
