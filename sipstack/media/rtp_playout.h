// What a call's stream plays of the RTP it receives: the source it follows, the jitter buffer,
// the codec's decoding and loss concealment (for the time the lost packets cover), telephone
// events kept in their place, speech stretched or shortened a little to bring the delay to the
// buffer's target, and the conversion to the bridge's rate, one bridge frame at a time.
#pragma once

#include "sipstack/media/jitter_buffer.h"
#include "sipstack/media/resampler.h"
#include "sipstack/media/rtp_sources.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sipstack::media {

class AudioCodec;

// Not thread-safe; the owner locks. Takes packets only while started.
class RtpPlayout {
 public:
  // Plays the packets of `payloadType` through `codec` (not owned; it must stay alive until
  // stop() or the next start()), from nothing: an empty buffer at its first depth.
  void start(AudioCodec *codec, int payloadType);
  // Telephone events (RFC 4733) of `payloadType` (-1: none agreed), their durations counted at
  // `clockRate` (their timestamps at the codec's RTP clock, the stream's): kept in the stream's
  // sequence and played as the silence of the event's time, so that the audio after a digit
  // plays at the delay it had before. Other payload types are not played.
  void setTelephoneEvents(int payloadType, uint32_t clockRate);
  // Forgets what was received and takes no packets until the next start().
  void stop();
  bool started() const { return m_codec != nullptr; }

  // One received UDP datagram. True when it is an RTP packet (version 2), whether or not it is
  // one this playout takes (started, of its payload type or its telephone events). A new source
  // (SSRC) starts the buffer over once it proves itself (RtpSources), whatever its sequence
  // numbers: what waited of the old one plays out first, and its late packets are dropped.
  // Padding (the P bit) is left out; a packet whose padding count is 0 or more than it holds is
  // dropped (malformedPackets()); one of padding alone takes its place in the sequence but no
  // time.
  // `arrivalUs`: when it was read, on the clock readFrame() is told (microseconds).
  bool receive(const uint8_t *datagram, size_t len, int64_t arrivalUs);
  // The next bridge frame (ConferenceBridge::kFrameSamples samples at its rate): what the packets
  // decode to, concealment for lost ones, silence while there is nothing to play, at `nowUs` (the
  // clock of receive()'s arrivals). Started only.
  void readFrame(int16_t *frame, int64_t nowUs);
  // A packet is due now with none here and nothing decoded ahead: a sender a little late may
  // still make it before readFrame() conceals (see JitterBuffer::starving).
  bool starving() const;

  const JitterBuffer::Stats &bufferStats() const { return m_jb.stats(); }
  // Times concealment filled in (lost packets, or packets not here in time), and the time it
  // filled, in milliseconds.
  uint64_t concealedFrames() const { return m_concealed; }
  // Packets of this playout's payload types dropped as malformed (a padding count that does not
  // fit).
  uint64_t malformedPackets() const { return m_malformed; }
  double concealedMs() const;
  // The buffer's target delay now, in milliseconds.
  double targetMs() const { return double(m_jb.targetUs()) / 1000; }

 private:
  // Puts a packet into the buffer, by what its source is.
  void take(uint32_t ssrc, uint16_t seq, uint32_t timestamp, JitterBuffer::Flags flags, const uint8_t *payload,
            size_t len, int64_t arrivalUs);
  // Decodes what the buffer gives next into m_decoded (or nothing, for an event packet that
  // repeats what was played).
  void playNext();
  void playAudio(const JitterBuffer::Packet &p);
  void playEvent(const JitterBuffer::Packet &p);
  // `rtpTime` of the sender's lost: concealment, or silence within an event.
  void playLost(uint32_t rtpTime);
  // One frame of concealment (without the sender's time: a wait for a packet not yet due).
  void conceal();
  // After audio was decoded from `from` on: shortens or lengthens it a little while the delay is
  // off the buffer's target (see JitterBuffer::delayErrorUs).
  void steerDelay(size_t from);
  // Appends `rtpTime` (in the codec's RTP clock) of silence.
  void silence(uint32_t rtpTime);
  // The codec's samples of `rtpTime`, and the RTP time of `samples`.
  size_t samplesOf(uint32_t rtpTime) const;
  uint32_t rtpTimeOf(size_t samples) const;
  // Keeps at most kMaxDecoded frames decoded ahead.
  void capDecoded();

  AudioCodec *m_codec = nullptr;
  int m_payloadType = -1;
  std::unique_ptr<Resampler> m_resampler;  // codec rate to bridge rate
  // A frame of cushion at least, what a clean call needs; more as packets come later.
  JitterBuffer m_jb{8000, 20'000, 64};
  RtpSources m_sources;
  // The packets of a source that may take over, until it does (a few).
  struct Held {
    uint16_t seq;
    uint32_t timestamp;
    JitterBuffer::Flags flags;
    std::vector<uint8_t> payload;
    int64_t arrivalUs;
  };
  std::vector<Held> m_held;
  std::vector<int16_t> m_decoded;  // at the codec rate
  std::vector<int16_t> m_out;      // at the bridge rate
  uint64_t m_concealed = 0, m_concealedSamples = 0;
  uint64_t m_malformed = 0;
  int64_t m_now = 0;  // the time of the frame being read
  // Steering the delay: +1 shortening, -1 lengthening, 0 neither; the samples it may take or add
  // so far (a few percent of what plays).
  int m_steer = 0;
  double m_steerBudget = 0;
  // The delay's distance above the target where the talkspurt started (or shortening ended):
  // lengthening keeps it there.
  bool m_steerRefKnown = false;
  int64_t m_steerRef = 0;
  int m_eventPayloadType = -1;
  uint32_t m_eventClock = 0;
  // Where what played reaches in the stream's RTP time (once anything played), and the RTP time
  // of the last audio packet.
  bool m_timeKnown = false;
  uint32_t m_playedTo = 0, m_packetTime = 0;
  // The telephone event playing: its timestamp, and where the silence played for it reaches.
  bool m_inEvent = false;
  uint32_t m_eventStart = 0;
};

}  // namespace sipstack::media
