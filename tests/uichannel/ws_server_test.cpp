// The WebSocket server against a raw socket client on loopback: handshakes, frames, protocol
// errors, closing, lost peers, handles and stopping.
#include "uichannel/ws_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "uichannel/ws_handshake.h"
#include "uichannel/ws_records.h"
#include "uichannel/ws_test_client.h"
#include "support/other_user_child.h"
#include "support/prerequisite.h"

namespace {

using wstest::clientFrame;
using wstest::Delivered;
using wstest::RawClient;

// The text that must appear in the User-Agent header before a null or file origin is let through
// the handshake.
constexpr const char *Marker = "MARK-5f3a";

// Status as two big-endian bytes followed by the reason. For example, 1000 gives 0x03 0xE8.
std::string closePayload(std::uint16_t status, const std::string &reason = "") {
  std::string p;
  p += static_cast<char>(status >> 8);
  p += static_cast<char>(status & 0xFF);
  return p + reason;
}

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { WebSocket_Server::Free(m_server); }
  // Frees any running server first, so a test can reopen with another maximum or with reassembly
  // off (0). A failed Open ends the test through the ASSERT.
  void open(std::int64_t maximum = 10000000, int reassemble = 1) {
    WebSocket_Server::Free(m_server);
    m_server = WebSocket_Server::Open(0, m_recorder.callback(), maximum, reassemble, "127.0.0.1", Marker);
    ASSERT_TRUE(m_server);
    m_port = WebSocket_Server::Port(*m_server);
  }
  // The id of the newest connected client.
  WsClientId connectedClient() {
    // Each call waits for one more connect event than the call before, then returns the client of
    // the last one. Tests must call it once per newly upgraded client, in order, or it will wait
    // for a connect that never comes.
    EXPECT_TRUE(m_recorder.waitForCount(WsEventConnect, ++m_connects));
    WsClientId id = 0;
    for (const auto &e : m_recorder.events())
      if (e.event == WsEventConnect) id = e.client;
    return id;
  }
  std::vector<Delivered> framesOf(WsClientId id) {
    std::vector<Delivered> out;
    for (const auto &e : m_recorder.eventsOf(id))
      if (e.event == WsEventFrame) out.push_back(e);
    return out;
  }
  // Looks for a disconnect event of that exact client, so disconnects of earlier clients in the
  // same test do not count.
  bool waitDisconnect(WsClientId id, int timeoutMs = 8000) {
    return m_recorder.waitFor(
        [&](const std::vector<Delivered> &events) {
          for (const auto &e : events)
            if (e.client == id && e.event == WsEventDisconnect) return true;
          return false;
        },
        timeoutMs);
  }

  wstest::Recorder m_recorder;
  std::shared_ptr<WsServer> m_server;
  std::uint16_t m_port = 0;
  // Connects already waited for by connectedClient.
  std::size_t m_connects = 0;
};

TEST_F(WsServerTest, RefusedHandshakesGetTheirPageThenTheConnectionEnds) {
  const std::string key = "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char *name;
    std::string request;
    std::string answer;
  };
  // The endless head has no expected page. Its 9300 bytes pass the 8192-byte head limit, and the
  // connection just ends.
  const std::vector<Case> cases = {
      {"post", "POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n",
       RefusalPage(405, "Method Not Allowed")},
      {"plain web request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", RefusalPage(404, "Not Found")},
      {"connection close", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + "\r\n",
       RefusalPage(400, "WebSocket Upgrade Failure")},
      {"version 8", wstest::upgradeRequest().replace(wstest::upgradeRequest().find("13"), 2, "8"),
       RefusalPage(400, "Bad Request")},
      {"web page origin", wstest::upgradeRequest("Origin: http://127.0.0.1:8000\r\n"), RefusalPage(403, "Forbidden")},
      {"local page without marker", wstest::upgradeRequest("Origin: null\r\nUser-Agent: Mozilla/5.0\r\n"),
       RefusalPage(403, "Forbidden")},
      {"endless head", "GET / HTTP/1.1\r\n" + std::string(9300, 'h'), ""},
  };
  for (const auto &c : cases) {
    RawClient client(m_port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    // Bytes that come after the request are read and discarded. They are sent once the answer
    // is in: sent at once, one read could take them with the request, whose end (the last bytes
    // read) they would hide.
    std::string answer = c.answer.empty() ? std::string() : client.readUntil(c.answer);
    client.send("trailing bytes");
    bool closed = false;
    answer += client.readToEnd(&closed);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
  // A refused client never produces a connect event, so the recorder stays empty across all the
  // cases.
  EXPECT_TRUE(m_recorder.events().empty()) << "refused clients reach no callback";
}

TEST_F(WsServerTest, AcceptedClientsGetConnectFramesInOrderThenTheEchoedClose) {
  RawClient client(m_port);
  std::string answer;
  // A file origin passes because the marker appears inside the User-Agent value. The helper's
  // request uses the sample key, hence the sample accept value.
  ASSERT_TRUE(client.upgrade(std::string("Origin: file://\r\nUser-Agent: QtWebEngine ") + Marker + "\r\n", &answer));
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  WsClientId id = connectedClient();
  ASSERT_NE(id, 0u);

  client.send(clientFrame(0x81, "first") + clientFrame(0x81, "second") + clientFrame(0x82, std::string("\0\1\2", 3)));
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 3));
  // The close is sent only after the three frames are recorded, so the order of events below does
  // not depend on timing.
  client.send(clientFrame(0x88, closePayload(1000, "bye")));

  wstest::ServerFrame echo = client.readFrame();
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.opcode, 8);
  EXPECT_FALSE(echo.masked);
  EXPECT_EQ(echo.payload, closePayload(1000, "bye"));
  bool closed = false;
  // After echoing the close, the server sends nothing more and ends the connection.
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(waitDisconnect(id));

  auto events = m_recorder.eventsOf(id);
  // Connect, three data frames, the close frame and the disconnect: 6 events.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].event, WsEventConnect);
  EXPECT_EQ(events[1].payload, "first");
  EXPECT_EQ(events[2].payload, "second");
  EXPECT_EQ(events[3].payload, std::string("\0\1\2", 3));
  EXPECT_EQ(events[3].opcode, 2);
  EXPECT_EQ(events[4].opcode, 8);  // the close is delivered too
  EXPECT_EQ(events[5].event, WsEventDisconnect);
  // The handle of a client that has disconnected no longer takes frames, and SendText returns 0.
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), id, "late"), 0) << "a gone handle takes nothing";
}

TEST_F(WsServerTest, ProtocolViolationsAreClosedWithTheirStatus) {
  // 0xFF is the mask bit with the 64-bit length form. The case rows append the mask key
  // themselves.
  auto header64 = [](std::uint64_t length) {
    std::string h = "\x81\xFF";
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    return h;
  };
  struct Case {
    const char *name;
    std::string bytes;
    // Each row with a status must get a close frame with that status and nothing else in its
    // payload. 1002 is used for protocol errors and 1009 for a frame over the maximum.
    std::uint16_t status;  // 0: no close expected
    std::vector<std::string> delivered;
  };
  const std::vector<Case> cases = {
      {"rsv1 set", clientFrame(0xC1, "x"), 1002, {}},
      {"fragmented ping", clientFrame(0x09, "p"), 1002, {}},
      {"reserved opcode 3", clientFrame(0x83, "x"), 1002, {}},
      {"reserved opcode 11", clientFrame(0x8B, "x"), 1002, {}},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), 1002, {}},
      {"64-bit length, top bit", header64(0x8000000000000000ull) + "KEYS", 1009, {}},
      {"one byte over the maximum", header64(10000001) + "KEYS" + std::string(4000, 'x'), 1009, {}},
      {"continuation first", clientFrame(0x80, "x"), 1002, {}},
      {"text inside a message", clientFrame(0x01, "ab") + clientFrame(0x81, "cd"), 1002, {}},
      {"new first fragment inside a message", clientFrame(0x01, "ab") + clientFrame(0x01, "cd"), 1002, {}},
      {"frames already read when the error is found still count",
       clientFrame(0x81, "ok") + clientFrame(0xA1, "bad") + clientFrame(0x81, "after"), 1002, {"ok", "after"}},
      {"unmasked frame is taken", clientFrame(0x81, "plain", false), 0, {"plain", "next"}},
  };
  for (const auto &c : cases) {
    RawClient client(m_port);
    ASSERT_TRUE(client.upgrade()) << c.name;
    WsClientId id = connectedClient();
    client.send(c.bytes);
    if (c.status != 0) {
      wstest::ServerFrame close = client.readFrame();
      ASSERT_TRUE(close.ok) << c.name;
      EXPECT_EQ(close.opcode, 8) << c.name;
      EXPECT_EQ(close.payload, closePayload(c.status)) << c.name;
      // The client answers the close as a peer would, then only waits for the connection to end.
      client.send(clientFrame(0x88, closePayload(c.status)));  // the answer is discarded
      bool closed = false;
      client.readToEnd(&closed);
      EXPECT_TRUE(closed) << c.name;
    } else {
      // Still open: a text frame after it is delivered as well.
      client.send(clientFrame(0x81, "next"));
      // The client is closed only after "next" has been recorded, so the delivered list is
      // complete when it is compared.
      m_recorder.waitFor([&](const std::vector<Delivered> &events) {
        for (const auto &e : events)
          if (e.client == id && e.payload == "next") return true;
        return false;
      });
      client.close();
    }
    ASSERT_TRUE(waitDisconnect(id)) << c.name;
    std::vector<std::string> payloads;
    for (const auto &f : framesOf(id)) payloads.push_back(f.payload);
    EXPECT_EQ(payloads, c.delivered) << c.name;
  }
}

TEST_F(WsServerTest, FragmentsAreJoinedAndPingsBetweenThemAnswered) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  // A ping and an unrequested pong arrive between the fragments of a text message. The ping must
  // be answered with its own payload while the message is still incomplete.
  client.send(clientFrame(0x01, "Hel") + clientFrame(0x89, "are you there") + clientFrame(0x00, "lo, ") +
              clientFrame(0x8A, "unasked pong") + clientFrame(0x80, "world"));
  wstest::ServerFrame pong = client.readFrame();
  ASSERT_TRUE(pong.ok);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "are you there");
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 3));
  // Two more messages back to back, each with only its own bytes.
  client.send(clientFrame(0x02, "ab") + clientFrame(0x80, "c") + clientFrame(0x01, "xyz") + clientFrame(0x80, ""));
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 5));
  auto frames = framesOf(id);
  ASSERT_EQ(frames.size(), 5u);
  // The control frames are delivered when they arrive, before the joined message. The message is
  // delivered once, with the first fragment's opcode and FIN set.
  EXPECT_EQ(frames[0].opcode, 9);
  EXPECT_EQ(frames[1].opcode, 10);
  EXPECT_EQ(frames[2].payload, "Hello, world");
  EXPECT_EQ(frames[2].opcode, 1);
  EXPECT_EQ(frames[2].fin, 1);
  EXPECT_EQ(frames[3].payload, "abc");
  EXPECT_EQ(frames[3].opcode, 2);
  EXPECT_EQ(frames[4].payload, "xyz");
}

TEST_F(WsServerTest, WithoutReassemblyFragmentsArriveAsSent) {
  // With reassembly set to 0, each fragment is delivered on its own. The continuation keeps opcode
  // 0.
  open(10000000, 0);
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  client.send(clientFrame(0x01, "Hel") + clientFrame(0x80, "lo"));
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 2));
  auto frames = framesOf(id);
  EXPECT_EQ(frames[0].fin, 0);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[1].fin, 1);
  EXPECT_EQ(frames[1].opcode, 0);
  EXPECT_EQ(frames[1].payload, "lo");
}

TEST_F(WsServerTest, EmptyCloseIsAnsweredWithEmptyClose) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  // A close without a status must get an empty close back, not a made-up status.
  client.send(clientFrame(0x88, ""));
  wstest::ServerFrame echo = client.readFrame();
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.opcode, 8);
  EXPECT_EQ(echo.payload, "");
  EXPECT_TRUE(waitDisconnect(id));
}

TEST_F(WsServerTest, FrameArrivingByteByByteIsOneFrame) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  // 300 bytes need the 16-bit length form, so the header, length, key and payload all arrive split
  // across separate reads. The 200 µs pause makes separate reads likely.
  std::string bytes = clientFrame(0x81, std::string(300, 'b'));
  for (char c : bytes) {
    client.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 1));
  EXPECT_EQ(framesOf(id).at(0).payload, std::string(300, 'b'));
}

TEST_F(WsServerTest, PeerVanishingMidFrameGetsEarlierFramesThenDisconnect) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  std::string second = clientFrame(0x81, std::string(5000, 's'));
  // Only 2000 of the second frame's bytes are sent, so it is cut inside its payload.
  client.send(clientFrame(0x81, "complete") + second.substr(0, 2000));
  ASSERT_TRUE(m_recorder.waitForCount(WsEventFrame, 1));
  client.reset();
  ASSERT_TRUE(waitDisconnect(id));
  auto events = m_recorder.eventsOf(id);
  // Connect, "complete" and disconnect. The cut frame is never delivered.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].payload, "complete");
  EXPECT_EQ(events[2].event, WsEventDisconnect);
}

TEST_F(WsServerTest, ClientThatNeverUpgradesAndLeavesGetsNoCallback) {
  {
    RawClient client(m_port);
    client.send("GET / HTTP/1.1\r\nUpgr");
  }
  RawClient probe(m_port);
  ASSERT_TRUE(probe.upgrade());
  WsClientId id = connectedClient();
  auto events = m_recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].client, id);
}

// Only processes of the user the server runs as get through the handshake: another user's client
// gets the 403 page and the connection ends, over IPv4 and IPv6, while this user's is served.
TEST_F(WsServerTest, AnotherUsersClientIsRefusedInTheHandshake) {
  // Skips the test unless a child process can be run as another user.
  KALMI_REQUIRE_PREREQUISITE(testsupport::canRunAsOtherUser(), "root, to run a client as another user");
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    if (ipv6) {
      WebSocket_Server::Free(m_server);
      m_server = WebSocket_Server::Open(0, m_recorder.callback(), 10000000, 1, "::1", Marker);
      // IPv6 is opened only for the second pass. A host without an IPv6 loopback skips just that
      // pass.
      if (!m_server) continue;  // no IPv6 loopback on this host
      m_port = WebSocket_Server::Port(*m_server);
    }
    const std::uint16_t port = m_port;
    // Runs as another user and reports the bytes received plus whether the server ended the
    // connection.
    testsupport::OtherUserChild other([port, ipv6] {
      RawClient client(port, ipv6);
      if (!client.connected()) return std::string("connect failed");
      if (!client.send(wstest::upgradeRequest())) return std::string("send failed");
      bool closed = false;
      std::string answer = client.readToEnd(&closed);
      return answer + (closed ? "<closed>" : "<open>");
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.output(), RefusalPage(403, "Forbidden") + "<closed>");

    RawClient own(m_port, ipv6);
    ASSERT_TRUE(own.upgrade());
    const WsClientId id = connectedClient();
    for (const auto &e : m_recorder.events())
      if (e.event == WsEventConnect) EXPECT_LE(e.client, id) << "a connect event for the other user's client";
    EXPECT_EQ(m_recorder.eventsOf(id).size(), 1u);
  }
  // Counts connect events over both passes. Only the clients of this user, one per pass, may
  // appear.
  std::size_t connects = 0;
  for (const auto &e : m_recorder.events()) connects += e.event == WsEventConnect;
  EXPECT_EQ(connects, m_connects) << "only this user's clients were connected";
}

TEST_F(WsServerTest, HandshakeDeadlineDropsSilentAndSlowClientsWithoutCallback) {
  // A short deadline for finishing the handshake. Both clients below must be dropped well within 3
  // s.
  m_server->handshakeTimeoutMs = 300;
  RawClient silent(m_port);
  RawClient slow(m_port);
  // The slow client sends part of a head and never the blank line that ends it.
  slow.send("GET / HTTP/1.1\r\nUpgrade: websocket\r\n");
  auto start = std::chrono::steady_clock::now();
  bool silentClosed = false, slowClosed = false;
  EXPECT_EQ(silent.readToEnd(&silentClosed), "");
  EXPECT_EQ(slow.readToEnd(&slowClosed), "");
  EXPECT_TRUE(silentClosed);
  EXPECT_TRUE(slowClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  // A client that finishes in time is not touched by its deadline afterwards.
  RawClient upgraded(m_port);
  ASSERT_TRUE(upgraded.upgrade());
  WsClientId id = connectedClient();
  // Waits past the 300 ms deadline. A client that upgraded in time must keep its connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), id, "still here"), 1);
  EXPECT_EQ(upgraded.readFrame().payload, "still here");
  // The dropped clients produced no callbacks, so the only event is the upgraded client's connect.
  EXPECT_EQ(m_recorder.events().size(), 1u) << "only the upgraded client's connect";
}

TEST_F(WsServerTest, HandlesAreNeverReusedAndStaleHandlesTouchNothing) {
  std::vector<WsClientId> ids;
  for (int i = 0; i < 3; ++i) {
    RawClient client(m_port);
    ASSERT_TRUE(client.upgrade());
    ids.push_back(connectedClient());
    EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), ids.back(), "hello"), 1);
    EXPECT_EQ(client.readFrame().payload, "hello");
    client.close();
    ASSERT_TRUE(waitDisconnect(ids.back()));
  }
  // Each new client gets a larger handle than the last, even after the previous one has gone.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // Every stale handle, handle 0, a handle never issued and a null server all return 0 and send
  // nothing.
  for (WsClientId id : ids) EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), id, "x"), 0);
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), 0, "x"), 0);
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), ids.back() + 1000, "x"), 0);
  EXPECT_EQ(WebSocket_Server::SendText(nullptr, ids[0], "x"), 0);
}

TEST_F(WsServerTest, NothingIsQueuedAfterACloseFrame) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  // A negative size is rejected with 0 and queues nothing.
  EXPECT_EQ(WebSocket_Server::SendFrame(m_server.get(), id, 1, 0, 1, nullptr, -1), 0) << "negative size";
  EXPECT_EQ(WebSocket_Server::SendFrame(m_server.get(), id, 1, 0, 8, nullptr, 0), 1);
  // Once a close frame is queued, later frames are refused with 0, so the close is the last frame
  // the client reads.
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), id, "after close"), 0);
  wstest::ServerFrame close = client.readFrame();
  EXPECT_EQ(close.opcode, 8);
  bool closed = false;
  client.readToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(waitDisconnect(id));
}

// User plus system CPU time of the whole process, in seconds. The microseconds of both are summed
// and then divided by 1e6.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(WsServerTest, PeerThatStopsReadingCostsNoCpuAndItsResetRaisesNoSignal) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  std::string chunk(1 << 20, 'z');
  // 32 frames of 1 MiB, far more than the socket buffers hold while the client reads nothing.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(WebSocket_Server::SendText(m_server.get(), id, chunk), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket buffers fill up

  double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double used = cpuSeconds() - before;
  // Less than 0.2 s of CPU in 1 s means the server waits for the socket to become writable instead
  // of retrying in a loop.
  EXPECT_LT(used, 0.2) << "the server thread spins while its peer does not read";

  // The peer resets with bytes still queued: a disconnect, no SIGPIPE (which would end this test).
  client.reset();
  EXPECT_TRUE(waitDisconnect(id));
}

TEST_F(WsServerTest, PeerThatNeverReadsIsDroppedFiveSecondsAfterTheClose) {
  RawClient client(m_port);
  // A small receive buffer keeps what the system can hold (the send buffer grows to 4 MB at most)
  // far below one frame.
  const int receiveBuffer = 64 * 1024;
  // Set before the upgrade so that it applies from the start of the connection.
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  // Far more than the socket buffers hold, in frames too long to be finished before the close.
  std::string chunk(8 << 20, 'z');
  // Two 8 MiB frames. Neither can be fully written while the client does not read.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(WebSocket_Server::SendText(m_server.get(), id, chunk), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WebSocket_Server::SendFrame(m_server.get(), id, 1, 0, 8, nullptr, 0), 1);
  ASSERT_TRUE(waitDisconnect(id, 9000));
  auto waited = std::chrono::steady_clock::now() - start;
  // The disconnect must come between 4.5 s and 8 s after the close is queued, which brackets a
  // five-second wait.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LE(waited, std::chrono::milliseconds(8000));
}

TEST_F(WsServerTest, CloseDuringALongWriteFinishesThatFrameAndDropsTheRest) {
  RawClient client(m_port, false, 10000);
  // A small receive buffer: the system can then hold far less than the long frame (the send
  // buffer grows to 4 MB at most), so the frame is still being written when the close comes.
  const int receiveBuffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  ASSERT_TRUE(client.upgrade());
  WsClientId id = connectedClient();
  std::string longFrame(8 << 20, 'L');
  // "dropped" is queued behind the long frame. The close below comes while the long frame is only
  // partly written.
  ASSERT_EQ(WebSocket_Server::SendText(m_server.get(), id, longFrame), 1);
  ASSERT_EQ(WebSocket_Server::SendText(m_server.get(), id, "dropped"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the long frame is half written
  ASSERT_EQ(WebSocket_Server::SendFrame(m_server.get(), id, 1, 0, 8, nullptr, 0), 1);
  // The frame being written when the close came is finished in full. The next frame the client
  // sees is the close, so "dropped" was never sent.
  wstest::ServerFrame first = client.readFrame();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.payload.size(), longFrame.size());
  wstest::ServerFrame second = client.readFrame();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.opcode, 8);
  EXPECT_TRUE(waitDisconnect(id));
}

TEST_F(WsServerTest, IdleServerSleeps) {
  RawClient client(m_port);
  ASSERT_TRUE(client.upgrade());
  connectedClient();
  double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // With a client connected and no traffic, the server must use less than 0.05 s of CPU in one
  // second.
  EXPECT_LT(cpuSeconds() - before, 0.05);
}

TEST(WsServerOpen, RefusesWhatItMustNotDo) {
  wstest::Recorder recorder;
  auto first = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(first);
  // The mode value the code reports for an IPv4 loopback server. The IPv6 check below pins its own
  // value.
  EXPECT_EQ(WebSocket_Server::NetworkMode(*first), 1);
  std::uint16_t port = WebSocket_Server::Port(*first);
  // Open refuses a port already bound, a wildcard address, a host name instead of a numeric
  // address, and a port above 65535.
  EXPECT_FALSE(WebSocket_Server::Open(port, recorder.callback(), 10000000, 1, "127.0.0.1")) << "port in use";
  EXPECT_FALSE(WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "0.0.0.0")) << "not loopback";
  EXPECT_FALSE(WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "localhost")) << "not numeric";
  EXPECT_FALSE(WebSocket_Server::Open(70000, recorder.callback(), 10000000, 1, "127.0.0.1"));
  WebSocket_Server::Free(first);
  // Free also resets the caller's pointer.
  EXPECT_FALSE(first);

  auto v6 = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "::1");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(WebSocket_Server::NetworkMode(*v6), 0x10000001);
  RawClient client(WebSocket_Server::Port(*v6), true);
  EXPECT_TRUE(client.upgrade());
  EXPECT_TRUE(recorder.waitForCount(WsEventConnect, 1));
  WebSocket_Server::Free(v6);
}

TEST(WsServerFree, BusyCallbackIsLeftToFinishAndItsRecordsStayValid) {
  // Kept alive beyond the test body: the callback may still run on a thread Free had to leave.
  static wstest::Recorder recorder;
  static std::atomic<int> lateSend{-1};
  static std::atomic<bool> finished{false};
  // The callback sleeps for 1.5 s before trying to send, so it is still busy while Free runs.
  recorder.onFrame = [](WsServer &server, WsClientId client, const Delivered &) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lateSend = WebSocket_Server::SendText(&server, client, "too late");
    finished = true;
  };
  auto server = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);
  RawClient client(WebSocket_Server::Port(*server));
  ASSERT_TRUE(client.upgrade());
  client.send(clientFrame(0x81, "slow request"));
  ASSERT_TRUE(recorder.waitForCount(WsEventFrame, 1));

  auto start = std::chrono::steady_clock::now();
  WebSocket_Server::Free(server);
  auto took = std::chrono::steady_clock::now() - start;
  // Free must return in under 2.5 s without waiting for the 1.5 s callback to finish.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(finished.load()) << "Free waited for the callback";
  bool closed = false;
  client.readToEnd(&closed);
  EXPECT_TRUE(closed) << "connections close when the server stops";

  // Waits up to 4 s (400 × 10 ms) for the callback to finish.
  for (int i = 0; i < 400 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished.load());
  // Sending from the callback after the server has stopped takes nothing and returns 0.
  EXPECT_EQ(lateSend.load(), 0);
  auto events = recorder.events();
  // Stopping the server ends its connections without any disconnect callbacks.
  for (const auto &e : events) EXPECT_NE(e.event, WsEventDisconnect) << "no disconnect callback at stop";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the left thread end
}

}  // namespace
