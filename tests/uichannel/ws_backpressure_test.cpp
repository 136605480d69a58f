// The WebSocket server under a client that never pauses, and when the process runs out of file
// descriptors: other clients are still served in turn, memory stays bounded, nothing spins.
#include "uichannel/ws_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "support/temp_dir.h"
#include "uichannel/ws_frame_reader.h"
#include "uichannel/ws_records.h"
#include "uichannel/ws_test_client.h"

namespace {

using wstest::clientFrame;
using wstest::RawClient;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the greedy client's record holds, sampled under the server's lock.
struct Held {
  std::size_t frames = 0;
  std::uint64_t bytes = 0;
};

// An echo server that counts the greedy client's frames ("g") as they are handled and notes,
// for each frame of the other client, how many greedy frames had been handled before it.
class EchoServer {
 public:
  EchoServer() {
    m_server = WebSocket_Server::Open(
        0,
        [this](WsServer &server, WsClientId client, int event, const WsFrame *frame) {
          if (event != WsEventFrame || frame->opcode != 1) return 0;
          std::string text(reinterpret_cast<const char *>(frame->payload), frame->payloadSize);
          if (text == "g") {
            m_greedyId = client;
            ++m_greedyHandled;
          } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_greedyHandledBefore.push_back(m_greedyHandled.load());
          }
          WebSocket_Server::SendText(&server, client, text);
          return 0;
        },
        10000000, 1, "127.0.0.1");
  }
  ~EchoServer() { WebSocket_Server::Free(m_server); }

  std::uint16_t port() const { return WebSocket_Server::Port(*m_server); }
  std::vector<long> greedyHandledBefore() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_greedyHandledBefore;
  }
  Held greedyHeld() {
    std::lock_guard<std::mutex> lock(m_server->mutex);
    WsClient *client = FindClient(*m_server, m_greedyId.load());
    if (client == nullptr) return {};
    return {client->receiveList.size(), client->receiveListBytes};
  }

 private:
  std::shared_ptr<WsServer> m_server;
  std::atomic<WsClientId> m_greedyId{0};
  std::atomic<long> m_greedyHandled{0};
  std::mutex m_mutex;  // guards m_greedyHandledBefore
  std::vector<long> m_greedyHandledBefore;
};

// A raw client that sends one-byte text frames in chunks as fast as the server takes them and
// reads (and drops) the answers on a second thread, until stopped or `cap` frames are sent.
class GreedyClient {
 public:
  static constexpr long Chunk = 256;

  GreedyClient(std::uint16_t port, long cap) : m_client(port, false, 60000) {
    if (!m_client.upgrade()) return;
    m_upgraded = true;
    std::string chunk;
    for (long i = 0; i < Chunk; ++i) chunk += clientFrame(0x81, "g");
    m_writer = std::thread([this, chunk, cap] {
      while (!m_stop.load() && m_sent.load() < cap && m_client.send(chunk)) m_sent += Chunk;
      m_writerDone = true;
    });
    m_reader = std::thread([this] {
      char sink[65536];
      while (::recv(m_client.fd(), sink, sizeof sink, 0) > 0) {
      }
    });
  }
  ~GreedyClient() {
    m_stop = true;
    if (m_writer.joinable()) m_writer.join();
    ::shutdown(m_client.fd(), SHUT_RDWR);  // ends the reader's recv
    if (m_reader.joinable()) m_reader.join();
  }
  bool upgraded() const { return m_upgraded; }
  long sent() const { return m_sent.load(); }
  bool writerDone() const { return m_writerDone.load(); }

 private:
  RawClient m_client;
  bool m_upgraded = false;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_writerDone{false};
  std::atomic<long> m_sent{0};
  std::thread m_writer;
  std::thread m_reader;
};

// The other client's requests are handled in turn with the greedy client's: of the greedy frames
// sent after one of its requests, only a bounded number (a turn's reading plus the frames in
// transit) is handled before it. A server that reads a client's whole burst, or delivers its
// whole receive list, at once handles the greedy stream first and fails by far.
TEST(WsBackPressure, GreedyClientDoesNotHoldUpAnotherAndStaysBounded) {
  constexpr int Requests = 20;
  constexpr long GreedyCap = 4000000;  // ends the stream of a server that never serves the other
  constexpr long AllowedAhead = 2048;
  EchoServer server;
  GreedyClient greedy(server.port(), GreedyCap);
  ASSERT_TRUE(greedy.upgraded());
  while (greedy.sent() < 20 * GreedyClient::Chunk && !greedy.writerDone()) std::this_thread::yield();

  RawClient other(server.port(), false, 60000);
  ASSERT_TRUE(other.upgrade());
  std::vector<long> sentBefore;
  Held most;
  for (int k = 0; k < Requests; ++k) {
    const std::string text = "other " + std::to_string(k);
    sentBefore.push_back(greedy.sent());
    ASSERT_TRUE(other.send(clientFrame(0x81, text)));
    wstest::ServerFrame answer = other.readFrame();
    ASSERT_TRUE(answer.ok) << k;
    ASSERT_EQ(answer.payload, text);
    const Held held = server.greedyHeld();
    most.frames = std::max(most.frames, held.frames);
    most.bytes = std::max(most.bytes, held.bytes);
    // Only the frames begun while few waited have full-size first buffers; the rest fit
    // their one-byte payloads.
    EXPECT_LE(held.bytes, 17 * FrameBufferStart + held.frames * 64) << held.frames << " frames";
  }
  EXPECT_FALSE(greedy.writerDone()) << "the greedy client was still sending while the other was served";

  const std::vector<long> handledBefore = server.greedyHandledBefore();
  ASSERT_EQ(handledBefore.size(), static_cast<std::size_t>(Requests));
  for (int k = 0; k < Requests; ++k) {
    EXPECT_LE(handledBefore[k], sentBefore[k] + GreedyClient::Chunk + AllowedAhead)
        << "request " << k << " waited behind greedy frames sent after it";
  }
  EXPECT_LE(most.frames, ReceiveListFrameLimit);
  EXPECT_LE(most.bytes, ReceiveListByteLimit);
}

// Input that one read took ahead of the frame reader is all delivered, in order, even when the
// socket then stays silent or the peer closes right after it: bursts longer than one turn, a
// frame larger than one read behind small ones, frames split across reads.
TEST(WsBackPressure, InputReadAheadIsDeliveredWhateverFollowsIt) {
  struct Case {
    const char *name;
    std::vector<std::size_t> sizes;  // payload sizes, sent back to back in one write
    bool closeAfter;                 // the peer ends its sending right after the burst
  };
  const Case cases[] = {
      {"LongBurstThenSilence", std::vector<std::size_t>(300, 10), false},
      {"LongBurstThenClose", std::vector<std::size_t>(300, 10), true},
      {"LargeFrameBehindSmallOnes", {5, 125, 126, 200000, 7, 65536, 1}, false},
      {"LargeFrameThenClose", {3, 1000000}, true},
      {"FramesAcrossReads", std::vector<std::size_t>(40, 1000), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wstest::Recorder recorder;
    auto server = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
    ASSERT_TRUE(server);
    RawClient client(WebSocket_Server::Port(*server));
    ASSERT_TRUE(client.upgrade());
    std::string burst;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string payload(c.sizes[i], static_cast<char>('a' + i % 26));
      if (!payload.empty()) payload[0] = static_cast<char>('0' + i % 10);
      burst += clientFrame(0x81, payload);
      payloads.push_back(std::move(payload));
    }
    ASSERT_TRUE(client.send(burst));
    if (c.closeAfter) ::shutdown(client.fd(), SHUT_WR);
    ASSERT_TRUE(recorder.waitForCount(WsEventFrame, payloads.size(), 20000));
    if (c.closeAfter) {
      EXPECT_TRUE(recorder.waitForCount(WsEventDisconnect, 1, 20000));
    }
    std::vector<std::string> got;
    for (const auto &e : recorder.events())
      if (e.event == WsEventFrame) got.push_back(e.payload);
    EXPECT_TRUE(got == payloads) << got.size() << " frames";
    WebSocket_Server::Free(server);
  }
}

// The process's resident memory in bytes.
std::uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A server that answers a text beginning with "big" with AnswerSize bytes and echoes the rest,
// counting the large requests handled; it samples what a client's record holds unwritten.
class LargeAnswerServer {
 public:
  static constexpr std::size_t AnswerSize = 4u << 20;

  LargeAnswerServer() {
    m_server = WebSocket_Server::Open(
        0,
        [this](WsServer &server, WsClientId client, int event, const WsFrame *frame) {
          if (event == WsEventDisconnect) ++m_disconnects;
          if (event != WsEventFrame || frame->opcode != 1) return 0;
          std::string text(reinterpret_cast<const char *>(frame->payload), frame->payloadSize);
          if (text.rfind("big", 0) == 0) {
            ++m_bigHandled;
            WebSocket_Server::SendText(&server, client, std::string(AnswerSize, 'a'));
          } else {
            WebSocket_Server::SendText(&server, client, text);
          }
          return 0;
        },
        10000000, 1, "127.0.0.1");
  }
  ~LargeAnswerServer() { WebSocket_Server::Free(m_server); }

  WsServer *get() { return m_server.get(); }
  std::uint16_t port() const { return WebSocket_Server::Port(*m_server); }
  long bigHandled() const { return m_bigHandled.load(); }
  long disconnects() const { return m_disconnects.load(); }
  // The unwritten bytes of the only client that was ever held (0 when none is).
  std::uint64_t mostUnwritten() {
    std::lock_guard<std::mutex> lock(m_server->mutex);
    std::uint64_t most = 0;
    for (auto &entry : m_server->clients) most = std::max(most, entry.second->transmitList.bytes());
    return most;
  }
  WsClientId firstClient() {
    std::lock_guard<std::mutex> lock(m_server->mutex);
    return m_server->clients.empty() ? 0 : m_server->clients.begin()->first;
  }

 private:
  std::shared_ptr<WsServer> m_server;
  std::atomic<long> m_bigHandled{0};
  std::atomic<long> m_disconnects{0};
};

// Writes `bytes` to a socket with a send time-out, retrying until all is out or `stop` is set.
void sendUntilStopped(int fd, const std::string &bytes, const std::atomic<bool> &stop) {
  std::size_t at = 0;
  while (at < bytes.size() && !stop.load()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

// A client that sends large requests, each answered at length, and never reads: the answers it
// holds at the server stay within the byte bound plus one answer, the process's memory with them,
// and another client is answered meanwhile. A bound that counts answers alone lets the whole
// burst's answers (240 MB here) pile up.
TEST(WsBackPressure, ClientThatNeverReadsHoldsBoundedAnswers) {
  constexpr int Requests = 60;
  LargeAnswerServer server;
  std::string burst;
  for (int i = 0; i < Requests; ++i) burst += clientFrame(0x81, "big" + std::string(1u << 20, 'r'));
  const std::uint64_t residentBefore = residentBytes();
  RawClient hog(server.port(), false, 500);
  ASSERT_TRUE(hog.upgrade());
  std::atomic<bool> stop{false};
  std::thread writer([&] { sendUntilStopped(hog.fd(), burst, stop); });

  // Settled: no large request handled for a second.
  std::uint64_t mostUnwritten = 0;
  std::uint64_t mostResident = 0;
  long handled = -1;
  auto quietSince = std::chrono::steady_clock::now();
  const auto deadline = quietSince + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mostUnwritten = std::max(mostUnwritten, server.mostUnwritten());
    mostResident = std::max(mostResident, residentBytes());
    const long now = server.bigHandled();
    if (now != handled) {
      handled = now;
      quietSince = std::chrono::steady_clock::now();
    } else if (handled > 0 && std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1)) {
      break;
    }
  }

  RawClient other(server.port(), false, 10000);
  ASSERT_TRUE(other.upgrade());
  ASSERT_TRUE(other.send(clientFrame(0x81, "still answered")));
  const wstest::ServerFrame answer = other.readFrame();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "still answered");

  stop = true;
  writer.join();
  EXPECT_LT(handled, Requests) << "every request was answered into a client that reads nothing";
  EXPECT_LE(mostUnwritten, TransmitListByteLimit + LargeAnswerServer::AnswerSize + 16);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Held answers, held requests, one answer being made and encoded, and slack for the allocator.
  // (A sanitizer's own bookkeeping grows with the memory used, so it is not counted there.)
  const std::uint64_t allowed =
      TransmitListByteLimit + ReceiveListByteLimit + 2 * LargeAnswerServer::AnswerSize + (24u << 20);
  EXPECT_LE(mostResident - std::min(mostResident, residentBefore), allowed);
#else
  (void)mostResident;
  (void)residentBefore;
#endif
}

// Frames sent to a client from elsewhere (events), which its back-pressure cannot hold up: past
// the refusal bound a frame is refused and the client disconnected, so its unwritten bytes stay
// bounded.
TEST(WsBackPressure, ClientThatNeverReadsIsDroppedPastTheRefusalBound) {
  constexpr int Events = 50;  // 200 MB in all
  LargeAnswerServer server;
  RawClient hog(server.port(), false, 500);
  ASSERT_TRUE(hog.upgrade());
  WsClientId id = 0;
  for (int i = 0; i < 1000 && id == 0; ++i) {
    id = server.firstClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(id, 0u);
  const std::string event(LargeAnswerServer::AnswerSize, 'e');
  int refusedAt = -1;
  std::uint64_t mostUnwritten = 0;
  for (int i = 0; i < Events && refusedAt < 0; ++i) {
    if (WebSocket_Server::SendText(server.get(), id, event) == 0) refusedAt = i;
    mostUnwritten = std::max(mostUnwritten, server.mostUnwritten());
  }
  EXPECT_GE(refusedAt, 0) << "every frame was queued for a client that reads nothing";
  EXPECT_LE(mostUnwritten, TransmitListRefuseLimit + LargeAnswerServer::AnswerSize + 16);
  // Its unsent bytes get the disconnect grace time, then the connection is reset.
  for (int i = 0; i < 400 && server.disconnects() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.disconnects(), 1);
}

// With no descriptor left for an accepted connection, the listener stays readable; the server
// rests instead of retrying at once, logs it once, and accepts the connection once it can.
TEST(WsBackPressure, OutOfDescriptorsAcceptRestsInsteadOfSpinning) {
  testsupport::TempDir dir;
  SetLogFile((dir / "ws.log").string());
  wstest::Recorder recorder;
  auto server = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;  // the client's socket takes the last one
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  RawClient client(WebSocket_Server::Port(*server));
  const bool connected = client.connected();

  const double start = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpuSeconds() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(connected);
  EXPECT_LT(used, 0.3) << "the server thread spins on a connection it cannot accept";

  ASSERT_TRUE(client.upgrade()) << "the connection is accepted once descriptors are free again";
  EXPECT_TRUE(recorder.waitForCount(WsEventConnect, 1));
  WebSocket_Server::Free(server);
  SetLogFile("");

  std::ifstream file(dir / "ws.log");
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The first failure's line may be lost (the log needs a descriptor too); never more than one.
  const std::string refused = "WebSocket server: cannot accept a connection (Too many open files)";
  const std::size_t first = log.find(refused);
  EXPECT_TRUE(first == std::string::npos || log.find(refused, first + 1) == std::string::npos) << log;
  const std::string again = "WebSocket server: accepting again after ";
  EXPECT_NE(log.find(again), std::string::npos) << log;
  EXPECT_EQ(log.find(again, log.find(again) + 1), std::string::npos) << log;
}

}  // namespace
