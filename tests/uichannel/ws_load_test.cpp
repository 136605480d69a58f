// Event order under load: many clients with pipelined requests on the event thread while another
// thread broadcasts events to all of them; senders racing the end of a connection.
#include "uichannel/ui_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <utility>

#include "uichannel/ws_test_client.h"

namespace {

// While set, every send (or receive) of this process waits a little before it writes (reads),
// so that what another thread does meanwhile to the connection or its record has the time to
// happen.
std::atomic<bool> SlowSends{false};
std::atomic<bool> SlowReceives{false};

}  // namespace

// Replace the C library's send and recv for this test program (the server's writes and reads go
// through them).
extern "C" ssize_t send(int fd, const void *bytes, size_t n, int flags) {
  if (SlowSends.load()) std::this_thread::sleep_for(std::chrono::microseconds(300));
  return syscall(SYS_sendto, fd, bytes, n, flags, nullptr, 0);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t n, int flags) {
  if (SlowReceives.load()) std::this_thread::sleep_for(std::chrono::microseconds(300));
  return syscall(SYS_recvfrom, fd, buffer, n, flags, nullptr, nullptr);
}

namespace {

constexpr int Clients = 12;
constexpr int RequestsPerClient = 100;
constexpr int Broadcasts = 200;

TEST(WsLoad, ResponsesAndBroadcastsKeepTheirOrderPerClient) {
  std::mutex listMutex;  // guards clientList
  std::vector<WsClientId> clientList;
  UiChannelHooks hooks;
  hooks.handleRequest = [](const std::string &command, std::vector<std::string> &arguments) -> std::string {
    return command == "ECHO" ? "OK " + arguments.at(0) : "ERROR command not implemented";
  };
  hooks.postEvent = [&](int code, WsClientId client, std::int64_t, std::int64_t) {
    std::lock_guard<std::mutex> lock(listMutex);
    if (code == Event_WsConnect) clientList.push_back(client);
  };
  SetUiChannelHooks(hooks);
  auto server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);
  std::uint16_t port = WebSocket_Server::Port(*server);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> failures(Clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&, c] {
      wstest::RawClient client(port, false, 20000);
      if (!client.upgrade()) {
        failures[c] = "no upgrade";
        ++ready;
        return;
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      std::string burst;
      for (int i = 0; i < RequestsPerClient; ++i)
        burst += wstest::clientFrame(0x81, "REQ " + std::to_string(c) + "-" + std::to_string(i) + " ECHO " +
                                               std::to_string(i));
      client.send(burst);
      int nextResponse = 0, nextEvent = 0;
      while (nextResponse < RequestsPerClient || nextEvent < Broadcasts) {
        wstest::ServerFrame frame = client.readFrame();
        if (!frame.ok) {
          failures[c] = "connection ended after " + std::to_string(nextResponse) + " responses, " +
                        std::to_string(nextEvent) + " events";
          return;
        }
        std::string expectRes = "RES " + std::to_string(c) + "-" + std::to_string(nextResponse) + " OK " +
                                std::to_string(nextResponse);
        std::string expectEvt = "EVT SEQ " + std::to_string(nextEvent);
        if (frame.payload == expectRes) {
          ++nextResponse;
        } else if (frame.payload == expectEvt) {
          ++nextEvent;
        } else {
          failures[c] = "out of order: " + frame.payload + " (expected " + expectRes + " or " + expectEvt + ")";
          return;
        }
      }
    });
  }
  while (ready.load() < Clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 500; ++i) {
    std::lock_guard<std::mutex> lock(listMutex);
    if (clientList.size() == Clients) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<WsClientId> snapshot;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    snapshot = clientList;
  }
  ASSERT_EQ(snapshot.size(), static_cast<std::size_t>(Clients));
  go = true;
  for (int n = 0; n < Broadcasts; ++n) SendEvent(server.get(), snapshot, "SEQ " + std::to_string(n));
  for (auto &t : threads) t.join();
  for (int c = 0; c < Clients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  WebSocket_Server::Free(server);
  SetUiChannelHooks({});
}

// Frames are written to a client's socket without the server's lock. A thread sends to a
// client without pause while its connection ends (the peer resets it, closes it, or the server
// sends a close frame), and meanwhile another thread keeps opening sockets, which take the
// lowest free descriptor numbers. No byte may ever reach one of them: a descriptor is not closed
// while a send still uses its number. Sends are slowed down to widen the window.
TEST(WsLoad, SendsRacingTheEndOfAConnectionNeverReachAReusedDescriptor) {
  constexpr int Rounds = 30;
  constexpr int Senders = 1;
  constexpr int SendsPerRound = 300;
  wstest::Recorder recorder;
  auto server = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);
  const std::uint16_t port = WebSocket_Server::Port(*server);
  const std::string text(200, 'x');
  std::atomic<long> strayBytes{0};
  std::atomic<long> pairsOpened{0};
  SlowSends = true;

  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto client = std::make_unique<wstest::RawClient>(port);
    ASSERT_TRUE(client->upgrade());
    ASSERT_TRUE(recorder.waitForCount(WsEventConnect, static_cast<std::size_t>(round) + 1));
    WsClientId id = 0;
    for (const auto &e : recorder.events())
      if (e.event == WsEventConnect) id = e.client;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < Senders; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < SendsPerRound && !stop.load(); ++i) {
          WebSocket_Server::SendText(server.get(), id, text);
          if (i % 16 == 0) std::this_thread::yield();
        }
      });
    }
    threads.emplace_back([&] {
      std::deque<std::pair<int, int>> pairs;
      auto check = [&](int fd) {
        char buffer[512];
        long got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) strayBytes += got;
      };
      while (!stop.load()) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
        ++pairsOpened;
        pairs.emplace_back(sv[0], sv[1]);
        for (const auto &[a, b] : pairs) {
          check(a);
          check(b);
        }
        if (pairs.size() > 8) {
          ::close(pairs.front().first);
          ::close(pairs.front().second);
          pairs.pop_front();
        }
      }
      for (const auto &[a, b] : pairs) {
        check(a);
        check(b);
        ::close(a);
        ::close(b);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    switch (round % 3) {
      case 0:
        client->reset();
        break;
      case 1:
        client->close();
        break;
      case 2: {
        const std::uint8_t status[2] = {0x03, 0xE8};
        WebSocket_Server::SendFrame(server.get(), id, 1, 0, 8, status, 2);
        break;
      }
    }
    EXPECT_TRUE(recorder.waitForCount(WsEventDisconnect, static_cast<std::size_t>(round) + 1, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto &t : threads) t.join();
    client.reset();
  }
  SlowSends = false;
  EXPECT_GT(pairsOpened.load(), 0);
  EXPECT_EQ(strayBytes.load(), 0);
  WebSocket_Server::Free(server);
}

// A client's socket is read without the server's lock while the event thread may end the
// client and remove its record: here the callback closes the client on its first frame while
// the client keeps sending, and reads are slowed down. The record must stay valid for the read
// in progress (the sanitizer builds see a use after its release).
TEST(WsLoad, AClientRemovedWhileItsSocketIsReadLeavesTheReadSafe) {
  constexpr int Rounds = 50;
  wstest::Recorder recorder;
  recorder.onFrame = [](WsServer &server, WsClientId client, const wstest::Delivered &) {
    const std::uint8_t status[2] = {0x03, 0xE8};
    WebSocket_Server::SendFrame(&server, client, 1, 0, 8, status, 2);
  };
  auto server = WebSocket_Server::Open(0, recorder.callback(), 10000000, 1, "127.0.0.1");
  ASSERT_TRUE(server);
  const std::uint16_t port = WebSocket_Server::Port(*server);
  const std::string frame = wstest::clientFrame(0x81, std::string(100, 'y'));
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    wstest::RawClient client(port);
    ASSERT_TRUE(client.upgrade());
    SlowReceives = true;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop.load() && client.send(frame)) std::this_thread::yield();
    });
    EXPECT_TRUE(recorder.waitForCount(WsEventDisconnect, static_cast<std::size_t>(round) + 1, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    sender.join();
    SlowReceives = false;
  }
  WebSocket_Server::Free(server);
}

}  // namespace
