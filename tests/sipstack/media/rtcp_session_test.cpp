// A stream's RTCP in simulated time: when reports go, SR or RR by what we sent, the block about
// the peer with its last SR's time, the peer's report of us, the BYE at the end.
#include "sipstack/media/rtcp_session.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sipstack::media;
using Clock = RtcpSession::Clock;
using std::chrono::milliseconds;

namespace {
// kOurs is the session's own source, and kPeer is the source whose RTP and SRs are fed in.
constexpr uint32_t kOurs = 0x0000aaaa, kPeer = 0x0000bbbb;
const Clock::time_point t0{std::chrono::hours(1)};
// This is wall-clock nanoseconds paired with t0. 1.7e18 fits in int64_t.
constexpr int64_t kUnix0 = 1700000000LL * 1000000000LL;

// Maps simulated steady time onto wall time by a fixed offset from t0.
int64_t unixAt(Clock::time_point t) { return kUnix0 + std::chrono::nanoseconds(t - t0).count(); }

// A minimal RTP packet: version 2, payload type 0 and 160 zero payload octets. Sequence, timestamp
// and SSRC are written big-endian at offsets 2, 4 and 8.
std::vector<uint8_t> rtp(uint32_t ssrc, uint16_t seq, uint32_t ts) {
  std::vector<uint8_t> p(12 + 160);
  p[0] = 0x80;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  return p;
}

// A refused compound fails the test and returns an empty one, so later .at() calls fail instead of
// reading garbage.
rtcp::ReceivedCompound read(const std::vector<uint8_t> &b) {
  auto c = rtcp::parseCompound(b.data(), b.size());
  EXPECT_TRUE(c);
  return c ? *c : rtcp::ReceivedCompound{};
}

// Steps `s` in 20 ms cycles from `from` to `to`, returning when reports went.
std::vector<Clock::time_point> run(RtcpSession &s, Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::time_point> at;
  for (auto t = from; t < to; t += milliseconds(20))
    if (s.due(t, unixAt(t))) at.push_back(t);
  return at;
}
}  // namespace

// With a 5 s interval, the first report comes 1250–3750 ms after start and later gaps are
// 2500–7500 ms. The extra 20 ms allows for the step grid. 1000 s at 5 s on average gives about 200
// reports, hence the floor of 150. Each seed fixes the random draws.
TEST(RtcpSession, ReportsComeAboutEveryIntervalRandomisedTheFirstSoon) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RtcpSession s(kOurs, "me", milliseconds(5000), seed);
    EXPECT_FALSE(s.due(t0, kUnix0));  // not started
    s.start(t0);
    const auto at = run(s, t0, t0 + std::chrono::seconds(1000));
    ASSERT_GE(at.size(), 150u);
    EXPECT_GE(at[0] - t0, milliseconds(1250));
    EXPECT_LE(at[0] - t0, milliseconds(3750 + 20));
    Clock::duration least = Clock::duration::max(), most{};
    for (size_t i = 1; i < at.size(); ++i) {
      least = std::min(least, at[i] - at[i - 1]);
      most = std::max(most, at[i] - at[i - 1]);
    }
    EXPECT_GE(least, milliseconds(2500));
    EXPECT_LE(most, milliseconds(7500 + 20));
    // Spread over the range, not one fixed step, and 5 s on average.
    EXPECT_LT(least, milliseconds(3000));
    EXPECT_GT(most, milliseconds(7000));
    const double mean = std::chrono::duration<double>(at.back() - at[0]).count() / double(at.size() - 1);
    EXPECT_NEAR(mean, 5.0, 0.4);
  }
}

TEST(RtcpSession, StoppedSendsNothingAndStartsAgainOnStart) {
  RtcpSession s(kOurs, "me", milliseconds(1000), 7);
  s.start(t0);
  EXPECT_FALSE(run(s, t0, t0 + milliseconds(3000)).empty());
  s.stop();
  EXPECT_TRUE(run(s, t0 + milliseconds(3000), t0 + milliseconds(9000)).empty());
  // The restart counts from the new start time, so reports come again within the next 3 s.
  s.start(t0 + milliseconds(9000));
  EXPECT_FALSE(run(s, t0 + milliseconds(9000), t0 + milliseconds(12000)).empty());
}

TEST(RtcpSession, SenderReportWhileWeSendReceiverReportOtherwise) {
  RtcpSession s(kOurs, "cname-1", milliseconds(1000), 1);
  // The SR's RTP timestamp is extrapolated at 8000 per second, as the check at the end works out.
  s.setAudio(0, 8000);
  s.start(t0);
  // 50 packets of 160 octets, the last at t0 + 980 ms with timestamp 49 * 160, then a digit's
  // packet whose timestamp is its start.
  for (int i = 0; i < 50; ++i) s.sent(uint32_t(i) * 160, 160, true, t0 + milliseconds(20 * i));
  // The false packet adds 4 octets and a packet but has timestamp 0. The SR's timestamp is taken
  // from the audio packets only.
  s.sent(0, 4, false, t0 + milliseconds(990));
  const auto now = t0 + milliseconds(1000);
  // The last send was at t0 + 990 ms, more than two 1 s intervals before this report at t0 + 6000
  // ms.
  auto wire = s.due(now + milliseconds(5000), unixAt(now));
  ASSERT_TRUE(wire);
  auto c = read(*wire);
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0].ssrc, kOurs);
  EXPECT_FALSE(c.reports[0].sender);  // nothing sent for two intervals: an RR
  EXPECT_TRUE(c.reports[0].blocks.empty());
  ASSERT_EQ(c.cnames.size(), 1u);
  EXPECT_EQ(c.cnames[0].ssrc, kOurs);
  EXPECT_EQ(c.cnames[0].text, "cname-1");

  // Sent again: the next report (due within 1.5 intervals) is an SR.
  s.sent(50 * 160, 160, true, now + milliseconds(5000));
  wire = s.due(now + milliseconds(6500), unixAt(now + milliseconds(6500)));
  ASSERT_TRUE(wire);
  c = read(*wire);
  ASSERT_TRUE(c.reports.at(0).sender);
  const rtcp::SenderInfo &si = *c.reports[0].sender;
  // Packets are 50 + 1 audio plus the 4-octet one. Octets are 51 × 160 + 4.
  EXPECT_EQ(si.packets, 52u);
  EXPECT_EQ(si.octets, 51u * 160 + 4);
  EXPECT_EQ(si.rtpTimestamp, 50u * 160 + 12000);  // 1.5 s after the last audio packet
  EXPECT_EQ(si.ntpTime, rtcp::ntpFromUnixNanoseconds(unixAt(now + milliseconds(6500))));
}

TEST(RtcpSession, TheBlockAboutThePeerCarriesItsLastSenderReport) {
  RtcpSession s(kOurs, "me", milliseconds(1000), 1);
  s.setAudio(0, 8000);
  s.start(t0);
  for (int i = 0; i < 50; ++i) {
    const auto p = rtp(kPeer, uint16_t(100 + i), uint32_t(i) * 160);
    // Sequences run 100–149 with sequence 120 dropped, giving a highest of 149 and one lost. The
    // arrival argument steps by 20 ms in nanoseconds.
    if (i != 20) s.receivedRtp(p.data(), p.size(), int64_t(i) * 20000000);
  }
  // The peer's SR, and an RR part from it about us.
  rtcp::OutgoingReport peer;
  peer.ssrc = kPeer;
  peer.sender = rtcp::SenderInfo{0x11223344'55667788ull, 8000, 50, 8000};
  rtcp::ReportBlock aboutUs;
  aboutUs.ssrc = kOurs;
  aboutUs.fractionLost = 3;
  aboutUs.jitter = 12;
  peer.blocks = {aboutUs};
  peer.cname = "peer";
  const auto srWire = rtcp::encodeCompound(peer);
  ASSERT_TRUE(s.receivedRtcp(srWire.data(), srWire.size(), t0 + milliseconds(1000)));
  // The peer's block about kOurs is kept as given.
  EXPECT_EQ(s.peerReport(), aboutUs);

  const auto wire = s.due(t0 + milliseconds(1500), unixAt(t0 + milliseconds(1500)));
  ASSERT_TRUE(wire);
  const auto c = read(*wire);
  ASSERT_EQ(c.reports.at(0).blocks.size(), 1u);
  const rtcp::ReportBlock &b = c.reports[0].blocks[0];
  EXPECT_EQ(b.ssrc, kPeer);
  EXPECT_EQ(b.highestSequence, 149u);
  EXPECT_EQ(b.cumulativeLost, 1);
  // This is the middle 32 bits of the peer's NTP time 0x11223344'55667788.
  EXPECT_EQ(b.lastSr, 0x33445566u);
  // The SR arrived at 1000 ms and the report goes at 1500 ms.
  EXPECT_EQ(b.delaySinceLastSr, 32768u);  // half a second in 1/65536 s

  // No packet since: the next report has no block.
  const auto next = s.due(t0 + milliseconds(5000), unixAt(t0 + milliseconds(5000)));
  ASSERT_TRUE(next);
  EXPECT_TRUE(read(*next).reports.at(0).blocks.empty());
}

// The SR comes from 0xcccc, not kPeer, the source of the RTP. The block about kPeer is still sent,
// but its LSR and DLSR stay zero.
TEST(RtcpSession, ASenderReportOfAnotherSourceIsNotReportedAsOurPeers) {
  RtcpSession s(kOurs, "me", milliseconds(1000), 1);
  s.start(t0);
  for (int i = 0; i < 5; ++i) {
    const auto p = rtp(kPeer, uint16_t(i), uint32_t(i) * 160);
    s.receivedRtp(p.data(), p.size(), 0);
  }
  rtcp::OutgoingReport other;
  other.ssrc = 0xcccc;
  other.sender = rtcp::SenderInfo{0x11223344'55667788ull, 0, 0, 0};
  const auto w = rtcp::encodeCompound(other);
  ASSERT_TRUE(s.receivedRtcp(w.data(), w.size(), t0));
  const auto c = read(*s.due(t0 + milliseconds(2000), unixAt(t0)));
  EXPECT_EQ(c.reports.at(0).blocks.at(0).lastSr, 0u);
  EXPECT_EQ(c.reports.at(0).blocks.at(0).delaySinceLastSr, 0u);
}

TEST(RtcpSession, ByeEndsTheReportsAndMalformedRtcpTeachesNothing) {
  RtcpSession never(kOurs, "me", milliseconds(1000), 1);
  // A session that never started has no BYE to send.
  EXPECT_FALSE(never.bye(t0, kUnix0));

  RtcpSession s(kOurs, "me", milliseconds(1000), 1);
  // SR length 9 claims 40 octets but only 7 are given, so the datagram is refused and peerReport
  // stays empty.
  const uint8_t junk[] = {0x80, 200, 0, 9, 1, 2, 3};
  EXPECT_FALSE(s.receivedRtcp(junk, sizeof junk, t0));
  EXPECT_FALSE(s.peerReport());
  s.start(t0);
  const auto wire = s.bye(t0 + milliseconds(100), unixAt(t0));
  ASSERT_TRUE(wire);
  const auto c = read(*wire);
  EXPECT_EQ(c.reports.at(0).ssrc, kOurs);  // a BYE goes in a compound after a report
  EXPECT_EQ(c.byes, std::vector<uint32_t>{kOurs});
  // bye also stops the session, so no further reports follow.
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(run(s, t0, t0 + milliseconds(5000)).empty());
  EXPECT_FALSE(s.bye(t0 + milliseconds(5000), unixAt(t0)));  // one BYE
}

// The SR is received at 2001 ms, after the 2000 ms report time. Its LSR is still used, but the
// delay is held at 0 rather than going negative.
TEST(RtcpSession, ASenderReportStampedAfterTheReportIsNoTimeAgo) {
  RtcpSession s(kOurs, "me", milliseconds(1000), 1);
  s.start(t0);
  for (int i = 0; i < 5; ++i) {
    const auto p = rtp(kPeer, uint16_t(i), uint32_t(i) * 160);
    s.receivedRtp(p.data(), p.size(), 0);
  }
  rtcp::OutgoingReport peer;
  peer.ssrc = kPeer;
  peer.sender = rtcp::SenderInfo{0x11223344'55667788ull, 0, 0, 0};
  const auto w = rtcp::encodeCompound(peer);
  ASSERT_TRUE(s.receivedRtcp(w.data(), w.size(), t0 + milliseconds(2001)));
  const auto c = read(*s.due(t0 + milliseconds(2000), unixAt(t0)));
  EXPECT_EQ(c.reports.at(0).blocks.at(0).lastSr, 0x33445566u);
  EXPECT_EQ(c.reports.at(0).blocks.at(0).delaySinceLastSr, 0u);
}
