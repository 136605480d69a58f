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
  long audio = -1;  // the audio packet's number in sending order; -1 for a
                    // telephone event
};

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
  // The timestamp the next frame of audio would carry.
  uint32_t timestamp() const { return m_ts; }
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
  double concealedMs = 0;        // the time concealment filled in
  sipstack::media::JitterBuffer::Stats stats;
};

namespace simdetail {

inline std::vector<uint8_t> datagram(const SimPacket &p) {
  std::vector<uint8_t> d(12 + p.payload.size());
  d[0] = 0x80;
  d[1] = uint8_t((p.marker ? 0x80 : 0) | p.payloadType);
  d[2] = uint8_t(p.seq >> 8);
  d[3] = uint8_t(p.seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(p.timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) d[8 + i] = uint8_t(p.ssrc >> (24 - 8 * i));
  std::copy(p.payload.begin(), p.payload.end(), d.begin() + 12);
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
// DTMF sender makes a digit), and 10 s more (from packet 250), over 2 ms of jitter.
inline SimCall digitWhileTalking(int packets, bool endsBackToBack) {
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
  call.sender.talk(500);
  carryAndPlay(call, kSimLittleJitter, 4);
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
