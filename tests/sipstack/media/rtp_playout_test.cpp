// A call stream's playout of RTP as real peers send it, in simulated time (received_rtp_sim.h):
// talkspurts after pauses, a stalled sender's burst, digits while talking, a new source mid-call,
// and a table of what senders and networks do (jitter, duplicates, marked bursts, packet times,
// sender clocks) after which the delay must come back and concealment cover only what was lost.
#include "sipstack/media/rtp_playout.h"

#include "sipstack/media/received_rtp_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using namespace testsupport;

namespace {
struct NetworkCase {
  const char *name;
  int packetMs;
  SimNetwork net;
};
const NetworkCase kTalkerNetworks[] = {
    {"jitter 2 ms", 20, {"", 20, 2}},
    {"jitter 5 ms", 20, {"", 20, 5}},
    {"jitter 10 ms", 20, {"", 20, 10}},
    {"10 ms packets, jitter 2 ms", 10, {"", 20, 2}},
    {"Wi-Fi power save", 20, {"", 20, 2, true}},
};
}  // namespace

// A sender that leaves out its silence (voice activity detection, Opus DTX, a resume after hold)
// starts each talkspurt after a pause: its first packets, bunched by the network or not, are the
// first words, and are all heard. A talkspurt's timestamp jumps beyond its sequence number's step
// and its first packet is marked.
TEST(RtpPlayout, EachTalkspurtAfterAPauseIsHeardFromItsFirstPacket) {
  for (const NetworkCase &c : kTalkerNetworks) {
    SCOPED_TRACE(c.name);
    SimSender sender(c.packetMs);
    const auto spurts = talkInSpurts(sender, 80, 7);
    carry(sender.packets(), c.net, 8);
    const SimHeard heard = playThroughStream(sender.packets(), c.packetMs, sender.nowMs() + 1000);
    const auto delay = heardDelays(heard, sender.packets());
    const ClippedOnsets onsets = clippedOnsets(delay, spurts, c.packetMs);
    EXPECT_EQ(onsets.clipped, 0) << onsets.percent() << " %, up to " << onsets.maxMs << " ms";
    EXPECT_EQ(std::count_if(delay.begin(), delay.end(), [](double d) { return std::isnan(d); }), 0);
  }
}

// A sender whose machine stood still sends what it owes at once, the timestamps going on from
// the last packet played: that time was played here already (concealed, then silence), and the
// burst goes down to the buffer's depth instead of staying as delay, also when the network
// reorders the packets sent together.
TEST(RtpPlayout, AStalledSendersBurstIsNotKeptAsDelay) {
  const struct { int stood, sent; } stalls[] = {{2, 2}, {3, 3}, {5, 5}, {8, 8}, {6, 3}};
  for (const auto &s : stalls) {
    SCOPED_TRACE("stood still " + std::to_string(s.stood) + " packets, sent " + std::to_string(s.sent));
    const SimCall call = stalledSender(s.stood, s.sent);
    const double before = medianDelay(call.delay, 250, 500);
    EXPECT_LE(medianDelay(call.delay, 520, 600),
              before + 20);  // a frame more as cushion at most
    EXPECT_LE(medianDelay(call.delay, 1750, 2000), before + 20);
  }
}

// A digit while talking: RFC 4733 telephone events take the place of the audio, in the stream's
// own sequence numbers. Sent as this stack sends them (the end packet three times at once) or
// spread over their time, the digit's time plays as silence, nothing is concealed for its
// packets, and the speech after it plays at the delay it had before, seconds later too (the
// buffer did not deepen).
TEST(RtpPlayout, ADigitWhileTalkingConcealsNothingAndLeavesTheDelayAsItWas) {
  const struct {
    const char *name;
    bool endsBackToBack;
    int packets, frames;  // event packets (0: as this stack's DTMF sender makes
                          // them), and the sender's frames they take
  } digits[] = {
      {"this stack's way, 4 packets", true, 4, 2}, {"this stack's way, 5 packets", true, 5, 3},
      {"this stack's way, 6 packets", true, 6, 4}, {"spread, 2 packets", false, 2, 2},
      {"spread, 3 packets", false, 3, 3},          {"spread, 4 packets", false, 4, 4},
      {"spread, 6 packets", false, 6, 6},          {"this stack's DTMF sender: 160 ms, 10 packets", true, 0, 8},
  };
  for (const auto &d : digits) {
    SCOPED_TRACE(d.name);
    const SimCall call = digitWhileTalking(d.packets, d.endsBackToBack);
    const SimHeard &heard = call.heard;
    EXPECT_EQ(heard.concealed, 0u);
    const auto &delay = call.delay;
    EXPECT_EQ(std::count_if(delay.begin(), delay.begin() + 740, [](double ms) { return std::isnan(ms); }), 0);
    const double before = medianDelay(delay, 150, 250);
    EXPECT_EQ(medianDelay(delay, 250, 260), before);
    EXPECT_EQ(medianDelay(delay, 500, 740), before);
    // Between the last word before the digit and the first after it: the digit's time, silent.
    size_t last = 0, first = 0;
    for (size_t i = 0; i < heard.slots.size(); ++i) {
      if (heard.slots[i].kind != SimSlot::Audio) continue;
      if (heard.slots[i].audio == 249) last = i;
      if (heard.slots[i].audio == 250) first = i;
    }
    EXPECT_EQ(first - last - 1, size_t(d.frames));
    for (size_t i = last + 1; i < first; ++i) EXPECT_EQ(heard.slots[i].kind, SimSlot::Silence) << i - last;
  }
}

// The media re-anchored mid-call (a transfer, a B2BUA's re-INVITE): another SSRC goes on, its
// sequence numbers anywhere against the old one's. The buffer starts over for it at once, after
// what waited of the old one: nothing is lost, and it plays at the delay the old one had. The
// old source's late packets (duplicates on the way, and a few it sent on after the switch) play
// no part.
TEST(RtpPlayout, ANewSourcePlaysAtOnceWhateverItsSequenceNumbers) {
  for (const int offset : {-999, -300, -1, 1, 600, 20000}) {
    SCOPED_TRACE("sequence offset " + std::to_string(offset));
    const SimCall call = newSourceMidCall(offset, 500);
    const auto &delay = call.delay;
    EXPECT_EQ(std::count_if(delay.begin(), delay.begin() + 990, [](double ms) { return std::isnan(ms); }), 0);
    const double before = medianDelay(delay, 250, 500);
    EXPECT_EQ(medianDelay(delay, 500, 550), before);
    EXPECT_EQ(medianDelay(delay, 550, 990), before);
    EXPECT_LE(*std::max_element(delay.begin() + 500, delay.begin() + 990), before + 20);
  }
}

namespace {
// A call that leaves its clean delay for a while (or should not leave it at all): what was sent and
// played, the audio packets that play at the clean delay before it, the first audio packet after
// it, and the packets (20 ms each) that never reached the decoder, audio and telephone events: lost
// on the way, or refused as malformed.
struct DelayRow {
  SimCall call;
  long cleanFrom = 150, cleanTo = 250;
  long after = 250;
  long lostAudio = 0, lostEvents = 0;
  long malformed = 0;  // of those, refused by the playout
  // Frames concealed besides those lost: while the buffer, run dry, waited for what might still
  // come. The time they fill is the sender's, or cushion that the buffer gives back later (today by
  // leaving out a packet).
  long waited = 0;
  // The frames heard between audio packets `after` - 1 and `after` (-1: not looked at).
  long between = -1;
};

// The last `n` packets sent up to `last` (an index into `packets`) arrive again, late: 60, 80, ...
// ms after `last` was sent (a path that duplicates). Not audio of their own.
void lateCopies(std::vector<SimPacket> &packets, size_t last, int n) {
  const double sentMs = packets[last].sentMs;
  for (int i = 0; i < n; ++i) {
    SimPacket late = packets[last - size_t(i)];
    late.arrivesMs = sentMs + 60 + 20 * i;
    late.audio = -1;
    packets.push_back(late);
  }
}

constexpr uint32_t kSourceA = 0x5eed0001, kSourceB = 0x5eed0002;

// Source A talks 10 s (audio packets 0-499), another source plays hold music for `holdSeconds`,
// then A comes back with its sequence `seqOffset` from where it stopped, for 30 s. Each source's
// last packets arrive once more just after the next one took over.
DelayRow sourceComesBack(int seqOffset, double holdSeconds) {
  DelayRow row;
  SimSender &sender = row.call.sender;
  sender.talk(500);
  const uint16_t aNext = sender.sequence();
  sender.newSource(kSourceB, 777);
  sender.talk(int(holdSeconds * 50));
  const size_t lastOfB = sender.packets().size() - 1;
  sender.newSource(kSourceA, int(aNext) + seqOffset - int(sender.sequence()));
  row.after = sender.audioSent();
  row.waited = 1;  // while it proves itself with its third packet
  sender.talk(1500);
  std::vector<SimPacket> &packets = sender.packets();
  carry(packets, kSimLittleJitter, 6);
  lateCopies(packets, 499, 3);
  lateCopies(packets, lastOfB, 3);
  row.call.heard = playThroughStream(packets, 20, sender.nowMs());
  row.call.delay = heardDelays(row.call.heard, packets);
  return row;
}

// A sends 10 s, then another source for 30 s (its sequence `seqOffset` from A's), A's last packets
// late after the switch (`oldInterleaved`) or not.
DelayRow newSourceStays(int seqOffset, bool oldInterleaved) {
  DelayRow row;
  SimSender &sender = row.call.sender;
  sender.talk(500);
  sender.newSource(kSourceB, seqOffset);
  sender.talk(1500);
  row.after = 500;
  std::vector<SimPacket> &packets = sender.packets();
  carry(packets, kSimLittleJitter, 7);
  if (oldInterleaved) lateCopies(packets, 499, 3);
  row.call.heard = playThroughStream(packets, 20, sender.nowMs());
  row.call.delay = heardDelays(row.call.heard, packets);
  return row;
}

// 40 s of talk whose sequence numbers and timestamps wrap after 5 s.
DelayRow wrapping() {
  DelayRow row;
  row.call.sender = SimSender(20, SimContent::Names, kSourceA, uint16_t(65536 - 250), 0xffffffffu - 250 * 160);
  row.call.sender.talk(2000);
  carryAndPlay(row.call, kSimLittleJitter, 8);
  return row;
}

// 10 s of talk, a hold of `seconds` in which the sender sends nothing (its timestamps go on), and
// 30 s more after it, the first packet marked.
DelayRow holdAndResume(int seconds) {
  DelayRow row;
  row.call.sender.talk(500);
  row.call.sender.pause(seconds * 1000.0);
  row.call.sender.talk(1500, true);
  row.after = 500;
  row.waited = 3;  // before the buffer takes the sender to have paused
  carryAndPlay(row.call, kSimLittleJitter, 9);
  return row;
}

// 40 s of talk whose packets carry `octets` of RTP padding: every packet, or every `badEvery`th
// with the count `badCount` in its last octet (0, or more than the packet holds) and the others
// with none.
DelayRow padded(int octets, int badEvery = 0, int badCount = -1) {
  DelayRow row;
  SimSender &sender = row.call.sender;
  sender.talk(2000);
  row.after = 250;
  std::vector<SimPacket> &packets = sender.packets();
  for (size_t i = 0; i < packets.size(); ++i) {
    if (badEvery == 0) {
      pad(packets[i], octets);
    } else if (i % size_t(badEvery) == size_t(badEvery) - 1 && i >= 250 && i < 1950) {
      pad(packets[i], octets, badCount);
      ++row.lostAudio;
      ++row.malformed;
    }
  }
  carryAndPlay(row.call, kSimLittleJitter, 10);
  return row;
}

// A digit while talking that takes `frames` of the sender's time, its first `lost` packets lost on
// the way (concealed as the speech they seem to continue), and 20 s of speech after it.
DelayRow digitMissingItsStart(int packets, bool endsBackToBack, int frames, int lost) {
  DelayRow row;
  row.call = digitWhileTalking(packets, endsBackToBack, lost, 20);
  row.lostEvents = lost;
  row.waited = lost - 1;
  row.between = frames;
  return row;
}
}  // namespace

// Senders that differ from the one the buffer was tuned on: a source that comes back (behind or
// ahead of where its sequence stood), RTP padding (well formed, or with a count that does not fit:
// refused, counted), a digit whose first packets are lost; and beside them the controls that
// already held (a new source staying, with or without the old one's late packets among its own,
// sequence and timestamp wraps, a long hold). In each, every audio packet sent is heard but those
// lost, concealment fills the time lost (and no more than the frames a dry buffer waited), and the
// delay comes back within 20 ms of what it was before within 10 s (these never leave it).
TEST(RtpPlayout, DelayComesBackToItsCleanLevelWhateverTheSenderDoes) {
  const struct {
    const char *name;
    DelayRow (*play)();
    double settleSeconds;  // after the spell, until the delay is back (0: it never leaves)
  } rows[] = {
      {"source back after 30 s of hold music, 20000 behind", [] { return sourceComesBack(-20000, 30); }, 0},
      {"source back after 30 s of hold music, 100 behind", [] { return sourceComesBack(-100, 30); }, 0},
      {"source back after 30 s of hold music, 1000 ahead", [] { return sourceComesBack(1000, 30); }, 0},
      {"source back after 1 s of hold music, 100 behind", [] { return sourceComesBack(-100, 1); }, 0},
      {"source back after 30 s of hold music, 3 behind", [] { return sourceComesBack(-3, 30); }, 0},
      {"source back after 0.2 s of hold music, 100 behind", [] { return sourceComesBack(-100, 0.2); }, 0},
      {"new source, the old one's late packets among its own", [] { return newSourceStays(-300, true); }, 0},
      {"new source, nothing of the old one after it", [] { return newSourceStays(600, false); }, 0},
      {"sequence numbers and timestamps wrap", [] { return wrapping(); }, 0},
      {"a 5-minute hold, then talk again", [] { return holdAndResume(300); }, 0},
      {"4 octets of padding on every packet", [] { return padded(4); }, 0},
      {"1 octet of padding on every packet", [] { return padded(1); }, 0},
      {"255 octets of padding on every packet", [] { return padded(255); }, 0},
      {"padding count 0 on every 50th packet", [] { return padded(4, 50, 0); }, 0},
      {"padding count beyond the packet on every 50th", [] { return padded(4, 50, 255); }, 0},
      {"digit, this stack's sender, first packet lost", [] { return digitMissingItsStart(0, true, 8, 1); }, 0},
      {"digit, this stack's sender, first 2 packets lost", [] { return digitMissingItsStart(0, true, 8, 2); }, 0},
      {"digit, this stack's sender, first 3 packets lost", [] { return digitMissingItsStart(0, true, 8, 3); }, 0},
      {"digit spread over 6 packets, first packet lost", [] { return digitMissingItsStart(6, false, 6, 1); }, 0},
      {"digit spread over 6 packets, first 3 packets lost", [] { return digitMissingItsStart(6, false, 6, 3); }, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const DelayRow row = r.play();
    const std::vector<double> &delay = row.call.delay;
    const double clean = medianDelay(delay, row.cleanFrom, row.cleanTo);
    const long settled = row.after + long(r.settleSeconds * 50);
    double lowest = 1e9, highest = -1e9;
    for (long i = settled; i < long(delay.size()); ++i) {
      if (std::isnan(delay[size_t(i)])) continue;
      lowest = std::min(lowest, delay[size_t(i)]);
      highest = std::max(highest, delay[size_t(i)]);
    }
    EXPECT_GE(lowest, clean - 20) << "clean " << clean << " ms";
    EXPECT_LE(highest, clean + 20) << "clean " << clean << " ms";
    // The call's last packets are still in the buffer when it ends.
    const long unheard = std::count_if(delay.begin(), delay.end() - 5, [](double ms) { return std::isnan(ms); });
    EXPECT_GE(unheard, row.lostAudio) << "audio packets never heard";
    EXPECT_LE(unheard, row.lostAudio + row.waited) << "audio packets never heard";
    // A digit's lost start may play as the silence of its time rather than as concealment.
    EXPECT_GE(row.call.heard.concealed, uint64_t(row.lostAudio)) << "frames concealed";
    EXPECT_LE(row.call.heard.concealed, uint64_t(row.lostAudio + row.lostEvents + row.waited)) << "frames concealed";
    if (row.between >= 0) {
      // Nothing of it played twice.
      const auto &slots = row.call.heard.slots;
      const auto heardAt = [&](long audio) {
        return std::find_if(slots.begin(), slots.end(),
                            [&](const SimSlot &s) { return s.kind == SimSlot::Audio && s.audio == audio; });
      };
      // Nothing of it played twice (its time again would be as many frames more as were lost);
      // the delay's steering may move the speech after it by a frame.
      const long between = heardAt(row.after) - heardAt(row.after - 1) - 1;
      EXPECT_GE(between, row.between) << "frames between";
      EXPECT_LE(between, row.between + 1) << "frames between";
    }
    EXPECT_EQ(row.call.heard.malformed, uint64_t(row.malformed));
  }
}

namespace {
// An RTP packet of PCMU as a peer may build it: `csrcs` contributing sources, a header extension of
// `extWords` 32-bit words (0: none), `padding` octets of RFC 3550 padding whose last octet reads
// `count` (-1: `padding`).
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, const std::vector<uint8_t> &payload, int csrcs = 0,
                               int extWords = 0, int padding = 0, int count = -1) {
  std::vector<uint8_t> d{uint8_t(0x80 | (padding > 0 ? 0x20 : 0) | (extWords > 0 ? 0x10 : 0) | csrcs), 0,
                         uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 4; ++i) d.push_back(uint8_t(ts >> (24 - 8 * i)));
  for (int b : {0x5e, 0xed, 0x00, 0x01}) d.push_back(uint8_t(b));
  for (int i = 0; i < csrcs * 4; ++i) d.push_back(uint8_t(0x40 + i));
  if (extWords > 0) {
    for (int b : {0xbe, 0xde, 0x00, extWords}) d.push_back(uint8_t(b));
    d.insert(d.end(), size_t(extWords) * 4, 0x22);
  }
  d.insert(d.end(), payload.begin(), payload.end());
  if (padding > 0) {
    d.insert(d.end(), size_t(padding) - 1, 0);
    d.push_back(uint8_t(count < 0 ? padding : count));
  }
  return d;
}

// What a playout plays of `packets`, one bridge frame after each (an empty one: nothing came).
std::vector<int16_t> playEach(const std::vector<std::vector<uint8_t>> &packets, uint64_t *malformed = nullptr) {
  using namespace sipstack::media;
  std::unique_ptr<AudioCodec> codec = makeAudioCodec({"PCMU", 8000, 1, 0, ""});
  RtpPlayout playout;
  playout.start(codec.get(), 0);
  std::vector<int16_t> heard;
  int64_t nowUs = 0;
  for (const auto &p : packets) {
    if (!p.empty()) {
      EXPECT_TRUE(playout.receive(p.data(), p.size(), nowUs));
    }
    int16_t frame[ConferenceBridge::kFrameSamples];
    playout.readFrame(frame, nowUs);
    nowUs += 20000;
    heard.insert(heard.end(), frame, frame + ConferenceBridge::kFrameSamples);
  }
  if (malformed) *malformed = playout.malformedPackets();
  return heard;
}

long clicks(const std::vector<int16_t> &samples) {
  return std::count_if(samples.begin(), samples.end(), [](int16_t v) { return v < -10000; });
}
}  // namespace

// RTP padding (RFC 3550 5.1: the P bit, and the last octet counting the padding, itself included)
// is not audio: a call whose packets carry it plays sample for sample as the same call without it,
// its telephone events too, and whether a CSRC list and a header extension come before the payload
// or not (the content is all positive: padding played would be full-scale clicks). A packet of
// padding alone takes no time.
TEST(RtpPlayout, PaddedPacketsPlayAsTheUnpaddedOnes) {
  for (const int octets : {1, 4, 255}) {
    SCOPED_TRACE(std::to_string(octets) + " octets of padding");
    SimSender sender;
    sender.talk(250);
    sender.digit(6, false);
    sender.talk(250);
    carry(sender.packets(), kSimLittleJitter, 11);
    std::vector<SimPacket> padded = sender.packets();
    for (SimPacket &p : padded) pad(p, octets);
    const SimHeard plain = playThroughStream(sender.packets(), 20, sender.nowMs());
    const SimHeard heard = playThroughStream(padded, 20, sender.nowMs());
    EXPECT_EQ(clicks(heard.samples), 0);
    EXPECT_TRUE(heard.samples == plain.samples);
    EXPECT_EQ(heard.malformed, 0u);
  }
  // Padding alone (a sender probing the path) after every tenth packet, its timestamp the one
  // before: it takes a sequence number but no time.
  {
    SimSender sender;
    sender.talk(500);
    carry(sender.packets(), kSimLittleJitter, 12);
    std::vector<SimPacket> probed;
    uint16_t shift = 0;
    for (const SimPacket &p : sender.packets()) {
      probed.push_back(p);
      probed.back().seq = uint16_t(p.seq + shift);
      if (p.audio % 10 != 9) continue;
      SimPacket probe = probed.back();
      probe.seq = uint16_t(probe.seq + 1);
      probe.payload.clear();
      probe.audio = -1;
      pad(probe, 4);
      probed.push_back(probe);
      ++shift;
    }
    const SimHeard plain = playThroughStream(sender.packets(), 20, sender.nowMs());
    const SimHeard heard = playThroughStream(probed, 20, sender.nowMs());
    EXPECT_TRUE(heard.samples == plain.samples) << "padding alone";
    EXPECT_EQ(heard.concealed, 0u) << "padding alone";
    EXPECT_EQ(heard.malformed, 0u) << "padding alone";
  }
  const std::vector<uint8_t> level(160, simNameCodes()[3]);
  std::vector<std::vector<uint8_t>> plain, padded;
  for (uint16_t i = 0; i < 100; ++i) {
    plain.push_back(rtpPacket(i, 160u * i, level));
    padded.push_back(rtpPacket(i, 160u * i, level, 2, 1, 4));
  }
  const std::vector<int16_t> heard = playEach(padded);
  EXPECT_EQ(clicks(heard), 0) << "after a CSRC list and a header extension";
  EXPECT_TRUE(heard == playEach(plain)) << "after a CSRC list and a header extension";
}

// A padding count that does not fit (0, or beyond what the packet holds after its header: into its
// header extension, or with nothing after the header at all) makes the packet malformed: it is
// dropped and counted, and the call plays on as if it was lost.
TEST(RtpPlayout, PacketsWhosePaddingDoesNotFitAreDropped) {
  const std::vector<uint8_t> level(160, simNameCodes()[3]);
  std::vector<uint8_t> bare = rtpPacket(50, 8000, {});
  bare[0] |= 0x20;
  const struct {
    const char *name;
    std::vector<uint8_t> packet;
    uint64_t malformed;
  } cases[] = {
      {"count 0", rtpPacket(50, 8000, level, 0, 0, 4, 0), 1},
      {"count beyond the payload", rtpPacket(50, 8000, level, 0, 0, 4, 165), 1},
      {"count reaching into the header extension", rtpPacket(50, 8000, {}, 0, 2, 4, 8), 1},
      {"the P bit and nothing after the header", bare, 1},
  };
  std::vector<std::vector<uint8_t>> withoutIt;
  for (uint16_t i = 0; i < 100; ++i)
    withoutIt.push_back(i == 50 ? std::vector<uint8_t>() : rtpPacket(i, 160u * i, level));
  const std::vector<int16_t> lost = playEach(withoutIt);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets = withoutIt;
    packets[50] = c.packet;
    uint64_t malformed = 0;
    const std::vector<int16_t> heard = playEach(packets, &malformed);
    EXPECT_EQ(malformed, c.malformed);
    EXPECT_EQ(clicks(heard), 0);
    EXPECT_TRUE(heard == lost);
  }
}

namespace {

// One row of what senders and networks do to a call: the call with its fault, and the same call
// without it, whose delay is the clean level.
struct FaultRow {
  const char *name;
  // `faulty`: with the fault; else the clean twin.
  SimCall (*make)(bool faulty);
  // From this sending time on the delay is back within 20 ms of the clean level (10 s after the
  // fault ended; from the start when the fault runs all call long).
  double settledFromMs;
  // A talkspurt call: each talkspurt's end conceals a little of the time before the pause.
  bool talkspurts = false;
};

constexpr double kSlotMs = 10;  // every packet time is a multiple of it

// Carries (unless that was done) and plays, 10 ms at a time identified.
SimCall playCall(SimCall call, const SimNetwork &net, unsigned seed, bool carried = true) {
  if (carried) carry(call.sender.packets(), net, seed);
  call.heard = playThroughStream(call.sender.packets(), int(kSlotMs), call.sender.nowMs());
  call.delay = heardDelays(call.heard, call.sender.packets());
  return call;
}

SimNetwork jitterSpell(bool faulty) {
  SimNetwork net = kSimLittleJitter;
  if (faulty) {
    net.spellFromMs = 10000;
    net.spellUntilMs = 20000;
    net.spellDelayMs = 50;
    net.spellJitterMs = 30;
  }
  return net;
}

SimCall spellInTalkspurts(bool faulty) {
  SimCall call;
  talkInSpurts(call.sender, 100, 17);
  return playCall(call, jitterSpell(faulty), 18);
}

SimCall spellContinuous(bool faulty) {
  SimCall call;
  call.sender.talk(3000);
  return playCall(call, jitterSpell(faulty), 19);
}

// A talkspurt call: the copies that come in a pause came after their talkspurt ended.
SimCall lateDuplicates(bool faulty, double laterMs) {
  SimCall call;
  talkInSpurts(call.sender, 100, 32);
  carry(call.sender.packets(), kSimLittleJitter, 20);
  if (faulty) addLateDuplicates(call.sender.packets(), 1, laterMs, 21);
  return playCall(call, kSimLittleJitter, 0, false);
}

// A stall of the sender's machine at 30 s: 200 ms, then what it owes at once, its marker set on
// the burst's first packet or on all of them.
SimCall markedStall(bool faulty, bool markAll) {
  SimCall call;
  call.sender.talk(1500);
  const size_t burst = call.sender.packets().size();
  if (faulty) call.sender.stall(10, 10);
  call.sender.talk(2000);
  for (size_t i = burst; faulty && i < burst + 10; ++i) call.sender.packets()[i].marker = markAll || i == burst;
  return playCall(call, kSimLittleJitter, 22);
}

SimNetwork lossy(bool faulty) {
  SimNetwork net = kSimLittleJitter;
  net.lossPct = faulty ? 2 : 0;
  return net;
}

SimCall ptimeWithLoss(bool faulty, int ms) {
  SimCall call;
  call.sender.setPacketMs(ms);
  call.sender.talk(60000 / ms);
  return playCall(call, lossy(faulty), 23);
}

// Opus's frames of 10, 20, 40 and 60 ms, changing from one packet to the next.
SimCall mixedWithLoss(bool faulty) {
  SimCall call;
  std::mt19937 rng(24);
  const int lengths[] = {10, 20, 40, 60};
  while (call.sender.nowMs() < 60000) {
    call.sender.setPacketMs(lengths[rng() % 4]);
    call.sender.talk(1);
  }
  return playCall(call, lossy(faulty), 25);
}

// 20 s of 20 ms packets, then `ms` packets; a 200 ms stall of the sender at 40 s.
SimCall ptimeChangeThenStall(bool faulty, int ms) {
  SimCall call;
  call.sender.talk(1000);
  call.sender.setPacketMs(ms);
  call.sender.talk(20000 / ms);
  if (faulty) call.sender.stall(200 / ms, 200 / ms);
  call.sender.talk(60000 / ms);
  return playCall(call, kSimLittleJitter, 26);
}

SimCall senderClock(bool faulty, double pace) {
  SimCall call;
  if (faulty) call.sender.setPace(pace);
  call.sender.talk(6000);
  return playCall(call, kSimLittleJitter, 27);
}

const FaultRow kFaultRows[] = {
    {"jitter spell in a talkspurt call", spellInTalkspurts, 30000, true},
    {"jitter spell, continuous", spellContinuous, 30000},
    {"1 % duplicates 40 ms late", [](bool f) { return lateDuplicates(f, 40); }, 0, true},
    {"1 % duplicates 80 ms late", [](bool f) { return lateDuplicates(f, 80); }, 0, true},
    {"stall burst marked on its first packet", [](bool f) { return markedStall(f, false); }, 40000},
    {"stall burst marked on every packet", [](bool f) { return markedStall(f, true); }, 40000},
    {"ptime 10, 2 % loss", [](bool f) { return ptimeWithLoss(f, 10); }, 0},
    {"ptime 30, 2 % loss", [](bool f) { return ptimeWithLoss(f, 30); }, 0},
    {"ptime 40, 2 % loss", [](bool f) { return ptimeWithLoss(f, 40); }, 0},
    {"ptime 60, 2 % loss", [](bool f) { return ptimeWithLoss(f, 60); }, 0},
    {"mixed frame lengths, 2 % loss", mixedWithLoss, 0},
    {"ptime 20 -> 40, then a stall", [](bool f) { return ptimeChangeThenStall(f, 40); }, 50200},
    {"ptime 20 -> 60, then a stall", [](bool f) { return ptimeChangeThenStall(f, 60); }, 50200},
    {"sender clock 0.5 % fast", [](bool f) { return senderClock(f, 1.005); }, 0},
    {"sender clock 0.5 % slow", [](bool f) { return senderClock(f, 0.995); }, 0},
};

}  // namespace

// Whatever a sender or the network did, the delay comes back to its clean level within 10 s after
// (or never leaves it), and the time concealed is the time lost on the way.
TEST(RtpPlayout, AfterAnyFaultTheDelayComesBackAndConcealmentCoversTheTimeLost) {
  for (const FaultRow &row : kFaultRows) {
    SCOPED_TRACE(row.name);
    const SimCall clean = row.make(false);
    const SimCall call = row.make(true);
    const double end = call.sender.nowMs();
    const double cleanLevel = medianDelaySent(clean, std::max(2000.0, row.settledFromMs), clean.sender.nowMs());
    double worst = 0, worstAt = 0;
    for (double from = std::max(2000.0, row.settledFromMs); from + 2000 <= end; from += 2000) {
      const double d = medianDelaySent(call, from, from + 2000);
      if (!(d <= worst)) {
        worst = d;
        worstAt = from;
      }
    }
    // The time lost on the way is concealed, and no more than that and what came too late to play
    // (what a talkspurt's end conceals before the pause shows aside).
    const double lost = lostOnTheWayMs(call);
    const double late = double(call.heard.stats.late) * call.sender.packetMs();
    const double allowance = std::max(60.0, 0.1 * lost) + (row.talkspurts ? 100 * 20.0 : 0);
    std::printf(
        "[ figures  ] %-40s clean %3.0f ms, settled worst %3.0f ms (at "
        "%3.0f s); concealed %5.0f ms, lost %5.0f "
        "ms, late %4.0f ms\n",
        row.name, cleanLevel, worst, worstAt / 1000, call.heard.concealedMs, lost, late);
    EXPECT_LE(worst, cleanLevel + 20) << "at " << worstAt / 1000 << " s";
    EXPECT_GE(call.heard.concealedMs, lost - allowance);
    EXPECT_LE(call.heard.concealedMs, lost + late + allowance);
  }
}

// A sender that leaves out its silence sends nothing in its pauses: no packet is missing there,
// and the lost counter stays at what the network lost.
TEST(RtpPlayout, PausesAreNotCountedAsLoss) {
  SimCall call;
  talkInSpurts(call.sender, 80, 28);
  call = playCall(call, kSimLittleJitter, 29);
  EXPECT_LE(call.heard.stats.lost, 2u);
}

// Opus DTX: in its pauses a lone packet every 400 ms. They do not make the next talkspurt start
// later than it would without them.
TEST(RtpPlayout, LonePacketsInPausesDoNotDelayTheNextTalkspurt) {
  auto make = [](bool dtx) {
    SimCall call;
    std::mt19937 rng(30);
    std::uniform_real_distribution<double> pauseMs(300, 1500);
    std::vector<long> onsets;
    for (int i = 0; i < 60; ++i) {
      onsets.push_back(call.sender.audioSent());
      call.sender.talk(50, true);
      const double pause = pauseMs(rng);
      for (double t = 0; t < pause;) {
        const double step = std::min(400.0, pause - t);
        if (dtx && step == 400 && t + 400 < pause) {
          call.sender.pause(380);
          call.sender.talk(1);
        } else {
          call.sender.pause(step);
        }
        t += step;
      }
    }
    call = playCall(call, kSimLittleJitter, 31);
    std::vector<double> d;
    for (long a : onsets)
      if (!std::isnan(call.delay[size_t(a)])) d.push_back(call.delay[size_t(a)]);
    std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
    return d[d.size() / 2];
  };
  const double without = make(false), with = make(true);
  std::printf("[ figures  ] onset delay without lone packets %.0f ms, with %.0f ms\n", without, with);
  EXPECT_LE(with, without + 10);
}
