// A call stream's playout of RTP as real peers send it, in simulated time (received_rtp_sim.h):
// talkspurts after pauses, a stalled sender's burst, digits while talking, a new source mid-call.
#include "sipstack/media/rtp_playout.h"

#include "sipstack/media/received_rtp_sim.h"

#include <gtest/gtest.h>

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
    EXPECT_LE(medianDelay(call.delay, 520, 600), before + 20);  // a frame more as cushion at most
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
    int packets, frames;  // event packets (0: as this stack's DTMF sender makes them), and the
                          // sender's frames they take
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
