// The source a stream plays: the first seen, then any other that proves itself with packets in a
// row; the sources left behind are remembered with where their sequence stood.
#include "sipstack/media/rtp_sources.h"

#include <algorithm>
#include <cstdlib>

namespace sipstack::media {
namespace {
// Packets of a source further apart than this in its sequence are not in a row.
constexpr int kInARow = 16;
// Packets that make a source take over: one not seen before, and one left behind.
constexpr int kNewSourcePackets = 2;
constexpr int kReturningSourcePackets = 3;

// `seq` is after `than` in a 16-bit sequence.
bool after(uint16_t seq, uint16_t than) { return int16_t(uint16_t(seq - than)) > 0; }
}  // namespace

RtpSources::Source *RtpSources::left(uint32_t ssrc) {
  for (size_t i = 0; i < m_leftCount; ++i)
    if (m_left[i].ssrc == ssrc) return &m_left[i];
  return nullptr;
}

RtpSources::Verdict RtpSources::take(uint32_t ssrc, uint16_t seq) {
  ++m_taken;
  if (!m_playingKnown || ssrc == m_playing.ssrc) {
    const bool sending = !m_playingKnown || after(seq, m_playing.highest);
    if (sending) m_playing.highest = seq;
    m_playing.ssrc = ssrc;
    m_playingKnown = true;
    // A source left behind must send its packets with none of this one's new ones between them
    // (a late or repeated one tells nothing of whether this one still sends).
    if (sending && m_candidateKnown && m_candidateWasLeft) m_candidatePackets = 0;
    return Verdict::Play;
  }
  Source *was = left(ssrc);
  if (was) {
    // Later than just after the switch, or further behind where it stood, a packet is no late one
    // (which the buffer could not use by then anyway): the source started afresh.
    const bool late = !after(seq, was->highest) && uint16_t(was->highest - seq) <= kLateWithin &&
                      m_taken - was->leftAt <= kLateWithin;
    if (late) return Verdict::Drop;
    was->highest = seq;
  }
  if (!m_candidateKnown || m_candidate != ssrc) {
    m_candidateKnown = true;
    m_candidate = ssrc;
    m_candidatePackets = 0;
    m_candidateWasLeft = was != nullptr;
  }
  const bool inARow = m_candidatePackets > 0 && std::abs(int16_t(uint16_t(seq - m_candidateLast))) <= kInARow;
  m_candidatePackets = inARow ? m_candidatePackets + 1 : 1;
  m_candidateLast = seq;
  if (m_candidatePackets < (m_candidateWasLeft ? kReturningSourcePackets : kNewSourcePackets)) return Verdict::Hold;
  switchTo(ssrc, seq);
  return Verdict::Switch;
}

void RtpSources::switchTo(uint32_t ssrc, uint16_t seq) {
  // The left sources, oldest first: this one is no longer left behind, the one playing is.
  if (Source *was = left(ssrc)) {
    std::copy(was + 1, m_left.begin() + long(m_leftCount), was);
    --m_leftCount;
  }
  if (m_leftCount == kLeftKept) {
    std::copy(m_left.begin() + 1, m_left.end(), m_left.begin());
    --m_leftCount;
  }
  m_left[m_leftCount] = m_playing;
  m_left[m_leftCount++].leftAt = m_taken;
  m_playing = {ssrc, seq, 0};
  m_candidateKnown = false;
  m_candidatePackets = 0;
}

}  // namespace sipstack::media
