// Call set-up (INVITE sent to CONFIRMED) and registration round trip over loopback: our stack
// against a second stack process, and baresip against baresip, in the same run. Each benchmark
// starts its own peers (kamailio as registrar) and reports the mean in milliseconds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio/wav_file.h"
#include "sipstack/peer_process.h"
#include "sipstack/sip_stack.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kPassword = "bench-Pw1";

// baresip's TCP control channel: netstring-framed JSON commands and events.
class BaresipControl {
 public:
  explicit BaresipControl(uint16_t port) {
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        m_fd = fd;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      } else {
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~BaresipControl() {
    if (m_fd >= 0) close(m_fd);
  }
  void send(const std::string &command, const std::string &params) {
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params +
                             "\",\"token\":\"t\"}";
    const std::string frame = std::to_string(json.size()) + ":" + json + ",";
    (void)!write(m_fd, frame.data(), frame.size());
  }
  // Waits for an event whose text contains `type`; false after the time-out.
  bool waitEvent(const std::string &type, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const size_t at = m_buffer.find("\"type\":\"" + type + "\"");
      if (at != std::string::npos) {
        m_buffer.erase(0, at + type.size());
        return true;
      }
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) return false;
      // Acknowledge at once so that baresip's next small write is not held back by Nagle.
      const int one = 1;
      setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      m_buffer.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  std::string m_buffer;
};

// A baresip process with control channel; `account` is its accounts line ("" for none).
struct Baresip {
  std::unique_ptr<PeerProcess> process;
  uint16_t sipPort = 0;
  uint16_t ctrlPort = 0;
};

Baresip startBaresip(const testsupport::TempDir &dir, const std::string &name,
                     const std::string &account) {
  Baresip b;
  b.sipPort = freePort(2);  // SIP, and TLS on the next port
  b.ctrlPort = freePort();
  const auto home = dir / name;
  std::filesystem::create_directories(home);
  // Ten minutes of silence as the audio source: baresip ends a call when its file ends.
  platform::audio::writeWavFile((home / "tone.wav").string(), {8000, std::vector<int16_t>(8000 * 600, 0)});
  const int rtpBase = freePort(41);
  std::ofstream(home / "config")
      << "poll_method epoll\nsip_listen 127.0.0.1:" << b.sipPort << "\n"
      << "module_path /usr/lib/baresip/modules\n"
      << "module g711.so\nmodule aufile.so\nmodule account.so\nmodule menu.so\n"
      << "module ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << b.ctrlPort << "\n"
      << "audio_player aufile," << (home / "out.wav").string() << "\n"
      << "audio_source aufile," << (home / "tone.wav").string() << "\n"
      << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
  std::ofstream(home / "accounts") << account << "\n";
  b.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{"baresip", "-f", home.string(), "-n", "127.0.0.1"},
      home / "log.txt", home);
  waitListening(b.sipPort);
  return b;
}

// The SIP port a `sipstack_peer` announced in its "READY <tcp> <udp>" line.
uint16_t peerPort(const InteractivePeer &peer, bool tcp) {
  for (const auto &line : peer.lines()) {
    if (line.rfind("READY ", 0) != 0) continue;
    std::istringstream ports(line.substr(6));
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    ports >> tcpPort >> udpPort;
    return tcp ? tcpPort : udpPort;
  }
  return 0;
}

void reportMs(benchmark::State &state, const std::vector<double> &ms) {
  double sum = 0;
  for (double v : ms) sum += v;
  state.counters["mean_ms"] = ms.empty() ? 0 : sum / static_cast<double>(ms.size());
}

void BM_StackCallSetup(benchmark::State &state) {
  EventLog log;
  if (startStack(log, nullptr, nullptr) != kSuccess) return state.SkipWithError("stack");
  AccountConfig account;
  account.id = "sip:alice@127.0.0.1";
  int acc = -1;
  addAccount(account, true, &acc);
  InteractivePeer peer({stackPeerPath(), "--user", "bob", "--auto-answer"});
  peer.waitLine("READY");
  const bool tcp = state.range(0) == 0;
  const uint16_t port = peerPort(peer, tcp);
  const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(port) +
                          (tcp ? ";transport=tcp" : ";transport=udp");
  state.SetLabel(tcp ? "tcp" : "udp");
  std::vector<double> samples;
  for (auto _ : state) {
    const size_t before = log.calls().size();
    int call = -1;
    const auto start = Clock::now();
    if (makeCall(acc, uri, &call) != kSuccess) return state.SkipWithError("makeCall");
    log.waitFor([&] {
      const auto calls = log.calls();
      for (size_t i = before; i < calls.size(); ++i)
        if (calls[i].event.state == InviteState::Confirmed) return true;
      return false;
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    hangupCall(call);
    log.waitFor([] { return callCount() == 0; });
  }
  reportMs(state, samples);
  destroy();
}

void BM_BaresipCallSetup(benchmark::State &state) {
  testsupport::TempDir dir;
  Baresip callee = startBaresip(dir, "bob", "<sip:bob@127.0.0.1;transport=tcp>;regint=0;answermode=auto");
  Baresip caller = startBaresip(dir, "alice", "<sip:alice@127.0.0.1;transport=tcp>;regint=0");
  BaresipControl control(caller.ctrlPort);
  if (!control.ok()) return state.SkipWithError("baresip control");
  const bool tcp = state.range(0) == 0;
  const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(callee.sipPort) +
                          (tcp ? ";transport=tcp" : ";transport=udp");
  state.SetLabel(tcp ? "tcp" : "udp");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    control.send("dial", uri);
    if (!control.waitEvent("CALL_ESTABLISHED", std::chrono::seconds(10)))
      return state.SkipWithError("no CALL_ESTABLISHED");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    control.send("hangup", "");
    control.waitEvent("CALL_CLOSED", std::chrono::seconds(10));
  }
  reportMs(state, samples);
}

void BM_StackRegistration(benchmark::State &state) {
  testsupport::TempDir dir;
  uint16_t port = 0;
  auto kamailio = startKamailioRegistrar(dir.path(), kPassword, &port);
  EventLog log;
  if (startStack(log, nullptr, nullptr) != kSuccess) return state.SkipWithError("stack");
  std::vector<double> samples;
  for (auto _ : state) {
    AccountConfig account;
    account.id = "sip:alice@127.0.0.1";
    account.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
    account.credentials.push_back({"*", "digest", "alice", 0, kPassword});
    const size_t before = log.registrations().size();
    int acc = -1;
    const auto start = Clock::now();
    addAccount(account, true, &acc);
    if (!log.waitFor([&] { return log.registrations().size() > before; }))
      return state.SkipWithError("no registration outcome");
    if (log.registrations().back().second.statusCode != 200)
      return state.SkipWithError("registration refused");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    deleteAccount(acc);
  }
  reportMs(state, samples);
  destroy();
}

void BM_BaresipRegistration(benchmark::State &state) {
  testsupport::TempDir dir;
  uint16_t port = 0;
  auto kamailio = startKamailioRegistrar(dir.path(), kPassword, &port);
  Baresip b = startBaresip(dir, "alice", "");
  BaresipControl control(b.ctrlPort);
  if (!control.ok()) return state.SkipWithError("baresip control");
  const std::string aor = "<sip:alice@127.0.0.1;transport=tcp>;auth_pass=" + std::string(kPassword) +
                          ";outbound=\\\"sip:127.0.0.1:" + std::to_string(port) +
                          ";transport=tcp\\\";regint=300";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    control.send("uanew", aor);
    if (!control.waitEvent("REGISTER_OK", std::chrono::seconds(10)))
      return state.SkipWithError("no REGISTER_OK");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    control.send("uadel", "sip:alice@127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reportMs(state, samples);
}

// The same SIPp caller against each user agent (both answer at once with 180 and 200 and start
// their audio): the time from SIPp's INVITE to the 200 it receives, over `calls` calls one after
// the other. `callee` 0 is our stack (a `sipstack_peer` process), 1 baresip.
void BM_SippCallSetup(benchmark::State &state) {
  testsupport::TempDir dir;
  const bool ours = state.range(0) == 0;
  const bool tcp = state.range(1) == 0;
  std::unique_ptr<InteractivePeer> peer;
  Baresip baresip;
  uint16_t port = 0;
  if (ours) {
    peer = std::make_unique<InteractivePeer>(
        std::vector<std::string>{stackPeerPath(), "--user", "bob", "--auto-answer"});
    if (!peer->waitLine("READY")) return state.SkipWithError("sipstack_peer");
    port = peerPort(*peer, tcp);
  } else {
    baresip = startBaresip(dir, "bob", "<sip:bob@127.0.0.1>;regint=0;answermode=auto");
    port = baresip.sipPort;
  }
  state.SetLabel(std::string(ours ? "sipstack" : "baresip") + (tcp ? " tcp" : " udp"));
  constexpr int kCalls = 20;
  const auto workDir = dir / "sipp";
  std::filesystem::create_directories(workDir);
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::string> command =
        sippCommand(std::string(KALMI_SOURCE_DIR) + "/benchmarks/sipstack/sipp_uac_call.xml", freePort());
    command.insert(command.end(), {"-s", "bob", "-t", tcp ? "t1" : "u1", "-m", std::to_string(kCalls), "-l", "1",
                                   "-trace_rtt", "-rtt_freq", "1", "-timeout", "60", "-timeout_error", "-nostdin",
                                   "127.0.0.1:" + std::to_string(port)});
    PeerProcess sipp(command, workDir / "sipp.log", workDir);
    if (sipp.waitExit(std::chrono::seconds(90)) != 0) return state.SkipWithError("sipp failed");
    // <scenario>_<pid>_rtt.csv: "date_ms;response_time_ms;rtd_name" per call.
    std::vector<double> samples;
    for (const auto &entry : std::filesystem::directory_iterator(workDir)) {
      if (entry.path().string().find("_rtt.csv") == std::string::npos) continue;
      std::ifstream csv(entry.path());
      std::string line;
      while (std::getline(csv, line)) {
        const size_t first = line.find(';');
        if (first == std::string::npos || line.find("setup") == std::string::npos) continue;
        samples.push_back(std::atof(line.c_str() + first + 1));
      }
      std::filesystem::remove(entry.path());
    }
    if (samples.size() != static_cast<size_t>(kCalls)) return state.SkipWithError("rtt file");
    double sum = 0;
    for (double v : samples) sum += v;
    state.SetIterationTime(sum / samples.size() / 1000.0);
    all.insert(all.end(), samples.begin(), samples.end());
  }
  reportMs(state, all);
}

}  // namespace

// Arguments: callee (0 our stack, 1 baresip), transport (0 TCP, 1 UDP).
BENCHMARK(BM_SippCallSetup)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Argument 0: TCP, 1: UDP.
BENCHMARK(BM_StackCallSetup)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaresipCallSetup)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackRegistration)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaresipRegistration)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
