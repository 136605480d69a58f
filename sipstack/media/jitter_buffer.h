// Reorders received RTP packets and paces them out, reporting losses for concealment. It starts
// shallow: playing begins once `depth()` packets are here. A missing packet is waited for while
// fewer than `depth()` later packets have come (it is more likely overtaken than lost). The depth
// grows when a packet comes too late or the buffer runs dry (the frame concealed meanwhile is
// kept as cushion), and shrinks again after a quiet while, skipping a packet when the buffer
// stays fuller than the depth needs. Under steady jitter it settles: the depth follows the
// deepest overtaking seen, and is given back only after a quiet spell in which no packet came
// near it (see AdaptiveDepth). After running dry, a talkspurt (the sender paused) is played
// whole, while a burst that goes on from the last packet played (a sender catching up after its
// machine stood still) goes down to the depth.
#pragma once

#include "sipstack/media/adaptive_depth.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace sipstack::media {

// Not thread-safe; the owner locks. Sequence numbers are extended past their 16-bit wrap.
class JitterBuffer {
 public:
  // What the RTP header tells of a packet besides its place and time.
  struct Flags {
    bool marker = false;  // the first packet of a talkspurt (or of a telephone event)
    bool event = false;   // a telephone event (RFC 4733) in the stream's sequence, not audio
  };
  struct Packet {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    Flags flags;
    std::vector<uint8_t> payload;
  };
  enum class Result {
    Packet,  // the next packet in order
    Lost,    // the next packet is missing: conceal one frame (it may still come; see depth())
    Empty,   // nothing to play (not started, or the sender stopped): play silence
  };
  struct Stats {
    uint64_t received = 0, played = 0, lost = 0, late = 0, duplicate = 0, dropped = 0;
  };

  // Starts playing once `prefetch` packets (>= 1) are waiting; holds at most `maxPackets`. The
  // depth starts at `prefetch` and stays between it and half of `maxPackets`; after the sender
  // paused, playing starts again once `depth()` packets are waiting.
  explicit JitterBuffer(size_t prefetch = 2, size_t maxPackets = 12);

  // Takes a received packet. Late packets (behind what was played, also while the sender
  // pauses) and duplicates are dropped; a jump of more than 1000 in the sequence, or a packet
  // more than `maxPackets` behind what is due (a restarted sender), is a new source.
  void put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len, Flags flags);
  void put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len) {
    put(seq, timestamp, data, len, Flags());
  }
  // The next thing to play; `out` is filled for Result::Packet.
  Result get(Packet &out);
  // After get() answered Lost: the packet that follows the lost one when it is already here
  // (its redundancy can rebuild the lost frame), else nullptr. Valid until the next put/get.
  const Packet *following() const;
  // After get() answered Packet: the packet that plays next is already here.
  bool nextWaiting() const {
    return !m_draining.empty() || (m_started && !m_packets.empty() && m_packets.begin()->first == m_next);
  }
  // The packets put from now on come from another source (RFC 3550: another SSRC, or a sender
  // that started afresh), their sequence numbers and timestamps its own: what waits of the old
  // one plays out first, in order, and the buffer starts over for the new one as for a stream not
  // heard yet, at its first depth.
  void newSource();
  // Forgets every packet and waits for the prefetch again.
  void reset();
  // Playing, and the next packet is due with nothing here (for the first frame: a sender that
  // paused is not waited for again): a sender a little late (after a stall of its machine) may
  // still make it before get() conceals.
  bool starving() const;
  size_t size() const { return m_packets.size() + m_draining.size(); }
  // How many later packets must be here before a missing one is given up as lost.
  size_t depth() const { return m_depth.depth(); }
  const Stats &stats() const { return m_stats; }

 private:
  // Closes a get: the depth's window bookkeeping.
  void endOfGet();
  // A late packet or a dry buffer in this window: no depth to spare.
  void trouble();
  // Whether `p` (at `ext`) starts a talkspurt after the packet at `beforeExt` with `beforeTs`: it
  // is marked, or its timestamp lies more than a packet beyond where the sequence number's step
  // would put it (the sender sent nothing for a while). Else it goes on from that packet: a late
  // sender, or the network's backlog.
  bool startsTalkspurt(int64_t ext, const Packet &p, int64_t beforeExt, uint32_t beforeTs) const;
  // The first packet here that starts a talkspurt after the last audio played (or after the
  // audio packet before it here), or a marked event; end() when none does. After an event played,
  // what comes is not measured against the audio before it: the first packet here.
  std::map<int64_t, Packet>::iterator talkspurtStart();
  // Leaves out the oldest packets down to the depth.
  void dropDownToDepth();
  // Keeps what a talkspurt's start is measured from.
  void notePlayed(int64_t ext, const Packet &p);
  // Trouble in this window: one more packet of depth (at least `atLeast`).
  void deepen(size_t atLeast = 0);

  size_t m_prefetch, m_max;
  std::map<int64_t, Packet> m_packets;  // by extended sequence number
  std::deque<Packet> m_draining;        // what waited of a source before the new one, in order
  bool m_haveSeq = false;
  int64_t m_highest = 0;  // highest extended sequence number seen
  bool m_started = false;
  size_t m_startedWith = 0;  // packets a talkspurt started with, all kept (0: not a talkspurt)
  bool m_ranOut = false;     // playing stopped for want of packets (else: not played yet)
  int64_t m_next = 0;        // extended sequence number to play next
  int m_emptyInRow = 0;      // gets that found no packet at all
  // The last audio packet played (its extended sequence number and timestamp), and the timestamp
  // step of one sequence number between the last two in a row (0: not known); whether a telephone
  // event played after it.
  bool m_played = false, m_eventPlayed = false;
  int64_t m_playedSeq = 0;
  uint32_t m_playedTs = 0, m_tsStep = 0;
  AdaptiveDepth m_depth;
  // In this window: no packet came that needed the depth, or more than a packet less.
  bool m_spare = true;
  // How early packets came before their turn (in frames, negative: after it was given up), the
  // least in this span of gets and in the one before: when every recent packet came a frame or
  // more before its turn, a missing one is lost rather than late, and waiting for it would only
  // add delay (under steady jitter and loss the delay would step up at each loss).
  int64_t m_earliestNow = -1, m_earliestBefore = -1;
  unsigned m_spanGets = 0;
  int64_t m_waited = 0;  // frames concealed so far while waiting for m_next
  // The current window of gets: whether a packet came late or the buffer ran dry in it, and the
  // fewest packets it held.
  unsigned m_windowGets = 0;
  bool m_windowTrouble = false;
  size_t m_windowLowest = 0;
  Stats m_stats;
};

}  // namespace sipstack::media
