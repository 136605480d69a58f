// UI channel benchmarks: request round trip against our server and a Node "ws" server, event
// broadcast to 10 clients, and the CPU use of an idle server.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/temp_dir.h"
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

void roundTrips(benchmark::State &state, std::uint16_t port) {
  wstest::RawClient client(port);
  if (!client.upgrade()) {
    state.SkipWithError("no upgrade");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = std::to_string(++n);
    client.send(wstest::clientFrame(0x81, "REQ " + id + " PING"));
    wstest::ServerFrame frame = client.readFrame();
    if (frame.payload != "RES " + id + " OK") {
      state.SkipWithError(("unexpected answer " + frame.payload).c_str());
      break;
    }
  }
}

void BM_RoundTrip_Ours(benchmark::State &state) {
  auto server = openProtocolServer();
  roundTrips(state, WebSocket_Server::Port(*server));
  WebSocket_Server::Free(server);
}
BENCHMARK(BM_RoundTrip_Ours)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The same with the log file on, as the program runs (one open, write and close per line).
void BM_RoundTrip_Ours_Logging(benchmark::State &state) {
  testsupport::TempDir dir;
  SetLogFile((dir / "bench.log").string());
  auto server = openProtocolServer();
  roundTrips(state, WebSocket_Server::Port(*server));
  WebSocket_Server::Free(server);
  SetLogFile("");
}
BENCHMARK(BM_RoundTrip_Ours_Logging)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// A Node "ws" server as a child process; stopped by closing its standard input.
struct NodeServer {
  pid_t pid = -1;
  int toChild = -1;
  std::uint16_t port = 0;
  NodeServer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("node", "node", KALMI_SOURCE_DIR "/benchmarks/uichannel/node_echo_server.js",
             KALMI_SOURCE_DIR "/tests/node/node_modules", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~NodeServer() {
    if (toChild >= 0) close(toChild);
    if (pid > 0) {
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid, SIGKILL);  // our own child only
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_RoundTrip_NodeWs(benchmark::State &state) {
  NodeServer node;
  if (node.port == 0) {
    state.SkipWithError("node ws server did not start");
    return;
  }
  roundTrips(state, node.port);
}
BENCHMARK(BM_RoundTrip_NodeWs)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// 50 clients, each with 1000 requests one after the other (the next sent when the answer to the
// last is in), all at once: the wall time from the start until every client has its answers.
constexpr int ManyClients = 50;
constexpr int SequentialRequests = 1000;

// CPU seconds the server used: ours from the clocks of its two threads, Node's from its process.
double threadCpuSeconds(std::thread &thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void manyClients(benchmark::State &state, std::uint16_t port, const std::function<double()> &serverCpu) {
  const double cpuBefore = serverCpu();
  for (auto _ : state) {
    std::vector<std::unique_ptr<wstest::RawClient>> clients;
    for (int c = 0; c < ManyClients; ++c) {
      clients.push_back(std::make_unique<wstest::RawClient>(port, false, 30000));
      if (!clients.back()->upgrade()) {
        state.SkipWithError("no upgrade");
        return;
      }
    }
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < ManyClients; ++c) {
      threads.emplace_back([&, c] {
        wstest::RawClient &client = *clients[c];
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < SequentialRequests; ++i) {
          const std::string id = std::to_string(c) + "-" + std::to_string(i);
          client.send(wstest::clientFrame(0x81, "REQ " + id + " PING"));
          if (client.readFrame().payload != "RES " + id + " OK") {
            ++failures;
            return;
          }
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto &t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (failures.load() != 0) state.SkipWithError("a client lost an answer");
  }
  state.counters["server_cpu_us_per_request"] =
      (serverCpu() - cpuBefore) * 1e6 / (static_cast<double>(ManyClients) * SequentialRequests * static_cast<double>(state.iterations()));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(ManyClients) * SequentialRequests * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_50Clients_1000Sequential_Ours(benchmark::State &state) {
  auto server = openProtocolServer();
  manyClients(state, WebSocket_Server::Port(*server),
              [&] { return threadCpuSeconds(server->serverThread) + threadCpuSeconds(server->eventThread); });
  WebSocket_Server::Free(server);
}
BENCHMARK(BM_50Clients_1000Sequential_Ours)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_50Clients_1000Sequential_NodeWs(benchmark::State &state) {
  NodeServer node;
  if (node.port == 0) {
    state.SkipWithError("node ws server did not start");
    return;
  }
  manyClients(state, node.port, [&] { return processCpuSeconds(node.pid); });
}
BENCHMARK(BM_50Clients_1000Sequential_NodeWs)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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
