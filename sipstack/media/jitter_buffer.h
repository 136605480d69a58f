// Reorders received RTP packets and says, at each moment, what plays: a packet, concealment for
// the time of a missing one, or silence. The delay is a time, decided in one place: ArrivalDelay
// measures when packets arrive against their timestamps and gives a target; a packet is due at
// its timestamp plus the transit floor plus the target. A talkspurt (after a pause, or at the
// start) starts when its first packet is due, so each pause is lengthened or shortened to the
// target; a missing packet is waited for (concealment that holds the sender's time) only while
// its time is not yet due, else its span is concealed and played over; a burst whose timestamps
// go on from what played (a sender catching up after its machine stood still, marked or not)
// starts at the packet due now. In running speech the owner moves the delay toward the target by
// stretching or shortening what it plays (delayErrorUs).
#pragma once

#include "sipstack/media/arrival_delay.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace sipstack::media {

// Not thread-safe; the owner locks. Sequence numbers and timestamps are extended past their wrap.
class JitterBuffer {
 public:
  // What the RTP header tells of a packet besides its place and time.
  struct Flags {
    bool marker = false;  // the first packet of a talkspurt (or of a telephone event)
    bool event = false;   // a telephone event (RFC 4733) in the stream's
                          // sequence, not audio
  };
  struct Packet {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    Flags flags;
    std::vector<uint8_t> payload;
  };
  enum class Result {
    Packet,  // the next packet in order
    Lost,    // conceal lostSpan() of the sender's time, then go on after it
    Wait,    // the next packet is not due yet: conceal a frame, the sender's time
             // stays
    Empty,   // nothing to play (not started, a pause, not due yet): play silence
  };
  // lost: sequence numbers that never played (a pause has none); late: packets that came after
  // their time was concealed (dropped, or played all the same when little behind); dropped: a
  // catch-up's or a backlog's packets whose time had passed, or beyond the buffer's size.
  struct Stats {
    uint64_t received = 0, played = 0, lost = 0, late = 0, duplicate = 0, dropped = 0;
  };

  // Timestamps at `clockRate` Hz; the target at least `minTargetUs`; holds at most `maxPackets`.
  explicit JitterBuffer(uint32_t clockRate = 8000, int64_t minTargetUs = 20'000, size_t maxPackets = 64);
  // Timestamps at `clockRate` from now (a new stream); forgets everything.
  void setClockRate(uint32_t clockRate);

  // Takes a received packet, read at `arrivalUs` (a steady clock's microseconds). Duplicates are
  // dropped first, then packets behind what played (late: measured, not played); a jump of more
  // than 1000 in the sequence, or a packet far behind what is due (a restarted sender), is a new
  // source.
  void put(uint16_t seq, uint32_t timestamp, const uint8_t *data, size_t len, Flags flags, int64_t arrivalUs);
  // What to play at `nowUs`; `out` is filled for Result::Packet.
  Result get(Packet &out, int64_t nowUs);
  // After get() answered Lost: the sender's time to conceal (RTP units; 0: none, a packet that
  // took no time of its own, as an event's).
  uint32_t lostSpan() const { return m_lostSpan; }
  // Where what the owner played reaches in the sender's time (the RTP time after the last sample
  // decoded, concealed or played as an event's silence), told after each get.
  void playedTo(uint32_t timestamp);
  // How much later than the target the stream plays at `nowUs` (negative: earlier), what it
  // played reaching `queued` (RTP units) beyond what is heard now. Meaningful while playing.
  int64_t delayErrorUs(int64_t nowUs, uint32_t queued) const;
  // After get() answered Lost: the packet that follows the lost one when it is already here (its
  // redundancy can rebuild the lost frame), else nullptr. Valid until the next put/get.
  const Packet *following() const;
  // After get() answered Packet: the packet that plays next is already here.
  bool nextWaiting() const;
  // The packets put from now on come from another source (RFC 3550: another SSRC, or a sender
  // that started afresh), their sequence numbers and timestamps its own: what waits of the old
  // one plays out first, in order, and the buffer starts over for the new one.
  void newSource();
  // Forgets every packet and what was measured.
  void reset();
  // Playing, and the next packet is due with nothing here: a sender a little late (after a stall
  // of its machine) may still make it before get() conceals.
  bool starving() const;
  bool playing() const { return m_playing; }
  size_t size() const { return m_packets.size() + m_draining.size(); }
  int64_t targetUs() const { return m_delay.targetUs(); }
  const Stats &stats() const { return m_stats; }

 private:
  struct Entry {
    Packet packet;
    int64_t ts;  // extended timestamp
  };
  int64_t extendTs(uint32_t ts) const;
  int64_t usOf(int64_t rtpTime) const { return rtpTime * 1'000'000 / int64_t(m_clock); }
  // When the sender's time `ts` is due to play.
  int64_t dueUs(int64_t ts, int64_t nowUs) const;
  // Whether `e` goes on from what played without a pause between (a late sender catching up).
  bool continuesPlayed(int64_t ext, const Entry &e) const;
  Result play(std::map<int64_t, Entry>::iterator it, Packet &out);
  // The longest span of the last audio packets played.
  int64_t longestSpan() const;
  void dropFront(bool late);

  uint32_t m_clock;
  int64_t m_minTarget;
  size_t m_max;
  std::map<int64_t, Entry> m_packets;  // by extended sequence number
  std::deque<Packet> m_draining;       // what waited of a source before the new one, in order
  std::set<int64_t> m_seen;            // sequence numbers taken lately (for duplicates)
  bool m_haveSeq = false;
  int64_t m_highest = 0;  // highest extended sequence number seen
  int64_t m_lastTs = 0;   // the last extended timestamp taken
  ArrivalDelay m_delay;
  // Playing a talkspurt: the next sequence number and the sender's time playing reaches.
  bool m_playing = false;
  int64_t m_next = 0, m_pos = 0;
  // The last audio packet played: its sequence number, timestamp and span (0: none yet).
  bool m_played = false, m_lastWasAudio = false;
  int64_t m_playedSeq = 0, m_playedTs = 0;
  // The last packet played of any kind (for counting what never played).
  bool m_anyPlayed = false;
  int64_t m_lastSeq = 0;
  int64_t m_playedSpan = 0;
  std::array<int64_t, 8> m_spans{};  // the last audio packets' spans
  size_t m_spanAt = 0;
  uint64_t m_skippedSincePlayed = 0;  // packets dropped unplayed since the last played
  int m_emptyConcealed = 0;           // spans concealed in a row with nothing here
  uint32_t m_lostSpan = 0;
  Stats m_stats;
};

}  // namespace sipstack::media
