// Jitter buffer: a map by extended sequence number, a prefetch, an adaptive depth for late and
// reordered packets, bounded size.
#include "sipstack/media/jitter_buffer.h"

#include <algorithm>
#include <limits>

namespace sipstack::media {
namespace {
// After this many gets without any packet the sender is taken to have paused (hold, silence):
// the buffer waits for its prefetch again instead of counting losses forever.
constexpr int kMaxEmptyInRow = 3;
constexpr int kMaxSeqJump = 1000;
// Packets above the depth that are tolerated before old ones are dropped to cut the delay (a
// sender whose clock runs fast, a burst after a network stall).
constexpr size_t kSlack = 3;
// Every this many gets (ten seconds of 20 ms frames) the depth is checked: without a late packet
// or an underflow in the window it shrinks by one, and a buffer that held more than the depth
// asks for all the time skips one packet to cut the delay it no longer needs.
constexpr unsigned kWindowGets = 500;
// How long the buffer remembers how late packets came against their turn (two seconds).
constexpr unsigned kSpanGets = 100;
// Earliness remembered while nothing is known yet: not enough to skip the wait for a missing packet.
constexpr int64_t kUnknownEarliness = -1;
}  // namespace

JitterBuffer::JitterBuffer(size_t prefetch, size_t maxPackets)
    : m_prefetch(prefetch < 1 ? 1 : prefetch),
      m_max(maxPackets < m_prefetch + 1 ? m_prefetch + 1 : maxPackets),
      m_depth(unsigned(m_prefetch), unsigned(m_max / 2), 1) {}

void JitterBuffer::reset() {
  m_packets.clear();
  m_haveSeq = false;
  m_started = false;
  m_ranOut = false;
  m_emptyInRow = 0;
  m_depth.reset();
  m_spare = true;
  m_earliestNow = m_earliestBefore = kUnknownEarliness;
  m_spanGets = 0;
  m_waited = 0;
  m_windowGets = 0;
  m_windowTrouble = false;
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
  if (m_started) m_earliestNow = std::min(m_earliestNow, ext - m_next);
  if (m_started && ext < m_next) {
    // Given up too early: wait longer for the next one.
    ++m_stats.late;
    deepen();
    return;
  }
  if (m_packets.count(ext)) {
    ++m_stats.duplicate;
    return;
  }
  // Overtaken by this many later packets: a missing packet must be waited for at least that
  // long. Under steady jitter the depth settles at what the deepest overtaking needs instead of
  // losing packets it could have played.
  if (ext < m_highest) {
    const size_t need = size_t(m_highest - ext) + 1;
    if (need > depth()) deepen(need);
    if (need + 1 >= depth()) m_spare = false;
  }
  if (ext > m_highest) m_highest = ext;
  m_packets[ext] = Packet{seq, timestamp, std::vector<uint8_t>(data, data + len)};
  size_t limit = m_started ? depth() + kSlack : m_max;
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

bool JitterBuffer::starving() const { return m_started && m_packets.empty() && m_emptyInRow == 0; }

void JitterBuffer::trouble() {
  m_windowTrouble = true;
  m_spare = false;
}

void JitterBuffer::deepen(size_t atLeast) {
  trouble();
  m_depth.deepen(unsigned(atLeast));
}

JitterBuffer::Result JitterBuffer::get(Packet &out) {
  if (!m_started) {
    // What the stream needed so far: a sender that pauses and goes on (hold, silence) does not
    // start shallower than its packets came.
    if (m_packets.size() < depth()) return Result::Empty;
    // More than the slack beyond the depth: a backlog from a time nobody played the stream (not
    // heard yet). Only the newest are worth their delay. After playing stopped for want of
    // packets, more than the depth at once is a sender catching up after its machine stood
    // still: the time of those frames was played here already (concealed, then silence), and
    // played now they would be delay until the buffer gives packets back, a packet in 10 s.
    if (m_packets.size() > depth() + (m_ranOut ? 0 : kSlack)) {
      m_stats.dropped += m_packets.size() - depth();
      while (m_packets.size() > depth()) m_packets.erase(m_packets.begin());
    }
    m_started = true;
    m_next = m_packets.begin()->first;
    m_emptyInRow = 0;
    m_windowGets = 0;
    m_windowTrouble = false;
    m_windowLowest = m_packets.size();
  }
  if (m_packets.empty()) {
    if (++m_emptyInRow > kMaxEmptyInRow) {
      m_started = false;
      m_ranOut = true;
      return Result::Empty;
    }
    // Nothing later has come either: the packet is more likely late than lost. Conceal this
    // frame but keep waiting for it, which lets the delay grow by a frame under jitter; when
    // it comes, that frame of cushion is kept until a quiet while has passed.
    ++m_stats.lost;
    trouble();
    endOfGet();
    return Result::Lost;
  }
  // Packets again after running dry (a late sender, not a pause: that ends the playing). A frame
  // more is kept as cushion; more than the depth come at once is a sender catching up after its
  // machine stood still, or the network's backlog: the time of the oldest was concealed here
  // already, and played now they would be delay until the buffer gives packets back.
  if (m_emptyInRow > 0) {
    deepen();
    if (m_packets.size() > depth()) {
      m_stats.dropped += m_packets.size() - depth();
      while (m_packets.size() > depth()) m_packets.erase(m_packets.begin());
      m_next = m_packets.begin()->first;
      m_waited = 0;
    }
  }
  m_emptyInRow = 0;
  auto it = m_packets.begin();
  if (it->first != m_next) {
    // Later packets are here but not this one. Until the frames waited for it and the packets
    // come after it reach the depth, it is most likely overtaken on the way: conceal this frame
    // and wait for it (the delay grows by a frame). Then it is lost: conceal it and go on.
    ++m_stats.lost;
    const bool packetsComeInTime = std::min(m_earliestNow, m_earliestBefore) >= 1;
    if (!packetsComeInTime && m_highest - m_next + m_waited < int64_t(depth())) {
      ++m_waited;
      trouble();
    } else {
      ++m_next;
      m_waited = 0;
    }
    endOfGet();
    return Result::Lost;
  }
  out = std::move(it->second);
  m_packets.erase(it);
  ++m_next;
  m_waited = 0;
  ++m_stats.played;
  endOfGet();
  return Result::Packet;
}

void JitterBuffer::endOfGet() {
  m_windowLowest = std::min(m_windowLowest, m_packets.size());
  if (++m_spanGets >= kSpanGets) {
    m_earliestBefore = m_earliestNow;
    m_earliestNow = std::numeric_limits<int64_t>::max();
    m_spanGets = 0;
  }
  if (++m_windowGets < kWindowGets) return;
  // The depth's clock ticks once a window: a window without trouble, in which no packet came
  // near the depth, gives a packet of depth back (after a wrong give-back, only after more).
  m_depth.tick(!m_windowTrouble && m_spare);
  m_spare = true;
  // After a get, depth - 1 packets wait when they come on time. At least one more all along in
  // a quiet window: a delay the network no longer calls for.
  if (!m_windowTrouble && m_windowLowest >= depth() && !m_packets.empty() && m_packets.begin()->first == m_next) {
    m_packets.erase(m_packets.begin());
    ++m_next;
    m_waited = 0;
    ++m_stats.dropped;
  }
  m_windowGets = 0;
  m_windowTrouble = false;
  m_windowLowest = m_packets.size();
}

}  // namespace sipstack::media
