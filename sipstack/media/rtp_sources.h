// Which synchronisation source (RFC 3550: SSRC) a call stream plays, when the media changes hands
// mid-call (a PBX re-anchoring it for a transfer, a B2BUA's re-INVITE): the new source's sequence
// numbers and timestamps are its own, and the old one's late packets are not the new one's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sipstack::media {

// Not thread-safe; the owner locks.
class RtpSources {
 public:
  enum class Verdict {
    Play,    // from the source playing
    Hold,    // from another source, not (yet) taken for the one to play: keep it
    Switch,  // from another source, the one to play from now: it starts over, what was held first
    Drop,    // from a source left behind, sent before it was: come late
  };

  // What to do with a packet of `ssrc` numbered `seq`. The first source seen plays. A source
  // not seen before takes over with its second packet (a stray packet does not end the one
  // playing), however its sequence numbers lie. A source left behind (one of the last four)
  // takes over again with its third packet in a row while the one playing sent nothing new (a
  // late or repeated packet of it does not count), wherever its sequence numbers stand: ahead
  // of what it sent before, or behind (it started its sequence afresh). Only just after it was
  // left (kLateWithin packets of any source) are its packets from just before where it stood
  // (kLateWithin numbers at most) dropped as come late.
  Verdict take(uint32_t ssrc, uint16_t seq);
  // After Hold: the packets held for that source, this one included (1: hold only this one).
  int candidatePackets() const { return m_candidatePackets; }
  // Forgets every source.
  void reset() { *this = RtpSources(); }

 private:
  static constexpr size_t kLeftKept = 4;
  // How long after a source was left (in packets taken, of any source) its packets from before
  // the switch, and how far behind where it stood, are late ones: two thirds of a second of 20 ms
  // packets; the jitter buffer would have dropped them as late long before.
  static constexpr uint16_t kLateWithin = 32;
  struct Source {
    uint32_t ssrc = 0;
    uint16_t highest = 0;  // its newest sequence number seen
    uint64_t leftAt = 0;   // when it was left behind, in packets taken
  };
  // The source left behind that is `ssrc`, or nullptr.
  Source *left(uint32_t ssrc);
  void switchTo(uint32_t ssrc, uint16_t seq);

  uint64_t m_taken = 0;  // packets taken, of any source
  bool m_playingKnown = false;
  Source m_playing;
  std::array<Source, kLeftKept> m_left{};  // the sources left behind, oldest first
  size_t m_leftCount = 0;
  // The source that may take over: its packets in a row (0: none counted), its last sequence
  // number, and whether it is one left behind.
  bool m_candidateKnown = false;
  uint32_t m_candidate = 0;
  int m_candidatePackets = 0;
  uint16_t m_candidateLast = 0;
  bool m_candidateWasLeft = false;
};

}  // namespace sipstack::media
