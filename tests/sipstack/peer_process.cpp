// Test helpers for the SIP stack tests.
#include "peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

namespace sipstacktest {

namespace {

// In a forked child: replaces the process with argv[0] (looked up in PATH), or exits 127.
[[noreturn]] void execArgv(std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (auto &arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::filesystem::path &logFile,
                         const std::filesystem::path &workDir)
    : m_log(logFile) {
  m_pid = fork();
  if (m_pid == 0) {
    setpgid(0, 0);
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execArgv(argv);
  }
  if (m_pid > 0) setpgid(m_pid, m_pid);
}

PeerProcess::~PeerProcess() { stop(); }

int PeerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PeerProcess::stop() {
  if (m_pid <= 0) return;
  kill(-m_pid, SIGTERM);
  if (waitExit(std::chrono::seconds(3)) == -1 && m_pid > 0) {
    kill(-m_pid, SIGKILL);
    waitExit(std::chrono::seconds(3));
  }
}

std::string PeerProcess::output() const {
  std::ifstream in(m_log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

sipstack::StackCallbacks EventLog::callbacks() {
  sipstack::StackCallbacks cb;
  cb.onCallState = [this](int id, const sipstack::CallEvent &event) {
    std::function<void(int, const sipstack::CallEvent &)> hook;
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back({id, event});
      ++m_version;
      hook = m_hook;
    }
    if (hook) hook(id, event);
    m_changed.notify_all();
  };
  // Records one callback under the lock and wakes the waiters.
  auto record = [this](auto change) {
    {
      std::lock_guard lock(m_mutex);
      change();
      ++m_version;
    }
    m_changed.notify_all();
  };
  cb.onIncomingCall = [this, record](int acc, int id) { record([&] { m_incoming.emplace_back(acc, id); }); };
  cb.onCallMediaState = [this, record](int id) { record([&] { m_media.push_back(id); }); };
  cb.onRegState = [this, record](int acc, const sipstack::RegistrationEvent &event) {
    record([&] { m_regs.emplace_back(acc, event); });
  };
  cb.onBuddyState = [this, record](int id) { record([&] { m_buddies.push_back(id); }); };
  cb.onCallTransferStatus = [this, record](int id, int code, bool final) {
    record([&] { m_transfers.push_back({id, code, final}); });
  };
  cb.onCallOfferRefused = [this, record](int id, int code) { record([&] { m_offerRefusals.emplace_back(id, code); }); };
  return cb;
}

bool EventLog::waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(m_mutex);
      seen = m_version;
    }
    // The condition may take the lock itself, so it runs without it; a change in between
    // shows as a new version and ends the wait at once.
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                         [&] { return m_version != seen; });
  }
}

bool EventLog::waitCallState(int callId, sipstack::InviteState state,
                             std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        for (const auto &record : calls()) {
          if (record.callId == callId && record.event.state == state) return true;
        }
        return false;
      },
      timeout);
}

std::vector<EventLog::CallRecord> EventLog::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<std::pair<int, int>> EventLog::incoming() const {
  std::lock_guard lock(m_mutex);
  return m_incoming;
}

std::vector<std::pair<int, sipstack::RegistrationEvent>> EventLog::registrations() const {
  std::lock_guard lock(m_mutex);
  return m_regs;
}

std::vector<int> EventLog::buddyEvents() const {
  std::lock_guard lock(m_mutex);
  return m_buddies;
}

std::vector<EventLog::TransferRecord> EventLog::transfers() const {
  std::lock_guard lock(m_mutex);
  return m_transfers;
}

std::vector<std::pair<int, int>> EventLog::offerRefusals() const {
  std::lock_guard lock(m_mutex);
  return m_offerRefusals;
}

int EventLog::mediaEvents(int callId) const {
  std::lock_guard lock(m_mutex);
  int count = 0;
  for (int id : m_media) count += id == callId;
  return count;
}

void EventLog::setCallHook(std::function<void(int, const sipstack::CallEvent &)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

void EventLog::recordText(std::vector<std::string> &texts, const std::string &text) {
  {
    std::lock_guard lock(m_mutex);
    texts.push_back(text);
    ++m_version;
  }
  m_changed.notify_all();
}

void EventLog::recordLogLine(const std::string &line) { recordText(m_logLines, line); }

std::vector<std::string> EventLog::logLines() const {
  std::lock_guard lock(m_mutex);
  return m_logLines;
}

void EventLog::recordSentMessage(const std::string &text) { recordText(m_sent, text); }

std::vector<std::string> EventLog::sentMessages() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

namespace {

// Takes the text of a sent message from the stack's trace line ("TX <n> bytes to ...:\n<text>
// --end msg--"); false for other lines.
bool sentMessageOf(const std::string &line, std::string *text) {
  static const std::string kEnd = "--end msg--";
  if (line.rfind("TX ", 0) != 0) return false;
  const size_t begin = line.find(":\n");
  const size_t end = line.rfind(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin + 2) return false;
  *text = line.substr(begin + 2, end - begin - 2);
  return true;
}

void recordLine(EventLog &log, int level, const std::string &line) {
  std::string sent;
  if (level <= 3) log.recordLogLine(line);
  else if (sentMessageOf(line, &sent)) log.recordSentMessage(sent);
}

}  // namespace

sipstack::Status startStack(EventLog &log, uint16_t *tcpPort, uint16_t *udpPort,
                            const std::string &userAgent, unsigned transferNotifyTimeoutMs) {
  sipstack::StackConfig settings;
  settings.userAgent = userAgent;
  settings.transferNotifyTimeoutMs = transferNotifyTimeoutMs;
  return startStack(log, settings, tcpPort, udpPort, false);
}

sipstack::Status startStack(EventLog &log, const sipstack::StackConfig &settings, uint16_t *tcpPort,
                            uint16_t *udpPort, bool recordLog) {
  using namespace sipstack;
  Status status = create();
  if (status != kSuccess) return status;
  StackConfig config = settings;
  config.callbacks = log.callbacks();
  LoggingConfig logging;
  logging.level = 0;
  if (recordLog) {
    logging.level = 4;
    logging.messageLogging = true;
    logging.onLog = [&log](int level, const std::string &line) { recordLine(log, level, line); };
  }
  if (getenv("SIPSTACK_TEST_LOG")) {
    logging.level = 7;
    logging.messageLogging = true;
    logging.onLog = [&log, recordLog](int level, const std::string &line) {
      if (recordLog) recordLine(log, level, line);
      fprintf(stderr, "%s", line.c_str());
    };
  }
  status = init(config, logging);
  if (status != kSuccess) return status;
  TransportConfig transport;
  transport.bindAddress = "127.0.0.1";
  int tcpId = -1;
  int udpId = -1;
  status = createTransport(TransportType::Tcp, transport, &tcpId);
  if (status != kSuccess) return status;
  status = createTransport(TransportType::Udp, transport, &udpId);
  if (status != kSuccess) return status;
  TransportInfo info;
  if (getTransportInfo(tcpId, &info) == kSuccess && tcpPort) *tcpPort = info.localPort;
  if (getTransportInfo(udpId, &info) == kSuccess && udpPort) *udpPort = info.localPort;
  return start();
}

std::string scenarioPath(const std::string &name) {
  return std::string(KALMI_SOURCE_DIR) + "/tests/sipstack/scenarios/" + name;
}

std::vector<std::string> sippCommand(const std::string &scenarioFile, uint16_t sipPort) {
  return {"sipp", "-sf", scenarioFile, "-i", "127.0.0.1", "-p", std::to_string(sipPort),
          "-mp", std::to_string(freePort(kSippMediaPorts))};
}

std::unique_ptr<PeerProcess> startSippServer(const std::string &scenario, const std::filesystem::path &dir,
                                             uint16_t *port, bool *listening, const std::vector<std::string> &extra) {
  *port = freePort();
  std::vector<std::string> argv = sippCommand(scenarioPath(scenario), *port);
  argv.insert(argv.end(), {"-t", "t1", "-m", "1", "-timeout", "20", "-timeout_error", "-nostdin"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto sipp = std::make_unique<PeerProcess>(argv, dir / (scenario + ".log"), dir);
  *listening = waitListening(*port);
  return sipp;
}

}  // namespace sipstacktest

namespace sipstacktest {
bool waitListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
}  // namespace sipstacktest

namespace sipstacktest {

InteractivePeer::InteractivePeer(std::vector<std::string> argv) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    setpgid(0, 0);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execArgv(argv);
  }
  if (m_pid > 0) setpgid(m_pid, m_pid);
  close(toChild[0]);
  close(fromChild[1]);
  m_in = toChild[1];
  m_out = fromChild[0];
  m_reader = std::thread([this] { readLoop(); });
}

InteractivePeer::~InteractivePeer() {
  if (m_in >= 0) {
    (void)!write(m_in, "quit\n", 5);
    close(m_in);
  }
  if (m_pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_out >= 0) close(m_out);
}

void InteractivePeer::readLoop() {
  std::string pending;
  char buf[1024];
  while (true) {
    const ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(pending.substr(0, nl));
      }
      pending.erase(0, nl + 1);
      m_changed.notify_all();
    }
  }
}

std::string InteractivePeer::command(const std::string &line, std::chrono::milliseconds timeout) {
  const std::string text = line + "\n";
  if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  std::unique_lock lock(m_mutex);
  std::string result;
  m_changed.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const std::string &l : m_lines) {
      if (l.rfind("EVT ", 0) == 0 || l.rfind("READY", 0) == 0) continue;
      if (seen++ == m_replies) {
        result = l;
        return true;
      }
    }
    return false;
  });
  if (!result.empty()) ++m_replies;
  return result;
}

bool InteractivePeer::waitLine(const std::string &prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    for (const std::string &l : m_lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  });
}

std::vector<std::string> InteractivePeer::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::string stackPeerPath() {
  return std::string(KALMI_BINARY_DIR) + "/tests/sipstack/sipstack_peer";
}

}  // namespace sipstacktest

namespace sipstacktest {

std::unique_ptr<PeerProcess> startKamailio(const KamailioConfig &config,
                                           const std::filesystem::path &dir, uint16_t *port) {
  if (*port == 0) *port = freePort();
  std::filesystem::create_directories(dir);
  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/sipstack/kamailio/" + config.file);
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(*port));
  cfg = std::regex_replace(cfg, std::regex("@PASSWORD@"), config.password);
  for (const auto &[name, value] : config.fill)
    cfg = std::regex_replace(cfg, std::regex("@" + name + "@"), value);
  std::ofstream(dir / "kamailio.cfg") << cfg;
  std::vector<std::string> argv{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E",
                                "-L", "/usr/lib/x86_64-linux-gnu/kamailio/modules", "-Y",
                                dir.string(), "-w", dir.string(), "-m", "32", "-M", "8"};
  for (const std::string &define : config.defines) {
    argv.push_back("-A");
    argv.push_back(define);
  }
  auto kamailio = std::make_unique<PeerProcess>(argv, dir / "kamailio.log", dir);
  if (!kamailio->started() || !waitListening(*port)) return nullptr;
  return kamailio;
}

std::unique_ptr<PeerProcess> startKamailioRegistrar(const std::filesystem::path &dir,
                                                    const std::string &password, uint16_t *port,
                                                    const std::vector<std::string> &defines) {
  KamailioConfig config;
  config.password = password;
  config.defines = defines;
  return startKamailio(config, dir, port);
}

std::string kamailioOutput(const std::filesystem::path &dir) {
  std::ifstream in(dir / "kamailio.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sipstacktest

namespace sipstacktest {

std::unique_ptr<PeerProcess> startBaresip(const std::filesystem::path &dir, const std::string &user,
                                          const std::string &audioPlayer, const std::string &audioSource,
                                          const std::vector<std::string> &commands, uint16_t *port) {
  *port = freePort(2);  // SIP, and TLS on the next port
  const int rtpBase = freePort(41);
  std::filesystem::create_directories(dir);
  const bool pulse = audioPlayer.rfind("pulse", 0) == 0;
  std::ofstream(dir / "config") << "poll_method epoll\n"
                                << "sip_listen 127.0.0.1:" << *port << "\n"
                                << "module_path /usr/lib/baresip/modules\n"
                                << "module g711.so\nmodule aufile.so\n"
                                << (pulse ? "module pulse.so\n" : "") << "module account.so\nmodule menu.so\n"
                                << "audio_player " << audioPlayer << "\n"
                                << "audio_source aufile," << audioSource << "\n"
                                << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
  std::ofstream(dir / "accounts") << "<sip:" << user << "@127.0.0.1;transport=tcp>;regint=0;answermode=auto\n";
  std::vector<std::string> argv{"baresip", "-f", dir.string(), "-n", "127.0.0.1"};
  for (const auto &command : commands) {
    argv.push_back("-e");
    argv.push_back(command);
  }
  auto baresip = std::make_unique<PeerProcess>(argv, dir / "log.txt", dir);
  if (!baresip->started() || !waitListening(*port)) return nullptr;
  return baresip;
}

std::string baresipReceivedDigits(const std::string &output) {
  // One "received event: 'D' (end=1)" line per digit that ended.
  const std::string mark = "received event: '";
  std::string received;
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    if (output.compare(at + mark.size() + 1, 8, "' (end=1") == 0) received += output[at + mark.size()];
  }
  return received;
}

}  // namespace sipstacktest
