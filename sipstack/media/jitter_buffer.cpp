// Jitter buffer: a map by extended sequence number, played by time: a packet is due at its
// timestamp plus the transit floor plus the target delay (ArrivalDelay).
#include "sipstack/media/jitter_buffer.h"

#include <algorithm>

namespace sipstack::media {
namespace {
constexpr int kMaxSeqJump = 1000;
// A talkspurt starts in the first frame at or after its first packet is due (this much before
// it): within a frame after, the delay clear of the owner's steering either way (RtpPlayout).
constexpr int64_t kStartEarlyUs = 0;
// Audio whose time was concealed already (it came after the frame that needed it) still plays
// when it is less than this far behind what played: the delay grows by what was concealed
// (steered back later), and the sender's word is heard. Further behind, it is dropped.
constexpr int64_t kLateBehindUs = 40'000;
// A missing packet is waited for (concealment that holds the sender's time) only while the stream
// plays this much earlier than the target: just after the target grew. Else its time is concealed
// and played over; nearer the target the delay is steered by the owner.
constexpr int64_t kWaitEarlyUs = 25'000;
// A gap in the sender's time longer than this after missing packets is a pause, not a loss.
constexpr int64_t kMaxConcealUs = 200'000;
// The most a target may ask for.
constexpr int64_t kMaxTargetUs = 500'000;
// Sequence numbers remembered behind the highest, to tell a duplicate from a late packet.
constexpr int64_t kSeenSpan = 512;
}  // namespace

JitterBuffer::JitterBuffer(uint32_t clockRate, int64_t minTargetUs, size_t maxPackets)
    : m_clock(clockRate ? clockRate : 8000),
      m_minTarget(minTargetUs),
      m_max(std::max<size_t>(maxPackets, 2)),
      m_delay(minTargetUs, kMaxTargetUs) {}

void JitterBuffer::setClockRate(uint32_t clockRate) {
  reset();
  m_clock = clockRate ? clockRate : 8000;
}

void JitterBuffer::newSource() {
  std::deque<Packet> waiting = std::move(m_draining);
  for (auto &[ext, e] : m_packets) waiting.push_back(std::move(e.packet));
  reset();
  m_draining = std::move(waiting);
}

void JitterBuffer::reset() {
  m_packets.clear();
  m_draining.clear();
  m_seen.clear();
  m_haveSeq = false;
  m_delay.reset();
  m_playing = m_played = m_anyPlayed = false;
  m_playedSpan = 0;
  m_spans.fill(0);
  m_skippedSincePlayed = 0;
  m_emptyConcealed = 0;
  m_lostSpan = 0;
}

int64_t JitterBuffer::extendTs(uint32_t ts) const { return m_lastTs + int32_t(ts - uint32_t(m_lastTs)); }

int64_t JitterBuffer::dueUs(int64_t ts, int64_t nowUs) const {
  return usOf(ts) + m_delay.floorUs(nowUs) + m_delay.targetUs();
}

void JitterBuffer::put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len, Flags flags,
                       int64_t arrivalUs) {
  ++m_stats.received;
  int64_t ext;
  if (!m_haveSeq) {
    ext = int64_t(1) << 32 | seq;
    m_haveSeq = true;
    m_highest = ext;
    m_lastTs = int64_t(1) << 32 | timestamp;
  } else {
    const int16_t delta = int16_t(uint16_t(seq - uint16_t(m_highest)));
    ext = m_highest + delta;
    // A jump of more than 1000, or a packet further behind what is due than the buffer holds
    // packets: the sender started its sequence afresh, which no late packet explains.
    const bool farBehind = (m_playing || m_anyPlayed) && ext + int64_t(m_max) < m_next;
    if (delta > kMaxSeqJump || delta < -kMaxSeqJump || farBehind) {
      newSource();
      put(seq, timestamp, data, len, flags, arrivalUs);
      --m_stats.received;
      return;
    }
  }
  // A copy of a packet here or taken lately is dropped before anything is learnt from it: a late
  // duplicate says nothing of how late packets come.
  if (m_packets.count(ext) || m_seen.count(ext)) {
    ++m_stats.duplicate;
    return;
  }
  m_seen.insert(ext);
  while (!m_seen.empty() && *m_seen.begin() < m_highest - kSeenSpan) m_seen.erase(m_seen.begin());
  const int64_t ts = extendTs(timestamp);
  if (ext >= m_highest) m_lastTs = ts;
  // An event's packets all carry its start: only audio tells how late packets come.
  if (!flags.event) m_delay.arrived(arrivalUs, usOf(ts));
  if (ext > m_highest) m_highest = ext;
  // Behind what played, or audio whose time was concealed long enough ago: given up before it
  // came (measured above: the target grows).
  const bool behind = (m_playing || m_anyPlayed) && !flags.event && m_played && ts < m_pos;
  if ((m_playing || m_anyPlayed) && (ext < m_next || (behind && usOf(m_pos - ts) >= kLateBehindUs))) {
    ++m_stats.late;
    ++m_skippedSincePlayed;
    return;
  }
  if (behind) ++m_stats.late;  // played all the same
  m_packets[ext] = Entry{Packet{seq, timestamp, flags, std::vector<uint8_t>(data, data + len)}, ts};
  while (m_packets.size() > m_max) dropFront(false);
}

void JitterBuffer::dropFront(bool late) {
  m_packets.erase(m_packets.begin());
  ++(late ? m_stats.late : m_stats.dropped);
  ++m_skippedSincePlayed;
}

const JitterBuffer::Packet *JitterBuffer::following() const {
  if (m_packets.empty() || m_packets.begin()->first != m_next) return nullptr;
  return &m_packets.begin()->second.packet;
}

bool JitterBuffer::nextWaiting() const {
  return !m_draining.empty() || (m_playing && !m_packets.empty() && m_packets.begin()->first == m_next);
}

bool JitterBuffer::starving() const {
  return m_playing && m_packets.empty() && m_draining.empty() && m_emptyConcealed == 0;
}

bool JitterBuffer::continuesPlayed(int64_t ext, const Entry &e) const {
  if (!m_played || e.packet.flags.event || ext <= m_playedSeq || m_playedSpan <= 0) return false;
  // Beyond where the sequence number's step would put it: by less than a packet's length (the
  // longest lately: a sender changing its packets' length), it is no pause.
  const int64_t beyond = e.ts - m_playedTs - (ext - m_playedSeq) * m_playedSpan;
  return e.ts > m_playedTs && beyond <= std::max(m_playedSpan / 2, longestSpan());
}

int64_t JitterBuffer::longestSpan() const { return *std::max_element(m_spans.begin(), m_spans.end()); }

void JitterBuffer::playedTo(uint32_t timestamp) {
  m_pos += int32_t(timestamp - uint32_t(m_pos));
  if (m_lastWasAudio) {
    const int64_t span = m_pos - m_playedTs;
    if (span > 0 && usOf(span) <= kMaxConcealUs) {
      m_playedSpan = span;
      m_spans[m_spanAt++ % m_spans.size()] = span;
    }
    m_lastWasAudio = false;
  }
}

int64_t JitterBuffer::delayErrorUs(int64_t nowUs, uint32_t queued) const {
  return nowUs - (usOf(m_pos - int64_t(queued)) + m_delay.floorUs(nowUs)) - m_delay.targetUs();
}

JitterBuffer::Result JitterBuffer::play(std::map<int64_t, Entry>::iterator it, Packet &out) {
  // Packets of the sequence that never played: lost (pauses have no sequence numbers).
  if (m_anyPlayed) {
    const int64_t gap = it->first - m_lastSeq - 1 - int64_t(m_skippedSincePlayed);
    if (gap > 0) m_stats.lost += uint64_t(gap);
  }
  m_skippedSincePlayed = 0;
  m_anyPlayed = true;
  m_lastSeq = it->first;
  m_lastWasAudio = !it->second.packet.flags.event;
  if (m_lastWasAudio) {
    m_played = true;
    m_playedSeq = it->first;
    m_playedTs = it->second.ts;
    m_pos = it->second.ts;
  }
  m_next = it->first + 1;
  m_emptyConcealed = 0;
  out = std::move(it->second.packet);
  m_packets.erase(it);
  ++m_stats.played;
  return Result::Packet;
}

JitterBuffer::Result JitterBuffer::get(Packet &out, int64_t nowUs) {
  m_lostSpan = 0;
  m_lastWasAudio = false;
  if (!m_draining.empty()) {  // the source before the new one
    out = std::move(m_draining.front());
    m_draining.pop_front();
    ++m_stats.played;
    return Result::Packet;
  }
  if (!m_playing) {
    if (m_packets.empty()) return Result::Empty;
    const Entry &first = m_packets.begin()->second;
    if ((!m_anyPlayed && !first.packet.flags.marker) || continuesPlayed(m_packets.begin()->first, first)) {
      // A sender catching up after its machine stood still (marked or not): the time of the
      // packets before the one due now was played here already (concealed, then silence), and
      // played now they would only be delay. Before anything played, unless a talkspurt starts:
      // a backlog from a time nobody played the stream.
      while (m_packets.size() > 1) {
        const Entry &after = std::next(m_packets.begin())->second;
        if (after.packet.flags.event || dueUs(after.ts, nowUs) > nowUs + kStartEarlyUs) break;
        dropFront(false);
      }
    }
    // A talkspurt starts when its first packet is due.
    if (m_delay.measured() && dueUs(m_packets.begin()->second.ts, nowUs) > nowUs + kStartEarlyUs) return Result::Empty;
    m_playing = true;
    m_next = m_packets.begin()->first;
    m_pos = m_packets.begin()->second.ts;
    m_emptyConcealed = 0;
  }
  const bool early = dueUs(m_pos, nowUs) > nowUs + kWaitEarlyUs;
  if (m_packets.empty()) {
    // The next packet may still come in time: hold the sender's time.
    if (early) return Result::Wait;
    // Late or lost, or the talkspurt ended: conceal the longest span packets lately had (in
    // pieces of at most a frame, as the next may be shorter), then play silence.
    const int64_t piece = std::min<int64_t>(m_playedSpan, int64_t(m_clock) / 50);
    if (piece <= 0 || m_emptyConcealed * piece >= longestSpan()) {
      m_playing = false;
      return Result::Empty;
    }
    ++m_emptyConcealed;
    m_lostSpan = uint32_t(piece);
    return Result::Lost;
  }
  // Audio whose time was concealed, with the packets after it here and due: a backlog (a sender
  // catching up while its last time was concealed); only what is due now plays.
  while (m_packets.size() > 1 && !m_packets.begin()->second.packet.flags.event &&
         m_packets.begin()->second.ts < m_pos &&
         dueUs(std::next(m_packets.begin())->second.ts, nowUs) <= nowUs + kStartEarlyUs)
    dropFront(false);
  auto it = m_packets.begin();
  if (it->first == m_next || it->second.ts <= m_pos) return play(it, out);
  // Later packets are here but not the next one: it is waited for while its time is not due, then
  // the time up to the next packet here is concealed.
  if (early) return Result::Wait;
  const int64_t span = it->second.ts - m_pos;
  if (usOf(span) > kMaxConcealUs) {
    // Lost packets and a pause after them: the next talkspurt starts at its time.
    m_playing = false;
    m_next = it->first;
    return get(out, nowUs);
  }
  m_next = it->first;
  m_lostSpan = uint32_t(span);
  return Result::Lost;
}

}  // namespace sipstack::media
