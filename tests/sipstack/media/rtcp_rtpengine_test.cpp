// Two call streams relayed by rtpengine (userspace, on loopback), set up through its ng control
// protocol as a SIP proxy sets up a call: each side's RTCP reaches rtpengine on the RTCP port it
// gave that side and goes on to the other, and rtpengine's own statistics of each source (what
// a PBX reports call quality from) are filled from our reports.
#include "sipstack/media/stream_pair.h"

#include "peer_process.h"
#include "support/prerequisite.h"
#include "test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <sstream>

using namespace sipstack;
using namespace sipstack::media;
using namespace sipstacktest;
using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// A bencoded value, as rtpengine's ng protocol speaks it.
struct BValue {
  enum class Kind { Int, Str, List, Dict } kind = Kind::Str;
  int64_t i = 0;
  std::string s;
  std::vector<BValue> list;
  std::map<std::string, BValue> dict;
  const BValue *at(const std::string &key) const {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
  }
};

std::string encode(const std::map<std::string, std::string> &dict) {
  std::string out = "d";
  for (const auto &[k, v] : dict) out += std::to_string(k.size()) + ":" + k + std::to_string(v.size()) + ":" + v;
  return out + "e";
}

bool decode(const std::string &in, size_t &at, BValue &out, int depth = 0) {
  if (at >= in.size() || depth > 32) return false;
  const char c = in[at];
  if (c == 'i') {
    const size_t end = in.find('e', at);
    if (end == std::string::npos) return false;
    out.kind = BValue::Kind::Int;
    out.i = std::stoll(in.substr(at + 1, end - at - 1));
    at = end + 1;
    return true;
  }
  if (c == 'l' || c == 'd') {
    out.kind = c == 'l' ? BValue::Kind::List : BValue::Kind::Dict;
    ++at;
    while (at < in.size() && in[at] != 'e') {
      BValue v;
      if (c == 'd') {
        BValue key;
        if (!decode(in, at, key, depth + 1) || !decode(in, at, v, depth + 1)) return false;
        out.dict[key.s] = std::move(v);
      } else {
        if (!decode(in, at, v, depth + 1)) return false;
        out.list.push_back(std::move(v));
      }
    }
    ++at;
    return at <= in.size();
  }
  const size_t colon = in.find(':', at);
  if (colon == std::string::npos) return false;
  const size_t n = std::stoul(in.substr(at, colon - at));
  if (colon + 1 + n > in.size()) return false;
  out.kind = BValue::Kind::Str;
  out.s = in.substr(colon + 1, n);
  at = colon + 1 + n;
  return true;
}

// rtpengine, userspace only, with its control socket and its media ports on 127.0.0.1.
class Rtpengine {
 public:
  explicit Rtpengine(const std::filesystem::path &dir) {
    m_ngPort = freePort();
    const uint16_t media = freePort(64);
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"rtpengine", "--table=-1", "--interface=127.0.0.1",
                                 "--listen-ng=127.0.0.1:" + std::to_string(m_ngPort), "--foreground", "--log-stderr",
                                 "--port-min=" + std::to_string(media), "--port-max=" + std::to_string(media + 63),
                                 "--log-level=6", "--config-file=none", "--no-redis-required"},
        dir / "rtpengine.log");
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Rtpengine() { ::close(m_fd); }

  // Waits until the control socket answers.
  bool ready() {
    for (int i = 0; i < 50; ++i) {
      auto r = command({{"command", "ping"}}, 200);
      if (r && r->at("result") && r->at("result")->s == "pong") return true;
    }
    return false;
  }

  std::optional<BValue> command(const std::map<std::string, std::string> &dict, int ms = 2000) {
    const std::string cookie = std::to_string(++m_cookie);
    const std::string msg = cookie + " " + encode(dict);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_ngPort);
    sendto(m_fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{m_fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      std::string buf(65536, '\0');
      const ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      buf.resize(size_t(n));
      if (buf.rfind(cookie + " ", 0) != 0) continue;  // a late answer to an earlier try
      size_t at = cookie.size() + 1;
      BValue v;
      if (!decode(buf, at, v)) return std::nullopt;
      return v;
    }
    return std::nullopt;
  }

  std::string output() const { return m_process->output(); }

 private:
  std::unique_ptr<PeerProcess> m_process;
  uint16_t m_ngPort = 0;
  int m_fd = -1;
  int m_cookie = 0;
};

std::string sdpFor(uint16_t port) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
}

// The RTP port of the audio line of `sdp` and its a=rtcp port (RTP + 1 without one).
std::pair<uint16_t, uint16_t> portsOf(const std::string &sdp) {
  uint16_t rtp = 0, rtcp = 0;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("m=audio ", 0) == 0) rtp = uint16_t(std::stoi(line.substr(8)));
    if (line.rfind("a=rtcp:", 0) == 0) rtcp = uint16_t(std::stoi(line.substr(7)));
  }
  return {rtp, rtcp ? rtcp : uint16_t(rtp + 1)};
}

// The packets rtpengine took on each RTP or RTCP stream of the call's tag `tag`, as
// "RTP"/"RTCP" -> count.
std::map<std::string, int64_t> streamPackets(const BValue &query, const std::string &tag) {
  std::map<std::string, int64_t> out;
  const BValue *tags = query.at("tags");
  const BValue *t = tags ? tags->at(tag) : nullptr;
  const BValue *medias = t ? t->at("medias") : nullptr;
  if (!medias) return out;
  for (const BValue &m : medias->list) {
    const BValue *streams = m.at("streams");
    if (!streams) continue;
    for (const BValue &s : streams->list) {
      const BValue *flags = s.at("flags");
      const BValue *stats = s.at("stats");
      const BValue *packets = stats ? stats->at("packets") : nullptr;
      if (!flags || !packets) continue;
      for (const BValue &f : flags->list)
        if (f.s == "RTP" || f.s == "RTCP") out[f.s] += packets->i;
    }
  }
  return out;
}

// The round-trip times (microseconds) of the sources whose quality rtpengine worked out from
// RTCP (a receiver's report with the delay since the sender's SR), by source.
std::map<std::string, int64_t> roundTrips(const BValue &query) {
  std::map<std::string, int64_t> out;
  const BValue *sources = query.at("SSRC");
  if (!sources) return out;
  for (const auto &[ssrc, figures] : sources->dict) {
    const BValue *mos = figures.at("average MOS");
    const BValue *samples = mos ? mos->at("samples") : nullptr;
    const BValue *rtt = mos ? mos->at("round-trip time") : nullptr;
    if (samples && samples->i > 0 && rtt && rtt->i > 0) out[ssrc] = rtt->i;
  }
  return out;
}

}  // namespace

TEST(RtcpThroughRtpengine, EachSidesReportsAreRelayedAndFillTheRelaysQualityFigures) {
  KALMI_REQUIRE_PREREQUISITE(access("/usr/bin/rtpengine", X_OK) == 0, "rtpengine (rtpengine-daemon)");
  TempDir dir;
  Rtpengine relay(dir.path());
  ASSERT_TRUE(relay.ready()) << relay.output();

  LibreLoop loop;
  MediaEngine engineA, engineB;
  engineA.setRtcpInterval(milliseconds(300));
  engineB.setRtcpInterval(milliseconds(300));
  End a = openEnd(loop, engineA), b = openEnd(loop, engineB);
  const std::string callId = "rtcp-" + std::to_string(std::random_device{}());
  auto offer = relay.command(
      {{"command", "offer"}, {"call-id", callId}, {"from-tag", "a"}, {"sdp", sdpFor(a.call->localRtpPort())}});
  ASSERT_TRUE(offer && offer->at("sdp")) << relay.output();
  auto answer = relay.command({{"command", "answer"},
                               {"call-id", callId},
                               {"from-tag", "a"},
                               {"to-tag", "b"},
                               {"sdp", sdpFor(b.call->localRtpPort())}});
  ASSERT_TRUE(answer && answer->at("sdp")) << relay.output();
  // A sends to the ports in the answer rtpengine gave A, B to those of the offer it gave B.
  const auto [toA, toArtcp] = portsOf(offer->at("sdp")->s);
  const auto [toB, toBrtcp] = portsOf(answer->at("sdp")->s);
  NegotiatedMedia ma = negotiated({"PCMU", 8000, 1, 0, ""}, toB), mb = negotiated({"PCMU", 8000, 1, 0, ""}, toA);
  ma.remoteRtcpPort = toBrtcp;
  mb.remoteRtcpPort = toArtcp;
  update(loop, a, ma);
  update(loop, b, mb);

  // Each side's reports reach rtpengine's RTCP port for it, and it works out both sources'
  // quality, round trip included.
  std::optional<BValue> query;
  std::map<std::string, int64_t> fromA, fromB, rtt;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(200));
    query = relay.command({{"command", "query"}, {"call-id", callId}});
    if (!query) continue;
    fromA = streamPackets(*query, "a");
    fromB = streamPackets(*query, "b");
    rtt = roundTrips(*query);
    if (fromA["RTCP"] >= 3 && fromB["RTCP"] >= 3 && rtt.size() >= 2) break;
  }
  ASSERT_TRUE(query) << relay.output();
  EXPECT_GT(fromA["RTP"], 0);
  EXPECT_GT(fromB["RTP"], 0);
  EXPECT_GE(fromA["RTCP"], 3);
  EXPECT_GE(fromB["RTCP"], 3);
  ASSERT_EQ(rtt.size(), 2u) << relay.output();
  // On loopback the round trip is well under a second; a delay since the SR in the wrong unit,
  // or counted from the wrong moment, would not be.
  for (const auto &[ssrc, us] : rtt) EXPECT_LT(us, 1000000) << ssrc;

  close(loop, a);
  close(loop, b);
  relay.command({{"command", "delete"}, {"call-id", callId}});
}
