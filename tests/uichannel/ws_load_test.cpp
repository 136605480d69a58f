// Event order under load: many clients with pipelined requests on the event thread while another
// thread broadcasts events to all of them.
#include "uichannel/ui_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "uichannel/ws_test_client.h"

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

}  // namespace
