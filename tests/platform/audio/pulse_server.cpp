// Private sound servers: fork/exec with their own HOME and runtime paths, readiness by pactl.
#include "platform/audio/pulse_server.h"

#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "support/run_command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char **environ;

namespace testsupport {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Ends one process this object started: `sig`, then SIGKILL after two seconds.
void endProcess(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::string infoField(const std::string &info, const std::string &field) {
  std::istringstream in(info);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
  return {};
}

}  // namespace

const char *soundServerName(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

std::vector<SoundServerKind> soundServerKinds() {
  const char *only = std::getenv("KALMI_SOUND_SERVERS");
  std::vector<SoundServerKind> kinds;
  for (auto kind : {SoundServerKind::PulseAudio, SoundServerKind::PipeWire})
    if (!only || !*only || std::strstr(only, soundServerName(kind))) kinds.push_back(kind);
  return kinds;
}

SoundServer::SoundServer(SoundServerKind kind, const std::vector<std::string> &sinks, bool startNow)
    : m_kind(kind), m_sinks(sinks) {
  std::filesystem::create_directories(m_dir / "run" / "pulse");
  std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
  // pipewire-pulse listens at <runtime>/pulse/native; PulseAudio is told where.
  m_socket = kind == SoundServerKind::PipeWire ? (m_dir / "run" / "pulse" / "native").string()
                                               : (m_dir / "native").string();
  if (const char *old = getenv("PULSE_SERVER")) {
    m_oldServer = old;
    m_hadOldServer = true;
  }
  setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);
  if (kind == SoundServerKind::PipeWire && !startSessionBus()) return;
  if (startNow) start();
}

SoundServer::~SoundServer() {
  stop();
  endProcess(m_busPid, SIGTERM);
  if (m_hadOldServer)
    setenv("PULSE_SERVER", m_oldServer.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

pid_t SoundServer::spawn(const std::vector<std::string> &argv) const {
  const std::string home = m_dir.path().string();
  const std::string run = (m_dir / "run").string();
  // The environment is made before fork: the child only execs.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key == "HOME" || key.rfind("XDG_", 0) == 0 || key.rfind("PULSE_", 0) == 0 || key.rfind("PIPEWIRE_", 0) == 0 ||
        key == "DBUS_SESSION_BUS_ADDRESS" || key == "DISPLAY")
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_RUNTIME_DIR=" + run);
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_STATE_HOME=" + home + "/state");
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("PULSE_RUNTIME_PATH=" + run + "/pulse");
  env.push_back("PULSE_STATE_PATH=" + home + "/state");
  // PulseAudio gets no session bus: every private server would claim the same bus name there,
  // and the second to start would exit. PipeWire's processes share one of their own.
  if (!m_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string logPath = home + "/" + std::filesystem::path(argv[0]).filename().string() + ".log";
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  if (log >= 0) close(log);
  return pid;
}

bool SoundServer::startSessionBus() {
  const std::string socket = (m_dir / "bus").string();
  m_busPid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
  if (m_busPid <= 0) return false;
  if (!waitFor([&] { return std::filesystem::exists(socket) || exited(m_busPid); }, kStartTimeout) ||
      !std::filesystem::exists(socket))
    return false;
  m_bus = "unix:path=" + socket;
  return true;
}

bool SoundServer::start() {
  if (m_ready) return true;
  if (m_kind == SoundServerKind::PulseAudio) {
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
    for (const auto &s : m_sinks) {
      argv.push_back("-L");
      argv.push_back("module-null-sink sink_name=" + s + " sink_properties=device.description=" + s);
    }
    m_pids.push_back(spawn(argv));
  } else {
    if (m_bus.empty()) return false;
    writePipeWireSinks();
    m_pids.push_back(spawn({"pipewire"}));
    const auto core = m_dir / "run" / "pipewire-0";
    if (!waitFor([&] { return std::filesystem::exists(core) || exited(m_pids[0]); }, kStartTimeout)) return false;
    m_pids.push_back(spawn({"wireplumber"}));
    m_pids.push_back(spawn({"pipewire-pulse"}));
  }
  m_ready = waitReady();
  if (!m_ready) {
    reportFailedStart();
    return false;
  }
  if (m_kind == SoundServerKind::PulseAudio) {
    // A desktop's sound server runs its main thread, which moves every client's audio, with
    // real-time priority (rtkit); this one has no rtkit, so give it that where allowed, or the
    // tests hear the gaps of a sound server starved by a busy machine. (PipeWire's own rt
    // module raises its data thread.)
    sched_param param{};
    param.sched_priority = 5;
    sched_setscheduler(m_pids[0], SCHED_RR | SCHED_RESET_ON_FORK, &param);
  }
  m_startedBefore = true;
  keepSinksAwake();
  return m_ready;
}

// PipeWire makes the null sinks itself as it starts, as a desktop's devices are there when the
// session manager starts: WirePlumber knows them before any client can ask for them.
void SoundServer::writePipeWireSinks() const {
  const auto folder = m_dir / "config" / "pipewire" / "pipewire.conf.d";
  std::filesystem::create_directories(folder);
  std::ofstream conf(folder / "null-sinks.conf");
  conf << "context.objects = [\n";
  for (const auto &s : m_sinks)
    conf << "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = \"" << s
         << "\" node.description = \"" << s
         << "\" media.class = \"Audio/Sink\" audio.position = [ FL FR ] monitor.channel-volumes = true } }\n";
  conf << "]\n";
}

bool SoundServer::waitReady() {
  auto running = [&] {
    for (pid_t p : m_pids)
      if (p <= 0 || kill(p, 0) != 0) return false;
    return true;
  };
  bool answered = waitFor(
      [&] {
        if (!running() || !std::filesystem::exists(m_socket)) return false;
        bool ok = false;
        pactl({"info"}, &ok);
        return ok;
      },
      kStartTimeout);
  if (!answered || m_kind == SoundServerKind::PulseAudio) return answered;
  // WirePlumber picks a default once it runs its policy (the first sink on the first start, the
  // one it remembers after that); until then the default is a placeholder (auto_null,
  // @DEFAULT_SINK@) and new streams are left unlinked.
  auto defaultSink = [&] { return infoField(pactl({"info"}), "Default Sink"); };
  if (!waitFor(
          [&] {
            const std::string sink = defaultSink();
            return std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end() ||
                   (m_sinks.empty() && !sink.empty() && sink != "auto_null");
          },
          kStartTimeout))
    return false;
  if (m_startedBefore || m_sinks.empty()) return true;
  return setDefaultSink(m_sinks[0]) && waitFor([&] { return defaultSink() == m_sinks[0]; }, kStartTimeout);
}

// Says on standard error what the server printed, so that a test that could not start one
// shows why.
void SoundServer::reportFailedStart() const {
  std::fprintf(stderr, "%s did not start; pactl info:\n%s\n", soundServerName(m_kind), pactl({"info"}).c_str());
  for (const auto &entry : std::filesystem::directory_iterator(m_dir.path())) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 3000) text = text.substr(text.size() - 3000);
    std::fprintf(stderr, "--- %s:\n%s\n", entry.path().filename().c_str(), text.c_str());
  }
}

void SoundServer::keepSinksAwake() {
  if (m_kind != SoundServerKind::PulseAudio) return;
  m_keeperContext = std::make_shared<platform::audio::PulseContext>();
  if (m_keeperContext->connect("latency keeper") != 0) return;
  for (const auto &s : m_sinks) {
    std::unique_ptr<platform::audio::PcmCapture> keeper;
    if (platform::audio::PcmCapture::open(m_keeperContext, s + ".monitor", 8000, keeper) == 0)
      m_keepers.push_back(std::move(keeper));
  }
  // Data flows once each sink has finished the long block it was in.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (auto &k : m_keepers)
    while (k->available() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SoundServer::stop(bool crash) {
  m_keepers.clear();
  m_keeperContext.reset();
  // The Pulse server first, then the session manager, then PipeWire itself.
  for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) endProcess(*it, crash ? SIGKILL : SIGTERM);
  m_pids.clear();
  m_ready = false;
  // A killed server leaves its sockets behind, and the next start would wait for nothing.
  std::error_code ec;
  std::filesystem::remove(m_socket, ec);
  for (const auto &entry : std::filesystem::directory_iterator(m_dir / "run", ec))
    if (entry.path().filename().string().rfind("pipewire-", 0) == 0) std::filesystem::remove(entry.path(), ec);
}

std::string SoundServer::pactl(const std::vector<std::string> &args, bool *success) const {
  std::vector<std::string> argv = {"timeout", "5", "pactl", "--server=unix:" + m_socket};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = runCommand(argv);
  if (success) *success = r.exitCode == 0;
  return r.exitCode == 0 ? r.out : std::string();
}

int SoundServer::addNullSink(const std::string &name) {
  bool ok = false;
  std::string out = pactl({"load-module", "module-null-sink", "sink_name=" + name,
                           "sink_properties=device.description=" + name},
                          &ok);
  return ok ? std::atoi(out.c_str()) : -1;
}

bool SoundServer::removeModule(int module) {
  bool ok = false;
  pactl({"unload-module", std::to_string(module)}, &ok);
  return ok;
}

bool SoundServer::setDefaultSink(const std::string &name) {
  bool ok = false;
  pactl({"set-default-sink", name}, &ok);
  return ok;
}

std::string SoundServer::streamBlock(const std::string &list, const std::string &mediaName) const {
  const std::string text = pactl({"list", list});
  const size_t at = text.find("media.name = \"" + mediaName + "\"");
  if (at == std::string::npos) return "";
  // From its number in the heading ("Sink Input #3") to the next heading.
  const size_t start = text.rfind(" #", at), end = text.find(" #", at);
  if (start == std::string::npos) return "";
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool SoundServer::moveSinkInput(const std::string &mediaName, const std::string &sink) const {
  const std::string block = streamBlock("sink-inputs", mediaName);
  if (block.empty()) return false;
  bool ok = false;
  pactl({"move-sink-input", std::to_string(std::atoi(block.c_str() + 2)), sink}, &ok);
  return ok;
}

double SoundServer::streamLatencyMs(const std::string &list, const std::string &mediaName) const {
  const std::string block = streamBlock(list, mediaName);
  const size_t key = block.find("node.latency = \"");
  unsigned num = 0, denom = 0;
  if (key == std::string::npos || std::sscanf(block.c_str() + key, "node.latency = \"%u/%u\"", &num, &denom) != 2 ||
      denom == 0)
    return -1;
  return 1000.0 * num / denom;
}

}  // namespace testsupport
