// A call's received RTP in simulated time, for the stream's playout (RtpPlayout) and its jitter
// buffer alone: what a sender sends (talkspurts and pauses, a stall of its machine, telephone
// events, a change of source, packets of any length, a clock of its own), a network that delays,
// loses, reorders and bunches it, and the playout read one bridge frame every 20 ms as the
// bridge's clock reads a call, each packet with the time it arrived. Each audio packet
// is PCMU of one level that names it (or a steady tone), so what is heard in each packet's time
// tells which packet played there. Deterministic: seeded, no clock, no socket.
#pragma once

#include "sipstack/media/audio_codec.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/dtmf_sender.h"
#include "sipstack/media/g711.h"
#include "sipstack/media/half_band_filter.h"
#include "sipstack/media/jitter_buffer.h"
#include "sipstack/media/rtp_playout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace testsupport {

constexpr int kSimEventPt = 101;  // telephone-event/8000
constexpr unsigned kSimRate = 8000;

struct SimPacket {
  double sentMs = 0;
  double arrivesMs = 0;  // < 0: lost on the way
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  uint8_t payloadType = 0;
  std::vector<uint8_t> payload;
  // RTP padding after the payload (RFC 3550 5.1: the P bit set, the last octet its count); empty:
  // none.
  std::vector<uint8_t> padding;
  long audio = -1;  // the audio packet's number in sending order; -1 for a telephone event
};

// `octets` (1-255) of padding, their last octet `count` (-1: `octets`, as it should be).
inline void pad(SimPacket &p, int octets, int count = -1) {
  p.padding.assign(size_t(octets), 0);
  p.padding.back() = uint8_t(count < 0 ? octets : count);
}

// What each audio packet carries: a level that names it, or a 1020 Hz tone that goes on over the
// packets (for counting what a listener hears as glitches).
enum class SimContent { Names, Tone };

// The levels that name audio packets: the 32 mu-law codes from 8 444 to 32 124. A fading repeat
// halves a level, which puts it 66 from the nearest of them or below them all, so a concealed
// packet is never taken for another.
inline const std::vector<uint8_t> &simNameCodes() {
  static const std::vector<uint8_t> codes = [] {
    std::vector<uint8_t> c;
    for (int b = 0x80; b <= 0x9f; ++b) c.push_back(uint8_t(b));
    return c;
  }();
  return codes;
}

// Builds what one sender sends, in order: PCMU at 8 kHz, `packetMs` per packet, and telephone
// events (payload type kSimEventPt) as this stack or another peer sends them.
class SimSender {
 public:
  explicit SimSender(int packetMs = 20, SimContent content = SimContent::Names, uint32_t ssrc = 0x5eed0001,
                     uint16_t seq = 4000, uint32_t timestamp = 160000)
      : m_packetMs(packetMs), m_content(content), m_ssrc(ssrc), m_seq(seq), m_ts(timestamp) {}

  int packetMs() const { return m_packetMs; }
  // Packets of `ms` from now (Opus may change its frame length from one packet to the next).
  void setPacketMs(int ms) { m_packetMs = ms; }
  // The sender's clock runs `pace` times as fast as the receiver's (1.005: 0.5 % fast): its
  // packets and pauses take 1/pace of their nominal time.
  void setPace(double pace) { m_pace = pace; }
  uint32_t packetTs() const { return uint32_t(m_packetMs) * kSimRate / 1000; }
  double nowMs() const { return m_nowMs; }
  long audioSent() const { return m_audio; }

  // `n` audio packets from now, one every packetMs; the first marked as a talkspurt's start
  // when `markFirst`.
  void talk(int n, bool markFirst = false) {
    for (int i = 0; i < n; ++i) {
      SimPacket p = next(0, markFirst && i == 0);
      p.audio = m_audio++;
      p.payload.resize(size_t(packetTs()));
      for (size_t k = 0; k < p.payload.size(); ++k) p.payload[k] = sample(p.audio, k);
      push(std::move(p));
      advance();
    }
  }
  // Nothing sent for `ms` (a sender that leaves out its silence): the timestamps go on, the
  // sequence numbers do not.
  void pause(double ms) {
    m_nowMs += ms / m_pace;
    m_ts += uint32_t(std::lround(ms * kSimRate / 1000));
  }
  // The sender's machine stands still for `packets` packet times; what it owes then goes out at
  // once, `sent` of them (fewer: it gave up the rest). Timestamps and sequence numbers go on
  // as if nothing happened.
  void stall(int packets, int sent) {
    const double resume = m_nowMs + packets * m_packetMs;
    for (int i = 0; i < sent; ++i) {
      talk(1);
      m_packets.back().sentMs = resume;
    }
    m_nowMs = resume;
  }
  // A digit of `packets` telephone-event packets in place of the audio. `endsBackToBack` (this
  // stack's way, `packets` >= 4): one packet a frame, the last frame's end packet three times at
  // once. Else (spread over the event's time, `packets` >= 2): one packet a frame, the last
  // (up to three, never all) the end packet. The audio after it goes on at the time it would
  // have had.
  void digit(int packets, bool endsBackToBack) {
    const int ends = endsBackToBack ? 3 : std::min(3, packets - 1);
    const int updates = packets - ends;
    const uint32_t start = m_ts;
    for (int i = 0; i < updates + 1; ++i) {
      const bool last = i == updates;
      const int copies = last ? (endsBackToBack ? ends : 1) : 1;
      const uint32_t duration = uint32_t(i + 1) * packetTs();
      for (int c = 0; c < copies; ++c) push(event(start, duration, last, i == 0 && c == 0));
      advance();
    }
    for (int i = 1; i < (endsBackToBack ? 1 : ends); ++i) {  // the other end packets, a frame apart
      push(event(start, uint32_t(updates + 1) * packetTs(), true, false));
      advance();
    }
  }
  // What this stack's DTMF sender sends in one frame instead of audio (a digit's event packets).
  void send(const sipstack::media::DtmfSender::Step &step) {
    for (size_t i = 0; i < step.payloads.size(); ++i) {
      SimPacket p = next(kSimEventPt, step.marker && i == 0);
      p.timestamp = step.timestamp;
      p.payload.assign(step.payloads[i].begin(), step.payloads[i].end());
      push(std::move(p));
    }
    advance();
  }
  // The timestamp the next frame of audio would carry, and the sequence number of the next packet.
  uint32_t timestamp() const { return m_ts; }
  uint16_t sequence() const { return m_seq; }
  // Another synchronisation source from now: `ssrc`, its sequence `seqOffset` from where this
  // one's would go on, a timestamp of its own.
  void newSource(uint32_t ssrc, int seqOffset) {
    m_ssrc = ssrc;
    m_seq = uint16_t(m_seq + seqOffset);
    m_ts += 0x3c3c3c3c;
  }

  std::vector<SimPacket> &packets() { return m_packets; }
  const std::vector<SimPacket> &packets() const { return m_packets; }

  // The level that names audio packet `audio`.
  static int16_t nameLevel(long audio) {
    const auto &codes = simNameCodes();
    return sipstack::media::g711::ulawToLinear(codes[size_t(audio) % codes.size()]);
  }

 private:
  SimPacket next(uint8_t pt, bool marker) {
    SimPacket p;
    p.sentMs = m_nowMs;
    p.ssrc = m_ssrc;
    p.seq = m_seq++;
    p.timestamp = m_ts;
    p.marker = marker;
    p.payloadType = pt;
    return p;
  }
  SimPacket event(uint32_t start, uint32_t duration, bool end, bool marker) {
    SimPacket p = next(kSimEventPt, marker);
    p.timestamp = start;
    p.payload = {5, uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)};
    return p;
  }
  uint8_t sample(long audio, size_t k) const {
    if (m_content == SimContent::Names) return simNameCodes()[size_t(audio) % simNameCodes().size()];
    const double t = double(m_ts - m_toneStart + k) / kSimRate;
    return sipstack::media::g711::linearToUlaw(int16_t(std::lround(8000 * std::sin(2 * M_PI * 1020 * t))));
  }
  void push(SimPacket p) { m_packets.push_back(std::move(p)); }
  void advance() {
    m_nowMs += m_packetMs / m_pace;
    m_ts += packetTs();
  }

  int m_packetMs;
  double m_pace = 1;
  SimContent m_content;
  uint32_t m_ssrc;
  uint16_t m_seq;
  uint32_t m_ts;
  uint32_t m_toneStart = m_ts;
  double m_nowMs = 0;
  long m_audio = 0;
  std::vector<SimPacket> m_packets;
};

// How the network carries each packet: a delay of `delayMs` plus normal jitter of `sigmaMs`
// (never below 1 ms), or within `spell` the loss and even jitter of a harsh network (the loss
// shim's model: `spellDelayMs` +- `spellJitterMs`); `powerSave`: a Wi-Fi station that dozes
// after 100 ms without traffic and wakes at the next beacon (every 102.4 ms), when the access
// point hands over at once what it held.
struct SimNetwork {
  const char *name = "";
  double delayMs = 20, sigmaMs = 0;
  bool powerSave = false;
  double spellFromMs = -1, spellUntilMs = -1, spellLossPct = 0, spellDelayMs = 0, spellJitterMs = 0;
  double lossPct = 0;  // outside the spell, random loss
};

inline void carry(std::vector<SimPacket> &packets, const SimNetwork &net, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> jitter(0, net.sigmaMs > 0 ? net.sigmaMs : 1);
  std::uniform_real_distribution<double> unit(0, 1);
  for (SimPacket &p : packets) {
    if (p.sentMs >= net.spellFromMs && p.sentMs < net.spellUntilMs) {
      const bool lost = unit(rng) * 100 < net.spellLossPct;
      p.arrivesMs = lost ? -1 : p.sentMs + net.spellDelayMs + (2 * unit(rng) - 1) * net.spellJitterMs;
      continue;
    }
    const double extra = net.sigmaMs > 0 ? jitter(rng) : 0;
    p.arrivesMs = p.sentMs + std::max(1.0, net.delayMs + extra);
    if (net.lossPct > 0 && unit(rng) * 100 < net.lossPct) p.arrivesMs = -1;
  }
  if (!net.powerSave) return;
  constexpr double kBeaconMs = 102.4, kDozeAfterMs = 100;
  std::vector<SimPacket *> order;
  for (SimPacket &p : packets)
    if (p.arrivesMs >= 0) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->arrivesMs < b->arrivesMs; });
  const double phase = unit(rng) * kBeaconMs;
  double last = -1e9,
         wakes = -1e9;  // the last delivery; when a dozing station wakes
  for (SimPacket *p : order) {
    if (p->arrivesMs > wakes && p->arrivesMs - last > kDozeAfterMs)
      wakes = phase + std::ceil((p->arrivesMs - phase) / kBeaconMs) * kBeaconMs;
    p->arrivesMs = std::max(p->arrivesMs, wakes);
    last = p->arrivesMs;
  }
}

// What played in one packet's time: silence, a named audio packet, or anything else (a
// concealed frame, a mix).
struct SimSlot {
  double atMs = 0;  // when the bridge read the frame that holds it
  enum Kind { Silence, Audio, Other } kind = Silence;
  long audio = -1;      // for Audio: the packet's number
  size_t startsAt = 0;  // for Audio off the grid: where in the slot its level starts (samples)
};

struct SimHeard {
  std::vector<SimSlot> slots;
  // Each named packet heard, where its level starts (runs of one level of 2 ms or more, wherever
  // they lie: speech the playout stretched or shortened is off the slots' grid).
  std::vector<SimSlot> runs;
  std::vector<int16_t> samples;  // everything the bridge read, at its rate
  uint64_t concealed = 0;        // frames concealment filled in
  uint64_t malformed = 0;        // packets the playout refused (RtpPlayout::malformedPackets)
  double concealedMs = 0;        // the time concealment filled in
  sipstack::media::JitterBuffer::Stats stats;
};

namespace simdetail {

inline std::vector<uint8_t> datagram(const SimPacket &p) {
  std::vector<uint8_t> d(12 + p.payload.size());
  d[0] = p.padding.empty() ? 0x80 : 0xa0;
  d[1] = uint8_t((p.marker ? 0x80 : 0) | p.payloadType);
  d[2] = uint8_t(p.seq >> 8);
  d[3] = uint8_t(p.seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(p.timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) d[8 + i] = uint8_t(p.ssrc >> (24 - 8 * i));
  std::copy(p.payload.begin(), p.payload.end(), d.begin() + 12);
  d.insert(d.end(), p.padding.begin(), p.padding.end());
  return d;
}

// The packets that arrive, by arrival (in sending order at the same moment).
inline std::vector<const SimPacket *> byArrival(const std::vector<SimPacket> &packets) {
  std::vector<const SimPacket *> order;
  for (const SimPacket &p : packets)
    if (p.arrivesMs >= 0) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->arrivesMs < b->arrivesMs; });
  return order;
}

// Names the audio packet whose level fills the middle of the `n` samples of its time, or tells
// silence. The conversion to the bridge's rate delays the audio by 25 samples and smears each
// change of level over 25 samples either side: the middle half, moved by the delay, is clear of
// both (`s` holds 25 samples more).
inline SimSlot classify(const int16_t *s, size_t n, long lastAudio) {
  SimSlot slot;
  const int16_t *mid = s + n / 4 + sipstack::media::HalfBandFilter::kDelay;
  const size_t m = n / 2;
  if (std::all_of(mid, mid + m, [](int16_t v) { return std::abs(v) <= 2; })) return slot;
  slot.kind = SimSlot::Other;
  const auto &codes = simNameCodes();
  for (size_t c = 0; c < codes.size(); ++c) {
    const int level = sipstack::media::g711::ulawToLinear(codes[c]);
    constexpr int tolerance = 16;
    if (!std::all_of(mid, mid + m, [&](int16_t v) { return std::abs(v - level) <= tolerance; })) continue;
    // The playout never goes back: the packet is the first with this level from a little
    // before the last one heard.
    const long period = long(codes.size());
    long audio = lastAudio - 8;
    audio += ((long(c) - audio) % period + period) % period;
    slot.kind = SimSlot::Audio;
    slot.audio = audio;
    return slot;
  }
  // Audio the playout stretched or shortened no longer lies on the packets' grid: a slot holds
  // the end of one packet and the start of the next. The next packet after the last heard names
  // it when it fills at least 15 % of the slot (it is heard from where it starts), else the level
  // that fills most of it (at least 40 %): each packet is heard once, in its slot or the one
  // before.
  const int16_t *all = s + sipstack::media::HalfBandFilter::kDelay;
  const long period = long(codes.size());
  long pick = -1;
  int pickLevel = 0;
  size_t bestCount = 0;
  for (size_t c = 0; c < codes.size(); ++c) {
    const int level = sipstack::media::g711::ulawToLinear(codes[c]);
    const size_t count = size_t(std::count_if(all, all + n, [&](int16_t v) { return std::abs(v - level) <= 16; }));
    long audio = lastAudio - 8;
    audio += ((long(c) - audio) % period + period) % period;
    const bool newer = audio > lastAudio && count * 100 >= n * 15 && (pick <= lastAudio || audio < pick);
    const bool most = pick <= lastAudio && count > bestCount && count * 10 >= n * 4;
    if (newer || most) {
      pick = audio;
      pickLevel = level;
    }
    bestCount = std::max(bestCount, count);
  }
  if (pick < 0) return slot;
  slot.kind = SimSlot::Audio;
  slot.audio = pick;
  slot.startsAt = size_t(std::find_if(all, all + n, [&](int16_t v) { return std::abs(v - pickLevel) <= 16; }) - all);
  return slot;
}

// The named packets heard in `samples` (read a frame at each of `frameAt`), by runs of their
// level.
inline std::vector<SimSlot> levelRuns(const std::vector<int16_t> &samples, const std::vector<double> &frameAt) {
  constexpr size_t kFrame = sipstack::media::ConferenceBridge::kFrameSamples;
  constexpr size_t kMinRun = sipstack::media::ConferenceBridge::kSampleRate / 500;
  const auto &codes = simNameCodes();
  const long period = long(codes.size());
  std::vector<SimSlot> runs;
  long last = 8;
  for (size_t i = 0; i < samples.size();) {
    size_t c = 0;
    int level = 0;
    for (; c < codes.size(); ++c) {
      level = sipstack::media::g711::ulawToLinear(codes[c]);
      if (std::abs(samples[i] - level) <= 16) break;
    }
    if (c == codes.size()) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < samples.size() && std::abs(samples[j] - level) <= 16) ++j;
    if (j - i >= kMinRun) {
      long audio = last - 8;
      audio += ((long(c) - audio) % period + period) % period;
      if (runs.empty() || audio > last) {
        SimSlot run;
        run.kind = SimSlot::Audio;
        run.audio = audio;
        const size_t at =
            i >= sipstack::media::HalfBandFilter::kDelay ? i - sipstack::media::HalfBandFilter::kDelay : 0;
        run.atMs = frameAt[std::min(frameAt.size() - 1, at / kFrame)];
        runs.push_back(run);
        last = audio;
      }
    }
    i = j;
  }
  return runs;
}

}  // namespace simdetail

// Plays `packets` through a call stream's playout of PCMU (telephone events of kSimEventPt):
// one bridge frame every 20 ms from `phaseMs` until `untilMs`, the packets that have arrived
// taken before each (and those arriving within the stream's 5 ms grace when it starves).
inline SimHeard playThroughStream(const std::vector<SimPacket> &packets, int packetMs, double untilMs,
                                  double phaseMs = 7) {
  using namespace sipstack::media;
  constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
  constexpr double kGraceMs = 5;
  std::unique_ptr<AudioCodec> codec = makeAudioCodec({"PCMU", 8000, 1, 0, ""});
  RtpPlayout playout;
  playout.start(codec.get(), 0);
  playout.setTelephoneEvents(kSimEventPt, kSimRate);
  const auto order = simdetail::byArrival(packets);
  size_t next = 0;
  // Taken when the stream reads its socket, each with the time it arrived (the socket's stamp).
  auto take = [&](double until) {
    for (; next < order.size() && order[next]->arrivesMs <= until; ++next) {
      const std::vector<uint8_t> d = simdetail::datagram(*order[next]);
      playout.receive(d.data(), d.size(), std::llround(order[next]->arrivesMs * 1000));
    }
  };
  SimHeard heard;
  const size_t slotSamples = size_t(packetMs) * ConferenceBridge::kSampleRate / 1000;
  long lastAudio = 8;
  std::vector<double> frameAt;
  for (double now = phaseMs; now < untilMs; now += 20) {
    take(now);
    if (playout.starving()) take(now + kGraceMs);
    int16_t frame[kFrame];
    playout.readFrame(frame, std::llround(now * 1000));
    heard.samples.insert(heard.samples.end(), frame, frame + kFrame);
    frameAt.push_back(now);
  }
  // Each packet's time, where its audio lies (the conversion's delay later).
  heard.samples.resize(heard.samples.size() + HalfBandFilter::kDelay, 0);
  for (size_t at = 0; at + slotSamples + HalfBandFilter::kDelay <= heard.samples.size(); at += slotSamples) {
    SimSlot slot = simdetail::classify(heard.samples.data() + at, slotSamples, lastAudio);
    slot.atMs = frameAt[std::min(frameAt.size() - 1, (at + slot.startsAt) / kFrame)];
    if (slot.kind == SimSlot::Audio) lastAudio = slot.audio;
    heard.slots.push_back(slot);
  }
  heard.samples.resize(heard.samples.size() - HalfBandFilter::kDelay);
  heard.runs = simdetail::levelRuns(heard.samples, frameAt);
  heard.concealed = playout.concealedFrames();
  heard.malformed = playout.malformedPackets();
  heard.concealedMs = playout.concealedMs();
  heard.stats = playout.bufferStats();
  return heard;
}

// The jitter buffer alone, fed as a call stream feeds it (the codec's packets only) and asked
// for a packet as often as the stream asks for one (20 ms of audio a frame): which audio packet
// played when, by sequence number.
inline SimHeard playThroughBuffer(const std::vector<SimPacket> &packets, int packetMs, double untilMs,
                                  double phaseMs = 7, size_t prefetch = 2) {
  using namespace sipstack::media;
  // The prefetch in packets of old is a least delay of as many frames less one.
  JitterBuffer jb(kSimRate, int64_t(prefetch > 1 ? prefetch - 1 : 0) * 20'000, 64);
  std::map<uint16_t, long> audioBySeq;
  const auto order = simdetail::byArrival(packets);
  size_t next = 0;
  SimHeard heard;
  const uint32_t packetTs = uint32_t(packetMs) * kSimRate / 1000;
  uint32_t playedTo = 0;
  for (double now = phaseMs; now < untilMs; now += 20) {
    const int64_t nowUs = std::llround(now * 1000);
    for (; next < order.size() && order[next]->arrivesMs <= now; ++next) {
      const SimPacket &p = *order[next];
      if (p.payloadType != 0) continue;  // as the stream did: events and strangers left out
      audioBySeq[p.seq] = p.audio;
      jb.put(p.seq, p.timestamp, p.payload.data(), p.payload.size(), {}, std::llround(p.arrivesMs * 1000));
    }
    for (int i = 0; i < 20 / packetMs; ++i) {
      JitterBuffer::Packet p;
      const JitterBuffer::Result r = jb.get(p, nowUs);
      SimSlot slot;
      slot.atMs = now;
      if (r == JitterBuffer::Result::Packet) {
        slot.kind = SimSlot::Audio;
        slot.audio = audioBySeq[p.seq];
        playedTo = p.timestamp + packetTs;
        jb.playedTo(playedTo);
      } else if (r == JitterBuffer::Result::Lost || r == JitterBuffer::Result::Wait) {
        slot.kind = SimSlot::Other;
        ++heard.concealed;
        heard.concealedMs += r == JitterBuffer::Result::Wait ? packetMs : jb.lostSpan() * 1000.0 / kSimRate;
        if (r == JitterBuffer::Result::Lost) jb.playedTo(playedTo += jb.lostSpan());
      }
      heard.slots.push_back(slot);
    }
  }
  heard.stats = jb.stats();
  return heard;
}

// How long after its sending each audio packet was first heard (by its number; NaN: never).
inline std::vector<double> heardDelays(const SimHeard &heard, const std::vector<SimPacket> &packets) {
  std::vector<double> sent;
  for (const SimPacket &p : packets)
    if (p.audio >= 0) {
      sent.resize(size_t(p.audio) + 1, NAN);
      sent[size_t(p.audio)] = p.sentMs;
    }
  std::vector<double> delay(sent.size(), NAN);
  for (const SimSlot &s : heard.runs.empty() ? heard.slots : heard.runs)
    if (s.kind == SimSlot::Audio && s.audio >= 0 && size_t(s.audio) < delay.size() &&
        std::isnan(delay[size_t(s.audio)]))
      delay[size_t(s.audio)] = s.atMs - sent[size_t(s.audio)];
  return delay;
}

// The median delay of audio packets [from, to) that were heard.
inline double medianDelay(const std::vector<double> &delay, long from, long to) {
  std::vector<double> d;
  for (long i = std::max(0L, from); i < to && size_t(i) < delay.size(); ++i)
    if (!std::isnan(delay[size_t(i)])) d.push_back(delay[size_t(i)]);
  if (d.empty()) return NAN;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return d[d.size() / 2];
}

// A talker: talkspurts of 0.4-2 s with pauses of 0.3-1.5 s, each talkspurt's first packet marked,
// the sender sending nothing in the pauses.
struct Talkspurt {
  long first = 0;  // its first audio packet
  int packets = 0;
};
inline std::vector<Talkspurt> talkInSpurts(SimSender &sender, int spurts, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> talkMs(400, 2000), pauseMs(300, 1500);
  std::vector<Talkspurt> list;
  for (int i = 0; i < spurts; ++i) {
    Talkspurt t{sender.audioSent(), std::max(1, int(talkMs(rng)) / sender.packetMs())};
    sender.talk(t.packets, true);
    sender.pause(pauseMs(rng));
    list.push_back(t);
  }
  return list;
}

// Talkspurts whose start was not heard: how many, and how much each lost (its leading packets
// never heard).
struct ClippedOnsets {
  int spurts = 0, clipped = 0;
  double averageMs = 0, maxMs = 0;
  double percent() const { return spurts ? 100.0 * clipped / spurts : 0; }
};
inline ClippedOnsets clippedOnsets(const std::vector<double> &delay, const std::vector<Talkspurt> &spurts,
                                   int packetMs) {
  ClippedOnsets c;
  double totalMs = 0;
  for (const Talkspurt &t : spurts) {
    int lost = 0;
    while (lost < t.packets && (size_t(t.first + lost) >= delay.size() || std::isnan(delay[size_t(t.first + lost)])))
      ++lost;
    ++c.spurts;
    if (lost == 0) continue;
    ++c.clipped;
    totalMs += lost * packetMs;
    c.maxMs = std::max(c.maxMs, double(lost * packetMs));
  }
  c.averageMs = c.clipped ? totalMs / c.clipped : 0;
  return c;
}

}  // namespace testsupport

namespace testsupport {

// What a scenario's sender sent, and what a call stream played of it.
struct SimCall {
  SimSender sender;
  SimHeard heard;
  std::vector<double> delay;  // of each audio packet (heardDelays)
};

// Carries what `call.sender` sent over `net` (seeded) and plays it through a call stream until
// `extraMs` after the sender's last packet was due (0: until then, so that the sender's end is
// not concealed).
inline void carryAndPlay(SimCall &call, const SimNetwork &net, unsigned seed, double extraMs = 0) {
  carry(call.sender.packets(), net, seed);
  call.heard = playThroughStream(call.sender.packets(), call.sender.packetMs(), call.sender.nowMs() + extraMs);
  call.delay = heardDelays(call.heard, call.sender.packets());
}

inline const SimNetwork kSimLittleJitter{"jitter 2 ms", 20, 2};

// 10 s of talk, the sender's machine standing still for `stood` packets (then sending `sent` of
// them at once), and 30 s more, over 2 ms of jitter.
inline SimCall stalledSender(int stood, int sent) {
  SimCall call;
  call.sender.talk(500);
  call.sender.stall(stood, sent);
  call.sender.talk(1500);
  carryAndPlay(call, kSimLittleJitter, 3);
  return call;
}

// 5 s of talk (audio packets 0-249), a digit of `packets` telephone events (0: as this stack's
// DTMF sender makes a digit), its first `lostAtStart` lost on the way, and `secondsAfter` more
// (from packet 250), over 2 ms of jitter.
inline SimCall digitWhileTalking(int packets, bool endsBackToBack, int lostAtStart = 0, int secondsAfter = 10) {
  SimCall call;
  call.sender.talk(250);
  if (packets > 0) {
    call.sender.digit(packets, endsBackToBack);
  } else {
    sipstack::media::DtmfSender dtmf(kSimRate);
    dtmf.queue("5");
    for (auto step = dtmf.step(call.sender.timestamp()); step.active; step = dtmf.step(call.sender.timestamp()))
      call.sender.send(step);
  }
  call.sender.talk(secondsAfter * 50);
  std::vector<SimPacket> &sent = call.sender.packets();
  carry(sent, kSimLittleJitter, 4);
  for (size_t i = 250; i < sent.size() && i < size_t(250 + lostAtStart); ++i) sent[i].arrivesMs = -1;
  call.heard = playThroughStream(sent, call.sender.packetMs(), call.sender.nowMs());
  call.delay = heardDelays(call.heard, sent);
  return call;
}

// 10 s of talk (audio packets 0-499), then another SSRC whose sequence lies `seqOffset` from
// where the old one's would go on, for `packetsAfter` packets, over 2 ms of jitter. The old
// source's late packets come after the switch: duplicates of its last three, and three it sent
// on a moment after the new one took over (heard, they would break the order of what is heard).
inline SimCall newSourceMidCall(int seqOffset, int packetsAfter) {
  SimCall call;
  call.sender.talk(500);
  call.sender.newSource(0x5eed0002, seqOffset);
  call.sender.talk(packetsAfter);
  std::vector<SimPacket> &packets = call.sender.packets();
  carry(packets, kSimLittleJitter, 5);
  const SimPacket lastOld = packets[499];
  for (int i = 1; i <= 3; ++i) {
    SimPacket late = packets[size_t(500 - i)];
    late.arrivesMs = lastOld.sentMs + 60 + 20 * i;
    late.audio = -1;
    packets.push_back(late);
    SimPacket more = lastOld;
    more.seq = uint16_t(lastOld.seq + i);
    more.timestamp = lastOld.timestamp + call.sender.packetTs() * uint32_t(i);
    more.arrivesMs = lastOld.arrivesMs + 30 + 20 * i;
    more.audio = -1;
    more.payload.assign(more.payload.size(), simNameCodes()[5]);
    packets.push_back(more);
  }
  call.heard = playThroughStream(packets, call.sender.packetMs(), call.sender.nowMs());
  call.delay = heardDelays(call.heard, packets);
  return call;
}

// Copies of `pct` % of the packets (picked at random, seeded) that arrive again `laterMs` after
// the first (a route that duplicates, a retransmitting middlebox).
inline void addLateDuplicates(std::vector<SimPacket> &packets, double pct, double laterMs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const size_t n = packets.size();
  for (size_t i = 0; i < n; ++i) {
    if (packets[i].arrivesMs < 0 || unit(rng) * 100 >= pct) continue;
    SimPacket copy = packets[i];
    copy.arrivesMs += laterMs;
    copy.audio = -1;
    packets.push_back(copy);
  }
}

// The median delay of the audio packets sent in [fromMs, toMs) that were heard.
inline double medianDelaySent(const SimCall &call, double fromMs, double toMs) {
  std::vector<double> d;
  for (const SimPacket &p : call.sender.packets())
    if (p.audio >= 0 && p.sentMs >= fromMs && p.sentMs < toMs && size_t(p.audio) < call.delay.size() &&
        !std::isnan(call.delay[size_t(p.audio)]))
      d.push_back(call.delay[size_t(p.audio)]);
  if (d.empty()) return NAN;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return d[d.size() / 2];
}

// The time of the audio packets lost on the way (by their timestamps' spans).
inline double lostOnTheWayMs(const SimCall &call) {
  const auto &packets = call.sender.packets();
  double ms = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].audio < 0 || packets[i].arrivesMs >= 0) continue;
    ms += double(packets[i].payload.size()) * 1000 / kSimRate;
  }
  return ms;
}

}  // namespace testsupport

// Rows of a playout's table: each 10 ms of audio named by its level (a chunk), so that any packet
// time (10-60 ms, mixed, changing) and any cut within a packet shows in what is heard. A sender
// whose clock runs fast or slow, stalls marked or not, padding, telephone events with their first
// packets lost, a source that leaves and comes back; a network with a spell of jitter, random loss
// and late duplicates. Any playout with receive(), starving() and readFrame() (RtpPlayout, or
// another buffer's adapter) plays them the same way.
namespace testsupport {

constexpr int kChunkMs = 10;
constexpr uint32_t kChunkTs = kSimRate * kChunkMs / 1000;

// The levels that name chunks: the loud mu-law codes of either sign (64: a fading repeat, at a
// half, a quarter or an eighth, is never taken for another), or of the positive sign alone (32:
// content in which any loud negative sample is a click).
inline const std::vector<uint8_t> &chunkNameCodes(bool bothSigns) {
  static const std::vector<uint8_t> both = [] {
    std::vector<uint8_t> c;
    for (int b = 0x80; b <= 0x9f; ++b) c.push_back(uint8_t(b));
    for (int b = 0x00; b <= 0x1f; ++b) c.push_back(uint8_t(b));
    return c;
  }();
  return bothSigns ? both : simNameCodes();
}

struct RowPacket {
  double sentMs = 0;
  double arrivesMs = 0;  // < 0: lost on the way
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  uint8_t payloadType = 0;
  uint8_t padding = 0;  // RTP padding bytes after the payload (the P bit set)
  bool lose = false;    // the sender's scenario loses it on the way
  std::vector<uint8_t> payload;
  long firstChunk = -1;  // audio: the number of its first chunk; -1 for a telephone event
  int chunks = 0;
};

inline std::vector<uint8_t> rowDatagram(const RowPacket &p) {
  std::vector<uint8_t> d(12 + p.payload.size() + p.padding);
  d[0] = uint8_t(0x80 | (p.padding ? 0x20 : 0));
  d[1] = uint8_t((p.marker ? 0x80 : 0) | p.payloadType);
  d[2] = uint8_t(p.seq >> 8);
  d[3] = uint8_t(p.seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(p.timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) d[8 + i] = uint8_t(p.ssrc >> (24 - 8 * i));
  std::copy(p.payload.begin(), p.payload.end(), d.begin() + 12);
  if (p.padding) d.back() = p.padding;  // the bytes before it are zero: mu-law's loudest negative
  return d;
}

// One sender's packets, PCMU at 8 kHz, every chunk named; its clock may run `clockRate` times
// the receiver's (1.005: 0.5 % fast).
class RowSender {
 public:
  explicit RowSender(int packetMs = 20, bool bothSigns = true, double clockRate = 1.0)
      : m_packetMs(packetMs), m_bothSigns(bothSigns), m_clockRate(clockRate) {}

  // The sender's own time (what its timestamps count), and the receiver's.
  double nowMs() const { return m_nowMs; }
  double realMs(double senderMs) const { return senderMs / m_clockRate; }
  long chunksSent() const { return long(m_chunkMs.size()); }
  const std::vector<double> &chunkMouthMs() const { return m_chunkMs; }  // receiver's time
  bool bothSigns() const { return m_bothSigns; }
  std::vector<RowPacket> &packets() { return m_packets; }
  const std::vector<RowPacket> &packets() const { return m_packets; }
  uint32_t ssrc() const { return m_ssrc; }

  void setPacketMs(int ms) { m_packetMs = ms; }
  // Packets of `ms` each in turn from `cycle` (a sender whose frames vary in length).
  void setPacketCycle(std::vector<int> cycle) { m_cycle = std::move(cycle); }
  void setPadding(uint8_t bytes) { m_padding = bytes; }

  // About `ms` of audio from now (whole packets), the first packet marked when `markFirst`.
  void talk(double ms, bool markFirst = false) {
    const double until = m_nowMs + ms;
    bool first = true;
    while (m_nowMs < until - 0.01) {
      packet(markFirst && first);
      first = false;
    }
  }
  // Nothing sent for `ms`: the timestamps go on, the sequence numbers do not.
  void pause(double ms) {
    m_nowMs += ms;
    m_ts += uint32_t(std::lround(ms * kSimRate / 1000));
  }
  // The sender's machine stands still for `ms`, then sends what it owes at once; the first of
  // those packets marked (`markFirst`), or all of them (`markAll`).
  void stall(double ms, bool markFirst, bool markAll) {
    const double resume = m_nowMs + ms;
    bool first = true;
    while (m_nowMs < resume - 0.01) {
      packet(markAll || (markFirst && first));
      m_packets.back().sentMs = realMs(resume);
      first = false;
    }
  }
  // A digit of `frames` 20 ms event packets, the end packet three times at once after them (this
  // stack's way), in place of the audio; the first `lostFirst` packets lost on the way.
  void digit(int frames, int lostFirst) {
    const uint32_t start = m_ts;
    int n = 0;
    for (int i = 0; i < frames; ++i) {
      const bool last = i == frames - 1;
      for (int c = 0; c < (last ? 3 : 1); ++c) {
        RowPacket p = next(kSimEventPt, n == 0);
        p.timestamp = start;
        const uint32_t duration = uint32_t(i + 1) * 20 * kSimRate / 1000;
        p.payload = {5, uint8_t((last ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)};
        p.lose = n++ < lostFirst;
        m_packets.push_back(std::move(p));
      }
      m_nowMs += 20;
      m_ts += 20 * kSimRate / 1000;
    }
  }
  // Where a source stands when another takes over, to come back later.
  struct Source {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    double atMs;
  };
  Source source() const { return {m_ssrc, m_seq, m_ts, m_nowMs}; }
  // Another source from now, with sequence and timestamp of its own.
  void switchTo(uint32_t ssrc, uint16_t seq, uint32_t ts) {
    m_ssrc = ssrc;
    m_seq = seq;
    m_ts = ts;
  }
  // Source `s` again, its sequence `seqOffset` from where it stood (a restart), its timestamps
  // on by the time it was away.
  void comeBack(const Source &s, int seqOffset) {
    m_ssrc = s.ssrc;
    m_seq = uint16_t(s.seq + seqOffset);
    m_ts = s.ts + uint32_t(std::lround((m_nowMs - s.atMs) * kSimRate / 1000));
  }

 private:
  RowPacket next(uint8_t pt, bool marker) {
    RowPacket p;
    p.sentMs = realMs(m_nowMs);
    p.ssrc = m_ssrc;
    p.seq = m_seq++;
    p.timestamp = m_ts;
    p.marker = marker;
    p.payloadType = pt;
    return p;
  }
  void packet(bool marker) {
    const int ms = m_cycle.empty() ? m_packetMs : m_cycle[m_cycleAt++ % m_cycle.size()];
    RowPacket p = next(0, marker);
    p.padding = m_padding;
    p.firstChunk = long(m_chunkMs.size());
    p.chunks = ms / kChunkMs;
    const auto &codes = chunkNameCodes(m_bothSigns);
    for (int c = 0; c < p.chunks; ++c) {
      const long chunk = long(m_chunkMs.size());
      m_chunkMs.push_back(realMs(m_nowMs + c * kChunkMs));
      p.payload.insert(p.payload.end(), kChunkTs, codes[size_t(chunk) % codes.size()]);
    }
    m_packets.push_back(std::move(p));
    m_nowMs += ms;
    m_ts += uint32_t(ms) * kSimRate / 1000;
  }

  int m_packetMs;
  bool m_bothSigns;
  double m_clockRate;
  std::vector<int> m_cycle;
  size_t m_cycleAt = 0;
  uint8_t m_padding = 0;
  uint32_t m_ssrc = 0x5eed0001;
  uint16_t m_seq = 4000;
  uint32_t m_ts = 160000;
  double m_nowMs = 0;
  std::vector<double> m_chunkMs;
  std::vector<RowPacket> m_packets;
};

// A network: `delayMs` plus normal jitter of `sigmaMs` (never below 1 ms); within the spell a
// jitter of `spellSigmaMs` instead; from `lossFromMs` on, `lossPct` of the packets lost; from
// `dupFromMs`, `dupPct` of them arriving a second time `dupLateMs` after the first.
struct RowNetwork {
  double delayMs = 20, sigmaMs = 2;
  double spellFromMs = -1, spellUntilMs = -1, spellSigmaMs = 0;
  double lossFromMs = -1, lossPct = 0;
  double dupFromMs = -1, dupPct = 0, dupLateMs = 0;
};

inline void rowCarry(std::vector<RowPacket> &packets, const RowNetwork &net, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<RowPacket> copies;
  for (RowPacket &p : packets) {
    const bool spell = p.sentMs >= net.spellFromMs && p.sentMs < net.spellUntilMs;
    p.arrivesMs = p.sentMs + std::max(1.0, net.delayMs + normal(rng) * (spell ? net.spellSigmaMs : net.sigmaMs));
    if (p.lose || (net.lossFromMs >= 0 && p.sentMs >= net.lossFromMs && unit(rng) * 100 < net.lossPct)) {
      p.arrivesMs = -1;
      continue;
    }
    if (net.dupFromMs >= 0 && p.sentMs >= net.dupFromMs && unit(rng) * 100 < net.dupPct) {
      copies.push_back(p);
      copies.back().arrivesMs += net.dupLateMs;
    }
  }
  packets.insert(packets.end(), copies.begin(), copies.end());
}

// What a row's playout played, by 10 ms slot of the bridge's frames.
struct RowHeard {
  std::vector<int16_t> samples;  // at the bridge's rate
  std::vector<double> slotMs;    // when each slot was played
  std::vector<long> slotChunk;   // the chunk heard in it; -1 silence, -2 anything else
  std::vector<double> delay;     // of each chunk, when first heard (NaN: never)
};

namespace simdetail {

// The chunk heard in the slot at `s` (kChunkMs at the bridge's rate, and the conversion's delay
// more): -1 silence, -2 anything else (concealment, a mix, a click), else the chunk of its level
// nearest `expected`. A quarter of the slot, moved by the conversion's delay, is looked at: its
// middle first, else anywhere in it, as a playout that cuts or stretches within a packet moves
// the chunks off the slots (a change of level smears over 25 samples either side).
inline long classifyChunk(const int16_t *s, bool bothSigns, long expected) {
  constexpr size_t n = sipstack::media::ConferenceBridge::kSampleRate * kChunkMs / 1000;
  constexpr size_t m = n / 4;
  const auto &codes = chunkNameCodes(bothSigns);
  const long period = long(codes.size());
  auto name = [&](const int16_t *w) -> long {
    if (std::all_of(w, w + m, [](int16_t v) { return std::abs(v) <= 2; })) return -1;
    for (long c = 0; c < period; ++c) {
      const int level = sipstack::media::g711::ulawToLinear(codes[size_t(c)]);
      if (!std::all_of(w, w + m, [&](int16_t v) { return std::abs(v - level) <= 16; })) continue;
      const long e = std::max(0L, expected);
      const long above = e + ((c - e) % period + period) % period;
      const long below = above - period;
      return below >= 0 && e - below < above - e ? below : above;
    }
    return -2;
  };
  const int16_t *slot = s + sipstack::media::HalfBandFilter::kDelay;
  const long mid = name(slot + (n - m) / 2);
  if (mid != -2) return mid;
  for (size_t at = 0; at + m <= n; at += 10)
    if (const long c = name(slot + at); c != -2) return c;
  return -2;
}

}  // namespace simdetail

// Names what `heard` holds (its samples, and the time each 10 ms slot played, on the sender's
// clock) by the sender's chunks: each slot's chunk, and each chunk's delay when first heard.
inline void nameHeard(RowHeard &heard, const RowSender &sender) {
  constexpr size_t kSlot = sipstack::media::ConferenceBridge::kSampleRate * kChunkMs / 1000;
  const std::vector<double> &mouth = sender.chunkMouthMs();
  heard.delay.assign(mouth.size(), NAN);
  heard.slotChunk.clear();
  std::vector<int16_t> padded = heard.samples;
  padded.resize(std::max(padded.size(), heard.slotMs.size() * kSlot) + sipstack::media::HalfBandFilter::kDelay, 0);
  double lastDelay = 40;
  for (size_t i = 0; i < heard.slotMs.size(); ++i) {
    const double t = heard.slotMs[i];
    const long expected = long(std::lower_bound(mouth.begin(), mouth.end(), t - lastDelay) - mouth.begin());
    long chunk = simdetail::classifyChunk(padded.data() + i * kSlot, sender.bothSigns(), expected);
    if (chunk >= long(mouth.size())) chunk = -2;
    heard.slotChunk.push_back(chunk);
    if (chunk < 0) continue;
    lastDelay = t - mouth[size_t(chunk)];
    if (std::isnan(heard.delay[size_t(chunk)])) heard.delay[size_t(chunk)] = lastDelay;
  }
}

// Plays a row's packets through `player` (started; receive(), starving() and readFrame() as
// RtpPlayout has them, arrivals and frames on the simulated clock in microseconds): one bridge frame every 20 ms from `phaseMs` until `untilMs`, the packets
// that have arrived taken before each, and those arriving within 5 ms when it starves (the
// stream's grace). Names what played in each 10 ms by the sender's chunks.
template <class Player>
RowHeard playRow(Player &player, const RowSender &sender, double untilMs, double phaseMs = 7) {
  using sipstack::media::ConferenceBridge;
  constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
  constexpr size_t kSlot = ConferenceBridge::kSampleRate * kChunkMs / 1000;
  std::vector<const RowPacket *> order;
  for (const RowPacket &p : sender.packets())
    if (p.arrivesMs >= 0) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->arrivesMs < b->arrivesMs; });
  size_t next = 0;
  auto take = [&](double until) {
    for (; next < order.size() && order[next]->arrivesMs <= until; ++next) {
      const std::vector<uint8_t> d = rowDatagram(*order[next]);
      player.receive(d.data(), d.size(), std::llround(order[next]->arrivesMs * 1000));
    }
  };
  RowHeard heard;
  for (double now = phaseMs; now < untilMs; now += 20) {
    take(now);
    if (player.starving()) take(now + 5);
    int16_t frame[kFrame];
    player.readFrame(frame, std::llround(now * 1000));
    heard.samples.insert(heard.samples.end(), frame, frame + kFrame);
    for (size_t at = 0; at < kFrame; at += kSlot)
      heard.slotMs.push_back(now + double(at) * 1000 / ConferenceBridge::kSampleRate);
  }
  nameHeard(heard, sender);
  return heard;
}

// The stream's own playout of a row: PCMU, telephone events of kSimEventPt.
inline RowHeard playRowThroughStream(const RowSender &sender, double untilMs) {
  std::unique_ptr<sipstack::media::AudioCodec> codec = sipstack::media::makeAudioCodec({"PCMU", 8000, 1, 0, ""});
  sipstack::media::RtpPlayout playout;
  playout.start(codec.get(), 0);
  playout.setTelephoneEvents(kSimEventPt, kSimRate);
  return playRow(playout, sender, untilMs);
}

// What a listener gets of a row, against the delay the call had before its fault: the median
// delay over [2 s, faultFromMs) (`cleanMs`), the highest of the one-second medians from the
// fault on (`peakMs`), the median of the last 10 s (`finalMs`), and how long after the fault
// ended (`faultUntilMs`) the one-second medians stay within 20 ms of clean (`backS`; -1: not by
// the end). Time lost on the way, time concealed (anything heard that is neither silence nor
// a chunk), time that arrived and was never heard, and loud negative samples (`clicks`: in
// content of the positive sign alone, where nothing should be).
struct RowFigures {
  double cleanMs = NAN, peakMs = NAN, finalMs = NAN, backS = -1;
  double lostMs = 0, concealedMs = 0, unheardMs = 0;
  long clicks = 0;
};

inline double medianOf(std::vector<double> d) {
  if (d.empty()) return NAN;
  std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
  return d[d.size() / 2];
}

// The median delay of the chunks sent in [fromMs, toMs) that were heard.
inline double rowMedianDelay(const RowSender &sender, const RowHeard &heard, double fromMs, double toMs) {
  std::vector<double> d;
  const std::vector<double> &mouth = sender.chunkMouthMs();
  for (size_t i = 0; i < mouth.size(); ++i)
    if (mouth[i] >= fromMs && mouth[i] < toMs && !std::isnan(heard.delay[i])) d.push_back(heard.delay[i]);
  return medianOf(std::move(d));
}

inline RowFigures rowFigures(const RowSender &sender, const RowHeard &heard, double faultFromMs, double faultUntilMs) {
  RowFigures f;
  const std::vector<double> &mouth = sender.chunkMouthMs();
  const double endMs = mouth.empty() ? 0 : mouth.back();
  f.cleanMs = rowMedianDelay(sender, heard, 2000, faultFromMs);
  f.finalMs = rowMedianDelay(sender, heard, endMs - 10000, endMs);
  double lastHigh = -1;
  for (double t = faultFromMs; t + 1000 <= endMs + 10; t += 1000) {
    const double m = rowMedianDelay(sender, heard, t, t + 1000);
    if (std::isnan(m)) continue;
    f.peakMs = std::isnan(f.peakMs) ? m : std::max(f.peakMs, m);
    if (m > f.cleanMs + 20) lastHigh = t + 1000;
  }
  if (lastHigh < 0 || lastHigh <= faultUntilMs)
    f.backS = 0;
  else if (lastHigh < endMs - 1000)
    f.backS = (lastHigh - faultUntilMs) / 1000;
  std::vector<bool> arrived(mouth.size(), false);
  for (const RowPacket &p : sender.packets())
    if (p.firstChunk >= 0 && p.arrivesMs >= 0)
      for (int c = 0; c < p.chunks; ++c) arrived[size_t(p.firstChunk + c)] = true;
  for (size_t i = 0; i < mouth.size(); ++i) {
    if (!arrived[i])
      f.lostMs += kChunkMs;
    else if (std::isnan(heard.delay[i]) && mouth[i] < endMs - 500)
      f.unheardMs += kChunkMs;
  }
  for (long c : heard.slotChunk)
    if (c == -2) f.concealedMs += kChunkMs;
  if (!sender.bothSigns())
    f.clicks = std::count_if(heard.samples.begin(), heard.samples.end(), [](int16_t v) { return v < -10000; });
  return f;
}

// Talkspurts of 0.4-2 s and pauses of 0.3-1.5 s (a sender with voice-activity detection), each
// talkspurt's first packet marked, for `ms` of the sender's time. Returns each talkspurt's
// first chunk.
inline std::vector<long> rowTalkInSpurts(RowSender &sender, double ms, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> talkMs(400, 2000), pauseMs(300, 1500);
  std::vector<long> firsts;
  const double until = sender.nowMs() + ms;
  while (sender.nowMs() < until) {
    firsts.push_back(sender.chunksSent());
    sender.talk(talkMs(rng), true);
    sender.pause(std::round(pauseMs(rng) / kChunkMs) * kChunkMs);
  }
  return firsts;
}

// Talkspurts whose first chunk was never heard, of those in `firsts` (percent), and how much
// each lost on average (ms; the leading chunks never heard).
inline std::pair<double, double> rowClippedOnsets(const RowHeard &heard, const std::vector<long> &firsts) {
  int clipped = 0;
  double totalMs = 0;
  for (size_t i = 0; i < firsts.size(); ++i) {
    const long end = i + 1 < firsts.size() ? firsts[i + 1] : long(heard.delay.size());
    long c = firsts[i];
    while (c < end && std::isnan(heard.delay[size_t(c)])) ++c;
    if (c == firsts[i]) continue;
    ++clipped;
    totalMs += double(c - firsts[i]) * kChunkMs;
  }
  return {firsts.empty() ? 0 : 100.0 * clipped / double(firsts.size()), clipped ? totalMs / clipped : 0};
}

// One row of the table: a sender, the network carried over (already applied), the stretch whose
// delay is the clean level, and the fault's stretch (the delay is to be back within 20 ms of
// clean within 10 s of its end, or never to leave it).
struct RowScenario {
  RowSender sender;
  double cleanFromMs = 2000, cleanUntilMs = 10000;
  double faultFromMs = 10000, faultUntilMs = 10000;
  std::vector<long> spurts;  // a talker's talkspurts: their first chunks
  double returnMs = -1;      // a source that comes back: when, and its first chunk then
  long returnChunk = -1;
  double endMs() const { return sender.realMs(sender.nowMs()); }
};

inline RowFigures rowFigures(const RowScenario &row, const RowHeard &heard) {
  RowFigures f = rowFigures(row.sender, heard, row.faultFromMs, row.faultUntilMs);
  f.cleanMs = rowMedianDelay(row.sender, heard, row.cleanFromMs, row.cleanUntilMs);
  return f;
}

// How long after it came back a returning source was first heard (s; -1: never).
inline double rowHeardBackS(const RowScenario &row, const RowHeard &heard) {
  for (size_t i = 0; i < heard.slotChunk.size(); ++i)
    if (heard.slotChunk[i] >= row.returnChunk && heard.slotMs[i] >= row.returnMs)
      return (heard.slotMs[i] - row.returnMs) / 1000;
  return -1;
}

inline RowScenario carried(RowScenario row, const RowNetwork &net, unsigned seed) {
  rowCarry(row.sender.packets(), net, seed);
  return row;
}

// A continuous call of `ms`, clean but for 2 ms of jitter.
inline RowScenario rowClean(double ms = 60000) {
  RowScenario row;
  row.sender.talk(ms);
  return carried(std::move(row), RowNetwork{}, 11);
}

// 30 ms of jitter from 10 s to 20 s of a call of 90 s: a talker's talkspurts, or one sender
// that never pauses.
inline RowScenario rowJitterSpell(bool talkspurts) {
  RowScenario row;
  if (talkspurts)
    row.spurts = rowTalkInSpurts(row.sender, 90000, 12);
  else
    row.sender.talk(90000);
  row.faultUntilMs = 20000;
  RowNetwork net;
  net.spellFromMs = 10000;
  net.spellUntilMs = 20000;
  net.spellSigmaMs = 30;
  return carried(std::move(row), net, 13);
}

// A talker whose packets arrive a second time `lateMs` later, 1 % of them, from 10 s of 60 s.
inline RowScenario rowLateDuplicates(double lateMs) {
  RowScenario row;
  row.spurts = rowTalkInSpurts(row.sender, 60000, 14);
  RowNetwork net;
  net.dupFromMs = 10000;
  net.dupPct = 1;
  net.dupLateMs = lateMs;
  return carried(std::move(row), net, 15);
}

// The sender's machine stands still for 200 ms at 10 s of 60 s, then sends its backlog at once,
// the first packet marked, every packet marked, or none.
inline RowScenario rowStallBurst(bool markFirst, bool markAll) {
  RowScenario row;
  row.sender.talk(10000);
  row.sender.stall(200, markFirst, markAll);
  row.sender.talk(50000);
  row.faultUntilMs = 10200;
  return carried(std::move(row), RowNetwork{}, 16);
}

// 2 % random loss from 10 s of 60 s, packets of `packetMs`, or of the lengths of `cycle` in turn.
inline RowScenario rowLoss(int packetMs, std::vector<int> cycle = {}) {
  RowScenario row;
  row.sender.setPacketMs(packetMs);
  row.sender.setPacketCycle(std::move(cycle));
  row.sender.talk(60000);
  RowNetwork net;
  net.lossFromMs = 10000;
  net.lossPct = 2;
  return carried(std::move(row), net, 17);
}

// Packets of 20 ms for 10 s, of `packetMs` from then on, a 200 ms stall of the sender (its
// backlog at once, unmarked) at 20 s; 60 s in all. Clean: the 8 s before the stall.
inline RowScenario rowPacketTimeChange(int packetMs) {
  RowScenario row;
  row.sender.talk(10000);
  row.sender.setPacketMs(packetMs);
  row.sender.talk(10000);
  row.sender.stall(200, false, false);
  row.sender.talk(40000);
  row.cleanFromMs = 12000;
  row.cleanUntilMs = 20000;
  row.faultFromMs = 20000;
  row.faultUntilMs = 20200;
  return carried(std::move(row), RowNetwork{}, 18);
}

// A sender whose clock runs `clockRate` times the receiver's (1.005: 0.5 % fast), 120 s. Clean:
// its first seconds, before the clocks have parted by a packet.
inline RowScenario rowSenderClock(double clockRate) {
  RowScenario row;
  row.sender = RowSender(20, true, clockRate);
  row.sender.talk(120000);
  row.cleanFromMs = 1000;
  row.cleanUntilMs = 3000;
  row.faultFromMs = row.faultUntilMs = 3000;
  return carried(std::move(row), RowNetwork{}, 19);
}

// Source A for 10 s, then 30 s of hold music from another source, then A again for 20 s with
// its sequence `seqOffset` from where it stood (a restart of its sequence), its timestamps on.
inline RowScenario rowSourceBack(int seqOffset) {
  RowScenario row;
  row.sender.talk(10000);
  const RowSender::Source a = row.sender.source();
  row.sender.switchTo(0x40e0, 31000, 0x12345678);
  row.sender.talk(30000);
  row.sender.comeBack(a, seqOffset);
  row.returnMs = row.sender.nowMs();
  row.returnChunk = row.sender.chunksSent();
  row.sender.talk(20000);
  row.faultUntilMs = row.returnMs;
  return carried(std::move(row), RowNetwork{}, 20);
}

// Every packet from 10 s of 60 s with 4 bytes of RTP padding; content of the positive sign alone.
inline RowScenario rowPadded() {
  RowScenario row;
  row.sender = RowSender(20, false);
  row.sender.talk(10000);
  row.sender.setPadding(4);
  row.sender.talk(50000);
  return carried(std::move(row), RowNetwork{}, 21);
}

// A digit (8 event packets, its end three times) at 10 s of a continuous call of 40 s, its first
// `lostFirst` packets lost on the way.
inline RowScenario rowDigitStartLost(int lostFirst) {
  RowScenario row;
  row.sender.talk(10000);
  row.sender.digit(8, lostFirst);
  row.sender.talk(30000);
  row.faultUntilMs = 10160;
  return carried(std::move(row), RowNetwork{}, 22);
}

// A talker for `ms` with packets of `packetMs` over `sigmaMs` of jitter: the first-word table.
inline RowScenario rowOnsets(int packetMs, double sigmaMs, double ms = 300000) {
  RowScenario row;
  row.sender = RowSender(packetMs);
  row.spurts = rowTalkInSpurts(row.sender, ms, 23);
  RowNetwork net;
  net.sigmaMs = sigmaMs;
  return carried(std::move(row), net, 24);
}

}  // namespace testsupport
