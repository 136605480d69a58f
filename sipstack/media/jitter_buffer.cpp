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

void JitterBuffer::newSource() {
  std::deque<Packet> waiting = std::move(m_draining);
  for (auto &[ext, p] : m_packets) waiting.push_back(std::move(p));
  reset();
  m_draining = std::move(waiting);
}

void JitterBuffer::reset() {
  m_packets.clear();
  m_draining.clear();
  m_haveSeq = false;
  m_started = false;
  m_ranOut = false;
  m_emptyInRow = 0;
  m_played = m_eventPlayed = false;
  m_tsStep = 0;
  m_depth.reset();
  m_spare = true;
  m_earliestNow = m_earliestBefore = kUnknownEarliness;
  m_spanGets = 0;
  m_waited = 0;
  m_windowGets = 0;
  m_windowTrouble = false;
}

void JitterBuffer::put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len, Flags flags) {
  ++m_stats.received;
  int64_t ext;
  if (!m_haveSeq) {
    ext = int64_t(1) << 32 | seq;
    m_haveSeq = true;
    m_highest = ext;
  } else {
    const int16_t delta = int16_t(uint16_t(seq - uint16_t(m_highest)));
    ext = m_highest + delta;
    // A jump of more than 1000, or a packet further behind what is due than the buffer holds
    // packets: the sender started its sequence afresh, which no late packet explains.
    const bool farBehind = (m_started || m_ranOut) && ext + int64_t(m_max) < m_next;
    if (delta > kMaxSeqJump || delta < -kMaxSeqJump || farBehind) {
      newSource();
      put(seq, timestamp, data, len, flags);
      --m_stats.received;
      return;
    }
  }
  if (m_started) m_earliestNow = std::min(m_earliestNow, ext - m_next);
  if ((m_started || m_ranOut) && ext < m_next) {
    // Given up too early (also when it comes while the sender pauses): wait longer for the next
    // one.
    ++m_stats.late;
    deepen();
    return;
  }
  if (m_packets.count(ext)) {
    ++m_stats.duplicate;
    return;
  }
  // Overtaken by this many later packets while playing: a missing packet must be waited for at
  // least that long. Under steady jitter the depth settles at what the deepest overtaking needs
  // instead of losing packets it could have played. What comes while the buffer is dry (a burst
  // after a sender's stall, reordered on the way) or before playing starts is put in order
  // before anything plays: no wait to learn from.
  if (ext < m_highest && m_started && m_emptyInRow == 0) {
    const size_t need = size_t(m_highest - ext) + 1;
    if (need > depth()) deepen(need);
    if (need + 1 >= depth()) m_spare = false;
  }
  if (ext > m_highest) m_highest = ext;
  m_packets[ext] = Packet{seq, timestamp, flags, std::vector<uint8_t>(data, data + len)};
  size_t limit = m_started ? std::max(depth(), m_startedWith) + kSlack : m_max;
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

bool JitterBuffer::startsTalkspurt(int64_t ext, const Packet &p, int64_t beforeExt, uint32_t beforeTs) const {
  if (p.flags.marker) return true;
  if (m_tsStep == 0) return false;
  const int64_t beyond = int64_t(int32_t(p.timestamp - beforeTs)) - (ext - beforeExt) * int64_t(m_tsStep);
  return beyond > int64_t(m_tsStep);
}

std::map<int64_t, JitterBuffer::Packet>::iterator JitterBuffer::talkspurtStart() {
  if (m_eventPlayed) return m_packets.begin();
  bool before = m_played;
  int64_t beforeExt = m_playedSeq;
  uint32_t beforeTs = m_playedTs;
  for (auto it = m_packets.begin(); it != m_packets.end(); ++it) {
    const Packet &p = it->second;
    if (p.flags.marker || (!p.flags.event && before && startsTalkspurt(it->first, p, beforeExt, beforeTs))) return it;
    if (p.flags.event) continue;
    before = true;
    beforeExt = it->first;
    beforeTs = p.timestamp;
  }
  return m_packets.end();
}

void JitterBuffer::dropDownToDepth() {
  m_stats.dropped += m_packets.size() - depth();
  while (m_packets.size() > depth()) m_packets.erase(m_packets.begin());
}

JitterBuffer::Result JitterBuffer::get(Packet &out) {
  if (!m_draining.empty()) {  // the source before the new one
    out = std::move(m_draining.front());
    m_draining.pop_front();
    ++m_stats.played;
    return Result::Packet;
  }
  if (!m_started) {
    // After playing stopped for want of packets: a talkspurt after the sender's pause plays
    // whole, and what came before its start is the end of the last one, come after its time.
    const auto talkspurt = m_ranOut ? talkspurtStart() : m_packets.end();
    if (talkspurt != m_packets.end()) {
      m_stats.late += size_t(std::distance(m_packets.begin(), talkspurt));
      m_packets.erase(m_packets.begin(), talkspurt);
    }
    // What the stream needed so far: a sender that pauses and goes on (hold, silence) does not
    // start shallower than its packets came.
    if (m_packets.size() < depth()) return Result::Empty;
    // More than the slack beyond the depth: a backlog from a time nobody played the stream (not
    // heard yet). Only the newest are worth their delay. After playing stopped for want of
    // packets, more than the depth at once that go on from the last played is a sender catching
    // up after its machine stood still: the time of those frames was played here already
    // (concealed, then silence), and played now they would be delay until the buffer gives
    // packets back, a packet in 10 s.
    if (m_ranOut ? talkspurt == m_packets.end() && m_packets.size() > depth() : m_packets.size() > depth() + kSlack)
      dropDownToDepth();
    // A talkspurt bunched on the way plays at the delay its bunch gave it, until it ends.
    m_startedWith = talkspurt != m_packets.end() ? m_packets.size() : 0;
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
  // Packets again after running dry: a late sender, or a sender that paused for a moment (a
  // talkspurt: nothing was late). For a late one a frame more is kept as cushion; more than the
  // depth come at once is a sender catching up after its machine stood still, or the network's
  // backlog: the time of the oldest was concealed here already, and played now they would be
  // delay until the buffer gives packets back.
  if (m_emptyInRow > 0 && !m_eventPlayed &&
      !(m_played && startsTalkspurt(m_packets.begin()->first, m_packets.begin()->second, m_playedSeq, m_playedTs))) {
    deepen();
    if (m_packets.size() > depth()) {
      dropDownToDepth();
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
  notePlayed(it->first, it->second);
  out = std::move(it->second);
  m_packets.erase(it);
  ++m_next;
  m_waited = 0;
  ++m_stats.played;
  endOfGet();
  return Result::Packet;
}

void JitterBuffer::notePlayed(int64_t ext, const Packet &p) {
  m_eventPlayed = p.flags.event;
  if (p.flags.event) return;
  // The step of one sequence number, from two audio packets in a row; a step more than twice the
  // last is a pause between them, not the packets' length.
  if (m_played && ext == m_playedSeq + 1 && !p.flags.marker) {
    const int32_t step = int32_t(p.timestamp - m_playedTs);
    if (step > 0 && (m_tsStep == 0 || uint32_t(step) <= 2 * m_tsStep)) m_tsStep = uint32_t(step);
  }
  m_played = true;
  m_playedSeq = ext;
  m_playedTs = p.timestamp;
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
