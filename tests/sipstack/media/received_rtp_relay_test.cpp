// A call stream receiving RTP as real peers and networks hand it over: a raw sender on loopback
// (talkspurts, packets of 10-40 ms, a stall of its machine, padding, a restarted source, a digit)
// whose packets pass a relay that delays, duplicates and drops them by a seeded plan, into a real
// RtpStream whose played frames are recorded with the time the bridge played them. Every 10 ms
// of audio is named by its level (received_rtp_sim.h), so what a listener hears is read off the
// recording: the delay from send to ear, what was concealed, what never played, clicks.
#include "sipstack/media/rtp_stream.h"

#include "sipstack/media/received_rtp_sim.h"
#include "sipstack/media/stream_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <thread>

using namespace sipstack;
using namespace sipstack::media;
using namespace testsupport;

namespace {
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int loopbackSocket(uint16_t &port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
    ADD_FAILURE() << "no UDP socket on 127.0.0.1";
  port = ntohs(sin.sin_port);
  return fd;
}

sockaddr_in loopbackTo(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

// What the call played, frame by frame, with when the bridge played each (ms from `start`).
class TimedRecorder : public BridgePort {
 public:
  explicit TimedRecorder(Clock::time_point start) : m_start(start) {}
  bool readFrame(int16_t *) override { return false; }
  void writeFrame(const int16_t *frame) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_samples.insert(m_samples.end(), frame, frame + ConferenceBridge::kFrameSamples);
    m_frameMs.push_back(msSince(m_start));
  }
  // The recording as a row's playout would give it: samples, and each 10 ms slot's time.
  RowHeard heard() const {
    std::lock_guard<std::mutex> g(m_mutex);
    RowHeard h;
    h.samples = m_samples;
    constexpr size_t kSlot = ConferenceBridge::kSampleRate * kChunkMs / 1000;
    for (double at : m_frameMs)
      for (size_t s = 0; s < ConferenceBridge::kFrameSamples; s += kSlot) h.slotMs.push_back(at + double(s) / 16);
    return h;
  }
  // How much later than its 20 ms a cycle of the bridge came, at most (a stall of the machine).
  double lateCycleMs() const {
    std::lock_guard<std::mutex> g(m_mutex);
    double late = 0;
    for (size_t i = 1; i < m_frameMs.size(); ++i) late = std::max(late, m_frameMs[i] - m_frameMs[i - 1] - 20);
    return late;
  }

 private:
  Clock::time_point m_start;
  mutable std::mutex m_mutex;  // guards both members
  std::vector<int16_t> m_samples;
  std::vector<double> m_frameMs;
};

// A UDP relay on loopback: each datagram that comes in goes on to `to` after the delays its
// packet's plan says (by SSRC and sequence number; none: dropped on the way), so a seeded
// network's jitter, loss and duplicates reach the stream as they would over the air.
class RtpRelay {
 public:
  RtpRelay(uint16_t to, std::map<std::pair<uint32_t, uint16_t>, std::vector<double>> plan)
      : m_to(loopbackTo(to)), m_plan(std::move(plan)) {
    m_fd = loopbackSocket(m_port);
    m_thread = std::thread([this] { run(); });
  }
  ~RtpRelay() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  // How much later than due a packet went on, at most (a stall of the machine).
  double lateMs() const { return m_lateUs.load() / 1000.0; }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> datagram;
    bool operator>(const Due &o) const { return at > o.at; }
  };
  void run() {
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    while (!m_stop) {
      int waitMs = 5;
      if (!due.empty())
        waitMs = int(std::clamp<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due.top().at - Clock::now()).count(), 0, 5));
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, waitMs) > 0) {
        std::vector<uint8_t> d(2048);
        const ssize_t n = recv(m_fd, d.data(), d.size(), 0);
        if (n >= 12) {
          d.resize(size_t(n));
          const uint32_t ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
          const uint16_t seq = uint16_t(d[2] << 8 | d[3]);
          const auto it = m_plan.find({ssrc, seq});
          if (it != m_plan.end())
            for (double ms : it->second) due.push({Clock::now() + std::chrono::microseconds(long(ms * 1000)), d});
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const Due &d = due.top();
        sendto(m_fd, d.datagram.data(), d.datagram.size(), 0, reinterpret_cast<const sockaddr *>(&m_to), sizeof m_to);
        const long late = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - d.at).count());
        if (late > m_lateUs.load()) m_lateUs = late;
        due.pop();
      }
    }
  }

  sockaddr_in m_to;
  std::map<std::pair<uint32_t, uint16_t>, std::vector<double>> m_plan;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_lateUs{0};
  std::thread m_thread;
};

// The delays on the way of each packet of `row` (its arrivals less its sending; a duplicate
// adds one), by SSRC and sequence number; a lost packet has none.
std::map<std::pair<uint32_t, uint16_t>, std::vector<double>> relayPlan(const RowScenario &row) {
  std::map<std::pair<uint32_t, uint16_t>, std::vector<double>> plan;
  for (const RowPacket &p : row.sender.packets()) {
    auto &delays = plan[{p.ssrc, p.seq}];
    if (p.arrivesMs >= 0) delays.push_back(p.arrivesMs - p.sentMs);
  }
  return plan;
}

// Plays `row` through a real call stream (PCMU, telephone events 101): the sender sends each
// packet at its time to the relay, the relay hands it on by the row's network; the stream's
// frames are recorded until the sender's end and 300 ms more. Returns what was heard, named, and
// how late the machine ran at most: the sender, the relay or the bridge's clock (ms).
struct RealRun {
  RowHeard heard;
  double lateMs = 0;
};
RealRun playThroughRealStream(const RowScenario &row) {
  LibreLoop loop;
  MediaEngine engine;
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(300);
  auto recorder = std::make_shared<TimedRecorder>(start);
  std::unique_ptr<CallMedia> call;
  loop.run([&] { call = engine.create(1, "127.0.0.1"); });
  EXPECT_TRUE(call);
  if (!call) return {};
  double late = 0;
  uint16_t peerPort = 0;
  const int peerFd = loopbackSocket(peerPort);  // where the stream sends its own audio
  loop.run([&] { call->update(negotiated({"PCMU", 8000, 1, 0, ""}, peerPort, true, true, kSimEventPt)); });
  int recorderSlot = -1;
  engine.bridge().addPort(recorder, recorderSlot);
  EXPECT_EQ(engine.bridge().connect(call->bridgeSlot(), recorderSlot), 0);
  {
    RtpRelay relay(call->localRtpPort(), relayPlan(row));
    uint16_t senderPort = 0;
    const int senderFd = loopbackSocket(senderPort);
    const sockaddr_in to = loopbackTo(relay.port());
    // What the sender sent, once each (the plan's duplicates are the relay's).
    std::vector<const RowPacket *> order;
    std::set<std::pair<uint32_t, uint16_t>> sent;
    for (const RowPacket &p : row.sender.packets())
      if (sent.insert({p.ssrc, p.seq}).second) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->sentMs < b->sentMs; });
    for (const RowPacket *p : order) {
      const Clock::time_point due = start + std::chrono::microseconds(long(p->sentMs * 1000));
      std::this_thread::sleep_until(due);
      late = std::max(late, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      const std::vector<uint8_t> d = rowDatagram(*p);
      sendto(senderFd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(senderFd);
    late = std::max(late, relay.lateMs());
  }
  engine.bridge().disconnect(call->bridgeSlot(), recorderSlot);
  loop.run([&] { call.reset(); });
  ::close(peerFd);
  RealRun run{recorder->heard(), std::max(late, recorder->lateCycleMs())};
  nameHeard(run.heard, row.sender);
  return run;
}

// What a listener heard of `row` through the real stream. A machine that stood still for more
// than 15 ms (sender, relay or bridge late) made a network the row does not name: such a run is
// made again, up to three times in all, so that what is asserted is the row's own.
RowHeard heardOf(const RowScenario &row) {
  RealRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = playThroughRealStream(row);
    if (run.lateMs <= 15) break;
    std::printf("the machine ran %.0f ms late in this run\n", run.lateMs);
  }
  return run.heard;
}

// "Within 20 ms of clean": medians of a real clock's frames fall a fraction of a ms off their
// 10 ms steps.
constexpr double kWithinMs = 21;

// The median delay over [fromMs, toMs) of the sender's time against the clean level: what the
// fault left behind there.
double extraDelay(const RowScenario &row, const RowHeard &heard, double fromMs, double toMs) {
  return rowMedianDelay(row.sender, heard, fromMs, toMs) -
         rowMedianDelay(row.sender, heard, row.cleanFromMs, row.cleanUntilMs);
}

RowScenario talker(double ms, unsigned seed) {
  RowScenario row;
  row.spurts = rowTalkInSpurts(row.sender, ms, seed);
  row.cleanFromMs = 1000;
  row.cleanUntilMs = 3000;
  return row;
}

RowScenario continuous(double ms) {
  RowScenario row;
  row.sender.talk(ms);
  row.cleanFromMs = 1000;
  row.cleanUntilMs = 3000;
  return row;
}

// The sender's machine stands still for 200 ms at 3 s, then sends its backlog at once, its first
// packet marked (some peers mark after a gap) or not. Returns the delay left 8-10 s later.
double afterStallBurst(bool marked) {
  RowScenario row = continuous(3000);
  row.sender.stall(200, marked, false);
  row.sender.talk(10000);
  rowCarry(row.sender.packets(), RowNetwork{}, 33);
  return extraDelay(row, heardOf(row), 11000, 13000);
}

// Source A, 3 s of hold music from another source, and A again with its sequence restarted
// `offset` from where it stood. Checks A is heard at once, and all of it.
void sourceComesBack(int offset) {
  RowScenario row = continuous(4000);
  const RowSender::Source a = row.sender.source();
  row.sender.switchTo(0x40e0, 31000, 0x12345678);
  row.sender.talk(3000);
  row.sender.comeBack(a, offset);
  row.returnMs = row.sender.nowMs();
  row.returnChunk = row.sender.chunksSent();
  row.sender.talk(4000);
  rowCarry(row.sender.packets(), RowNetwork{}, 35);
  const RowHeard heard = heardOf(row);
  const double back = rowHeardBackS(row, heard);
  EXPECT_GE(back, 0) << "never heard again";
  EXPECT_LE(back, 0.5);
  const long from = row.returnChunk + 50, to = row.sender.chunksSent() - 20;
  long heardChunks = 0;
  for (long c = from; c < to; ++c) heardChunks += !std::isnan(heard.delay[size_t(c)]);
  EXPECT_GE(heardChunks, (to - from) * 95 / 100);
}

// 2 % random loss of packets of `packetMs` from 3 s of 12 s: a loss is concealed for the time it
// covers (not as a 20 ms frame whatever its length), what arrives is played, and the delay
// stays within 20 ms of where it was before.
void lossAtPacketTime(int packetMs) {
  RowScenario row;
  row.sender.setPacketMs(packetMs);
  row.sender.talk(12000);
  row.cleanFromMs = 1000;
  row.cleanUntilMs = 3000;
  RowNetwork net;
  net.lossFromMs = 3000;
  net.lossPct = 2;
  rowCarry(row.sender.packets(), net, 36);
  const RowHeard heard = heardOf(row);
  const RowFigures f = rowFigures(row, heard);
  EXPECT_LE(f.concealedMs, 1.5 * f.lostMs + 60) << "lost " << f.lostMs;
  EXPECT_LE(f.unheardMs, 0.1 * f.lostMs + 40) << "lost " << f.lostMs;
  EXPECT_LE(extraDelay(row, heard, 9000, 12000), kWithinMs);
}

}  // namespace

// Each row failed on the receive path that counted packets, for the fault it names (measured, in
// ms or samples, in the comment above it, "before").

// 30 ms of jitter for 4 s of a talker's call (talkspurts and pauses, as a sender with voice-
// activity detection sends): the delay it built is given back within 10 s of its end.
// Before: 60 ms more 9-11 s after the spell.
TEST(ReceivedRtpTest, AJitterSpellInATalkspurtCallGivesItsDelayBack) {
  RowScenario row = talker(18000, 31);
  RowNetwork net;
  net.spellFromMs = 3000;
  net.spellUntilMs = 7000;
  net.spellSigmaMs = 30;
  rowCarry(row.sender.packets(), net, 32);
  EXPECT_LE(extraDelay(row, heardOf(row), 16000, 18000), kWithinMs);
}

// A stalled sender's burst is a catch-up whatever its marker: its timestamps go on from the last
// played. Before: 160 ms more 8-10 s later when marked; unmarked 0 in most runs, but 60-80 ms
// in 3 of 16 runs on a machine at load 5-20, with no stall of the machine over 15 ms seen in the
// last of them (not traced further).
TEST(ReceivedRtpTest, AnUnmarkedStallBurstIsGivenBack) { EXPECT_LE(afterStallBurst(false), kWithinMs); }
TEST(ReceivedRtpTest, AMarkedStallBurstIsGivenBack) { EXPECT_LE(afterStallBurst(true), kWithinMs); }

// Packets with 4 bytes of RTP padding (zeros and their count: mu-law's loudest negative
// samples) in content of the positive sign: padding is never heard, as clicks or as delay.
// Before: 1767 samples below -10000 in 5 s, and 70 ms more delay.
TEST(ReceivedRtpTest, PaddingIsNeverHeard) {
  RowScenario row;
  row.sender = RowSender(20, false);
  row.sender.talk(3000);
  row.sender.setPadding(4);
  row.sender.talk(5000);
  row.cleanFromMs = 1000;
  row.cleanUntilMs = 3000;
  rowCarry(row.sender.packets(), RowNetwork{}, 34);
  const RowHeard heard = heardOf(row);
  EXPECT_EQ(std::count_if(heard.samples.begin(), heard.samples.end(), [](int16_t v) { return v < -10000; }), 0);
  EXPECT_LE(extraDelay(row, heard, 6000, 8000), kWithinMs);
}

// A source that comes back with its sequence restarted is heard at once, ahead or behind.
// Before: 20000 behind, never heard.
TEST(ReceivedRtpTest, ASourceBackAheadIsHeardAtOnce) { sourceComesBack(1000); }
TEST(ReceivedRtpTest, ASourceBackBehindIsHeardAtOnce) { sourceComesBack(-20000); }

// Before: with 10 ms packets, 660 ms concealed for 290 ms lost, and 280 ms that arrived
// never played. With 40 ms packets the delay climbs too slowly to show within 12 s (the playout
// table's 60 s row shows it), so that row passed before too.
TEST(ReceivedRtpTest, LossOf40msPacketsIsConcealedForTheTimeItCovers) { lossAtPacketTime(40); }
TEST(ReceivedRtpTest, LossOf10msPacketsIsConcealedForTheTimeItCovers) { lossAtPacketTime(10); }

// 1 % of a talker's packets arrive a second time 80 ms later: a duplicate is no late packet,
// and the delay stays where it was. Before: 80 ms more after 15 s.
TEST(ReceivedRtpTest, LateDuplicatesLeaveTheDelayAlone) {
  RowScenario row = talker(18000, 37);
  RowNetwork net;
  net.dupFromMs = 3000;
  net.dupPct = 1;
  net.dupLateMs = 80;
  rowCarry(row.sender.packets(), net, 38);
  EXPECT_LE(extraDelay(row, heardOf(row), 14000, 18000), kWithinMs);
}

// A digit in the middle of speech whose first 3 event packets are lost: its time, concealed
// while they were missing, is not played again when the later ones come. Before: 80 ms more
// 5-9 s later.
TEST(ReceivedRtpTest, ADigitWhoseStartIsLostDoesNotReplayItsTime) {
  RowScenario row = continuous(4000);
  row.sender.digit(8, 3);
  row.sender.talk(9000);
  row.cleanUntilMs = 4000;
  rowCarry(row.sender.packets(), RowNetwork{}, 39);
  EXPECT_LE(extraDelay(row, heardOf(row), 9000, 13000), kWithinMs);
}
