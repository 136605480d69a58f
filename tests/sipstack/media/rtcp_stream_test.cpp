// A call stream's RTCP seen from a peer on loopback: reports from the port above RTP to the
// peer's, or muxed on RTP, with our SSRC, our counts, our CNAME and a block about what the peer
// sent; the peer's SR read back into that block; a BYE at the end; nothing while disabled.
#include "sipstack/media/rtcp_report.h"
#include "sipstack/media/stream_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>
#include <vector>

using namespace sipstack;
using namespace sipstack::media;
using namespace testsupport;
using std::chrono::milliseconds;

namespace {
constexpr auto kInterval = milliseconds(200);
constexpr auto kPatience = std::chrono::seconds(10);  // for what should come within a second
constexpr uint32_t kPeerSsrc = 0x5eed0001;
constexpr uint16_t kPeerFirstSeq = 40000;

struct Datagram {
  std::vector<uint8_t> bytes;
  uint16_t fromPort = 0;
};

int udpSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  return ntohs(sin.sin_port);
}

// A peer's RTP socket on an even port of 127.0.0.1 and its RTCP socket on the port above, and a
// third socket elsewhere (for a peer that names its RTCP port).
class Peer {
 public:
  Peer() {
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 200 && rtcp < 0; ++i) {
      const uint16_t port = uint16_t(33000 + 2 * (random() % 8000));
      rtp = udpSocket(port);
      if (rtp < 0) continue;
      rtcp = udpSocket(uint16_t(port + 1));
      if (rtcp < 0) ::close(rtp), rtp = -1;
    }
    other = udpSocket(0);
    EXPECT_GE(rtcp, 0);
  }
  ~Peer() {
    for (int fd : {rtp, rtcp, other})
      if (fd >= 0) ::close(fd);
  }
  uint16_t rtpPort() const { return boundPort(rtp); }

  // A datagram waiting on `fd`, or nullopt after `ms`.
  static std::optional<Datagram> next(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    d.bytes.resize(n > 0 ? size_t(n) : 0);
    d.fromPort = ntohs(from.sin_port);
    return d;
  }

  void sendTo(uint16_t port, const std::vector<uint8_t> &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(rtp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }

  int rtp = -1, rtcp = -1, other = -1;
};

std::vector<uint8_t> pcmu(uint16_t seq) {
  std::vector<uint8_t> p(12 + 160, 0xff);
  p[0] = 0x80;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  const uint32_t ts = uint32_t(seq) * 160;
  for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(kPeerSsrc >> (24 - 8 * i));
  return p;
}

uint32_t ssrcOf(const std::vector<uint8_t> &rtp) {
  return rtp.size() < 12 ? 0 : uint32_t(rtp[8]) << 24 | uint32_t(rtp[9]) << 16 | uint32_t(rtp[10]) << 8 | rtp[11];
}

// A call stream in an engine whose RTCP interval is short, negotiated with a Peer.
class RtcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.setRtcpInterval(kInterval);
    a = openEnd(loop, engine);
    ASSERT_TRUE(a.call);
  }
  void TearDown() override {
    if (a.call) close(loop, a);
  }
  NegotiatedMedia media(bool mux = false, uint16_t rtcpPort = 0) {
    NegotiatedMedia m = negotiated({"PCMU", 8000, 1, 0, ""}, peer.rtpPort());
    m.rtcpMux = mux;
    m.remoteRtcpPort = rtcpPort;
    return m;
  }
  uint16_t ourPort() const { return a.call->localRtpPort(); }

  // Reads datagrams from `fd` until `done` says so or kPatience passes; RTP found there is
  // counted in m_rtpSeen and our SSRC taken from it, RTCP (told as RFC 5761 tells it) parsed
  // into `reports`. False on time-out.
  bool collect(int fd, const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::optional<Datagram> d = Peer::next(fd, 50);
      if (!d) continue;
      if (!rtcp::isMultiplexedRtcp(d->bytes.data(), d->bytes.size())) {
        ++rtpSeen;
        ourSsrc = ssrcOf(d->bytes);
        continue;
      }
      std::optional<rtcp::ReceivedCompound> c = rtcp::parseCompound(d->bytes.data(), d->bytes.size());
      EXPECT_TRUE(c) << "a report that does not parse";
      if (!c) continue;
      reports.push_back(*c);
      fromPorts.push_back(d->fromPort);
    }
    return true;
  }
  // Our SSRC, from one RTP packet.
  void learnOurSsrc() {
    ASSERT_TRUE(collect(peer.rtp, [&] { return rtpSeen > 0; }));
  }
  bool anyBye() const {
    for (const auto &r : reports)
      if (!r.byes.empty()) return true;
    return false;
  }

  LibreLoop loop;
  MediaEngine engine;
  Peer peer;
  End a;
  std::vector<rtcp::ReceivedCompound> reports;
  std::vector<uint16_t> fromPorts;
  int rtpSeen = 0;
  uint32_t ourSsrc = 0;
};
}  // namespace

TEST_F(RtcpStreamTest, ReportsGoFromThePortAboveRtpToThePeersWithOurSourceCountsAndName) {
  update(loop, a, media());
  learnOurSsrc();
  // The peer sends 100 packets, every tenth from the tenth to the fiftieth lost (its first
  // packet only makes its source known).
  for (int i = 0; i < 100; ++i) {
    if (i % 10 || i == 0 || i > 50) peer.sendTo(ourPort(), pcmu(uint16_t(kPeerFirstSeq + i)));
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto blockAboutPeer = [&]() -> const rtcp::ReportBlock * {
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (!it->reports.empty() && !it->reports[0].blocks.empty()) return &it->reports[0].blocks[0];
    return nullptr;
  };
  ASSERT_TRUE(collect(peer.rtcp, [&] {
    const rtcp::ReportBlock *b = blockAboutPeer();
    return reports.size() >= 4 && b && b->highestSequence == kPeerFirstSeq + 99u;
  }));
  std::string cname;
  uint32_t lastPackets = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fromPorts[i], ourPort() + 1);
    const rtcp::ReceivedCompound &c = reports[i];
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.reports[0].ssrc, ourSsrc);
    ASSERT_TRUE(c.reports[0].sender);  // we send all along
    EXPECT_GE(c.reports[0].sender->packets, lastPackets);
    lastPackets = c.reports[0].sender->packets;
    EXPECT_EQ(c.reports[0].sender->octets, lastPackets * 160);
    ASSERT_EQ(c.cnames.size(), 1u);
    EXPECT_EQ(c.cnames[0].ssrc, ourSsrc);
    EXPECT_FALSE(c.cnames[0].text.empty());
    if (i == 0) cname = c.cnames[0].text;
    EXPECT_EQ(c.cnames[0].text, cname);
    EXPECT_TRUE(c.byes.empty());
  }
  EXPECT_GT(lastPackets, 0u);
  const rtcp::ReportBlock *b = blockAboutPeer();
  EXPECT_EQ(b->ssrc, kPeerSsrc);
  EXPECT_EQ(b->cumulativeLost, 5);
  EXPECT_EQ(b->lastSr, 0u);  // the peer sent no SR

  // The stream ends: a BYE follows.
  close(loop, a);
  EXPECT_TRUE(collect(peer.rtcp, [&] { return anyBye(); }));
  EXPECT_EQ(reports.back().byes, std::vector<uint32_t>{ourSsrc});
}

TEST_F(RtcpStreamTest, MuxedReportsComeOnTheRtpPortAndNoneAbove) {
  update(loop, a, media(true));
  ASSERT_TRUE(collect(peer.rtp, [&] { return reports.size() >= 3; }));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(fromPorts[i], ourPort());
    EXPECT_EQ(reports[i].reports.at(0).ssrc, ourSsrc);
  }
  EXPECT_GT(rtpSeen, 0);
  EXPECT_FALSE(Peer::next(peer.rtcp, 0));
  close(loop, a);
  EXPECT_TRUE(collect(peer.rtp, [&] { return anyBye(); }));
  EXPECT_FALSE(Peer::next(peer.rtcp, 0));
}

TEST_F(RtcpStreamTest, ReportsGoToTheRtcpPortThePeerNamed) {
  update(loop, a, media(false, boundPort(peer.other)));
  learnOurSsrc();
  ASSERT_TRUE(collect(peer.other, [&] { return reports.size() >= 2; }));
  EXPECT_EQ(reports[0].reports.at(0).ssrc, ourSsrc);
  EXPECT_FALSE(Peer::next(peer.rtcp, 0));
}

// The peer's SR, muxed on our RTP port or on the port above: our next block carries its time,
// and, muxed, it is neither played nor counted as RTP (the media time-out watches that count).
TEST_F(RtcpStreamTest, ThePeersSenderReportIsReadAndMuxedRtcpIsNotCountedAsRtp) {
  const struct {
    const char *name;
    bool mux;
    int toOurPortPlus;
  } cases[] = {{"muxed on the RTP port", true, 0}, {"on the port above", false, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!a.call) a = openEnd(loop, engine);
    reports.clear();
    update(loop, a, media(c.mux));
    const int fd = c.mux ? peer.rtp : peer.rtcp;
    for (int i = 0; i < 20; ++i) peer.sendTo(ourPort(), pcmu(uint16_t(kPeerFirstSeq + i)));
    rtcp::OutgoingReport sr;
    sr.ssrc = kPeerSsrc;
    sr.sender = rtcp::SenderInfo{0xe0000000'12345678ull, 20 * 160, 20, 20 * 160};
    sr.cname = "peer";
    for (int i = 0; i < 10; ++i) peer.sendTo(uint16_t(ourPort() + c.toOurPortPlus), rtcp::encodeCompound(sr));
    ASSERT_TRUE(collect(fd, [&] {
      return !reports.empty() && !reports.back().reports.at(0).blocks.empty() &&
             reports.back().reports[0].blocks[0].lastSr != 0;
    }));
    const rtcp::ReportBlock &b = reports.back().reports[0].blocks[0];
    EXPECT_EQ(b.ssrc, kPeerSsrc);
    EXPECT_EQ(b.lastSr, 0x00001234u);
    EXPECT_LT(b.delaySinceLastSr, 65536u * 5);
    EXPECT_EQ(a.call->receivedPackets(), 20u);
    close(loop, a);
  }
}

TEST_F(RtcpStreamTest, OnHoldReceiverReportsGoOnAndADisabledStreamSaysByeThenNothing) {
  update(loop, a, media());
  learnOurSsrc();
  // Held both ways: nothing sent for two intervals, the reports are RRs.
  update(loop, a, negotiated({"PCMU", 8000, 1, 0, ""}, peer.rtpPort(), false, false));
  ASSERT_TRUE(collect(peer.rtcp, [&] { return !reports.empty() && !reports.back().reports.at(0).sender; }));
  EXPECT_EQ(reports.back().reports[0].ssrc, ourSsrc);
  // The peer disables the stream (port 0): a BYE, then nothing.
  update(loop, a, negotiated({"PCMU", 8000, 1, 0, ""}, 0));
  ASSERT_TRUE(collect(peer.rtcp, [&] { return anyBye(); }));
  EXPECT_FALSE(Peer::next(peer.rtcp, int(kInterval.count()) * 5));
}
