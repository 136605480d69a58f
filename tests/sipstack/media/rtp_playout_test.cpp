// A call stream's playout of RTP as real peers send it, in simulated time (received_rtp_sim.h):
// talkspurts after pauses and a stalled sender's burst.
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
    const auto spurts = talkInSpurts(sender, 150, 7);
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
    SimSender sender;
    sender.talk(500);
    sender.stall(s.stood, s.sent);
    sender.talk(1500);
    carry(sender.packets(), {"", 20, 2}, 3);
    const SimHeard heard = playThroughStream(sender.packets(), 20, sender.nowMs() + 200);
    const auto delay = heardDelays(heard, sender.packets());
    const double before = medianDelay(delay, 250, 500);
    EXPECT_LE(medianDelay(delay, 520, 600), before + 20);  // a frame more as cushion at most
    EXPECT_LE(medianDelay(delay, 1750, 2000), before + 20);
  }
}
