// UI channel benchmarks: event broadcast to 10 clients and the CPU use of an idle server. The
// request round trip against Node's "ws" server is uichannel_roundtrip_compare (each server in a
// process of its own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uichannel/ui_protocol.h"
#include "uichannel/ws_records.h"
#include "uichannel/ws_test_client.h"

namespace {

std::shared_ptr<WsServer> openProtocolServer() {
  UiChannelHooks hooks;
  hooks.handleRequest = [](const std::string &, std::vector<std::string> &) -> std::string { return "OK"; };
  SetUiChannelHooks(hooks);
  return WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
}

void BM_Broadcast_10Clients(benchmark::State &state) {
  std::mutex listMutex;
  std::vector<WsClientId> ids;
  UiChannelHooks hooks;
  hooks.postEvent = [&](int code, WsClientId client, std::int64_t, std::int64_t) {
    std::lock_guard<std::mutex> lock(listMutex);
    if (code == Event_WsConnect) ids.push_back(client);
  };
  SetUiChannelHooks(hooks);
  auto server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1");
  std::vector<std::unique_ptr<wstest::RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<wstest::RawClient>(WebSocket_Server::Port(*server)));
    clients.back()->upgrade();
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(listMutex);
      if (ids.size() == 10) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<WsClientId> clientList;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    clientList = ids;
  }
  const std::string event = "CALLSTATE {\"playDialTone\":0,\"callId\":1,\"callState\":5}";
  for (auto _ : state) {
    SendEvent(server.get(), clientList, event);
    for (auto &c : clients)
      if (c->readFrame().payload.size() != event.size() + 4) state.SkipWithError("lost event");
  }
  clients.clear();
  WebSocket_Server::Free(server);
}
BENCHMARK(BM_Broadcast_10Clients)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One idle client connected: the share of a core the process uses over two seconds.
void BM_IdleServerCpu(benchmark::State &state) {
  auto server = openProtocolServer();
  wstest::RawClient client(WebSocket_Server::Port(*server));
  client.upgrade();
  double percent = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    percent = 100.0 * (cpuSeconds() - before) / wall;
  }
  state.counters["cpu_percent_of_core"] = percent;
  WebSocket_Server::Free(server);
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
