// Request round trips of the UI server against a Node "ws" server, like with like: each server in
// a process of its own (ours: uichannel_bench_server, the real server and UI protocol with the
// log on and a handler that answers "OK"; Node: node_echo_server.js), the same raw client for
// both, rounds interleaved (the order alternating), medians and the ratio ours / Node.
//
// Figures: the single client's round trip (median over its requests, then over the rounds); 50
// clients with 1000 requests each one after the other, all at once (wall time); and each server
// idle with one client connected (CPU ticks and wake-ups of all its threads over a few seconds).
//
// Usage: uichannel_roundtrip_compare [--rounds N] [--requests N] [--idle SECONDS] [--also NAME PATH]
// --also adds another build's uichannel_bench_server to the rounds (before and after a change).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "uichannel/ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server as a child process that prints its port and ends when its standard input closes.
class ServerProcess {
 public:
  ServerProcess(std::string name, std::vector<std::string> argv) : m_name(std::move(name)) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char *> args;
      for (auto &a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_toChild = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    m_port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~ServerProcess() {
    if (m_toChild >= 0) close(m_toChild);
    if (m_pid <= 0) return;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);  // our own child only
    waitpid(m_pid, nullptr, 0);
  }
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  const std::string &name() const { return m_name; }
  std::uint16_t port() const { return m_port; }
  pid_t pid() const { return m_pid; }

 private:
  std::string m_name;
  pid_t m_pid = -1;
  int m_toChild = -1;
  std::uint16_t m_port = 0;
};

// A connected, upgraded client with Nagle off (the same for both servers).
std::unique_ptr<wstest::RawClient> connectClient(std::uint16_t port) {
  auto client = std::make_unique<wstest::RawClient>(port, false, 30000);
  int one = 1;
  setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!client->upgrade()) return nullptr;
  return client;
}

// One request and its answer; false when the answer is not "RES <id> OK".
bool roundTrip(wstest::RawClient &client, const std::string &id) {
  if (!client.send(wstest::clientFrame(0x81, "REQ " + id + " PING"))) return false;
  return client.readFrame().payload == "RES " + id + " OK";
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median round trip of one client over `requests` requests, in microseconds (0 on failure).
double singleClient(std::uint16_t port, int requests) {
  auto client = connectClient(port);
  if (!client) return 0;
  for (int i = 0; i < 200; ++i)  // warm-up
    if (!roundTrip(*client, "w" + std::to_string(i))) return 0;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    if (!roundTrip(*client, std::to_string(i))) return 0;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(times);
}

// 50 clients, each with 1000 requests one after the other, all at once: wall time in ms.
double manyClients(std::uint16_t port) {
  constexpr int Clients = 50;
  constexpr int Sequential = 1000;
  std::vector<std::unique_ptr<wstest::RawClient>> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.push_back(connectClient(port));
    if (!clients.back()) return 0;
  }
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < Sequential; ++i) {
        if (!roundTrip(*clients[static_cast<std::size_t>(c)], std::to_string(c) + "-" + std::to_string(i))) {
          ++failures;
          return;
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto &t : threads) t.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return failures.load() == 0 ? ms : 0;
}

// CPU ticks (utime + stime) and context switches of all threads of a process.
struct Usage {
  long ticks = 0;
  long switches = 0;
};

Usage processUsage(pid_t pid) {
  Usage usage;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(task.c_str());
  if (dir == nullptr) return usage;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = task + "/" + entry->d_name;
    std::ifstream stat(path + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) usage.ticks += std::stol(field);
    std::ifstream status(path + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        usage.switches += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(dir);
  return usage;
}

// One idle client connected for `seconds`: the server's ticks and wake-ups in that time.
Usage idleUsage(const ServerProcess &server, double seconds) {
  auto client = connectClient(server.port());
  if (!client || !roundTrip(*client, "idle")) return {-1, -1};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Usage before = processUsage(server.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Usage after = processUsage(server.pid());
  return {after.ticks - before.ticks, after.switches - before.switches};
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 5;
  int requests = 5000;
  double idleSeconds = 5;
  std::vector<std::pair<std::string, std::string>> also;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--requests") requests = std::atoi(argv[i + 1]);
    else if (option == "--idle") idleSeconds = std::atof(argv[i + 1]);
    else if (option == "--also" && i + 2 < argc) {
      also.emplace_back(argv[i + 1], argv[i + 2]);
      ++i;
    }
  }
  testsupport::TempDir dir;
  const std::string self = argv[0];
  std::vector<std::unique_ptr<ServerProcess>> servers;
  servers.push_back(std::make_unique<ServerProcess>(
      "node ws", std::vector<std::string>{"node", KALMI_SOURCE_DIR "/benchmarks/uichannel/node_echo_server.js",
                                          KALMI_SOURCE_DIR "/tests/node/node_modules"}));
  also.insert(also.begin(), {"ours", self.substr(0, self.rfind('/') + 1) + "uichannel_bench_server"});
  for (const auto &[name, path] : also)
    servers.push_back(std::make_unique<ServerProcess>(
        name, std::vector<std::string>{path, (dir / (name + ".log")).string()}));
  for (const auto &server : servers) {
    if (server->port() == 0) {
      std::fprintf(stderr, "%s did not start\n", server->name().c_str());
      return 1;
    }
  }
  const std::size_t n = servers.size();
  std::vector<std::vector<double>> single(n), many(n);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t s = (static_cast<std::size_t>(r) + k) % n;  // the order turns from round to round
      ServerProcess &server = *servers[s];
      const double rt = singleClient(server.port(), requests);
      const double wall = manyClients(server.port());
      if (rt == 0 || wall == 0) {
        std::fprintf(stderr, "%s lost an answer\n", server.name().c_str());
        return 1;
      }
      single[s].push_back(rt);
      many[s].push_back(wall);
      std::printf("round %d %-10s single client %7.1f us   50 clients x 1000 %8.1f ms\n", r + 1,
                  server.name().c_str(), rt, wall);
      std::fflush(stdout);
    }
  }
  const double nodeSingle = median(single[0]), nodeMany = median(many[0]);
  for (std::size_t s = 0; s < n; ++s) {
    const double rt = median(single[s]), wall = median(many[s]);
    std::printf("median %-10s single client %7.1f us (ratio to node ws %.2f)   50 clients x 1000 %8.1f ms (ratio %.2f)\n",
                servers[s]->name().c_str(), rt, rt / nodeSingle, wall, wall / nodeMany);
  }
  for (const auto &server : servers) {
    const Usage idle = idleUsage(*server, idleSeconds);
    std::printf("idle   %-10s one client connected, %.0f s: %ld CPU ticks, %ld wake-ups\n", server->name().c_str(),
                idleSeconds, idle.ticks, idle.switches);
  }
  return 0;
}
