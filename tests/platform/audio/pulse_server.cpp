// Private PulseAudio daemon: fork/exec with its own HOME and runtime paths, readiness by pactl.
#include "platform/audio/pulse_server.h"

#include "platform/audio/pcm_stream.h"
#include "platform/audio/pulse_context.h"
#include "support/run_command.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testsupport {

PulseServer::PulseServer(const std::vector<std::string> &sinks) {
  auto run = m_dir / "run";
  std::filesystem::create_directories(run / "pulse");
  m_socket = (m_dir / "native").string();
  std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
                                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
  for (const auto &s : sinks) {
    argv.push_back("-L");
    argv.push_back("module-null-sink sink_name=" + s + " sink_properties=device.description=" + s);
  }
  std::string home = m_dir.path().string();
  m_pid = fork();
  if (m_pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (run / "pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (home + "/state").c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (m_pid < 0) return;
  if (const char *old = getenv("PULSE_SERVER")) {
    m_oldServer = old;
    m_hadOldServer = true;
  }
  setenv("PULSE_SERVER", ("unix:" + m_socket).c_str(), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(m_socket)) {
      bool success = false;
      pactl({"info"}, &success);
      if (success) {
        m_ready = true;
        break;
      }
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!m_ready) return;
  // A desktop's sound server runs its main thread, which moves every client's audio, with
  // real-time priority (rtkit); this one has no rtkit, so give it that where allowed, or the
  // tests hear the gaps of a sound server starved by a busy machine.
  sched_param param{};
  param.sched_priority = 5;
  sched_setscheduler(m_pid, SCHED_RR | SCHED_RESET_ON_FORK, &param);
  m_keeperContext = std::make_shared<platform::audio::PulseContext>();
  if (m_keeperContext->connect("latency keeper") != 0) return;
  for (const auto &s : sinks) {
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

PulseServer::~PulseServer() {
  m_keepers.clear();
  m_keeperContext.reset();
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_hadOldServer)
    setenv("PULSE_SERVER", m_oldServer.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

std::string PulseServer::pactl(const std::vector<std::string> &args, bool *success) const {
  std::vector<std::string> argv = {"timeout", "5", "pactl", "--server=unix:" + m_socket};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = runCommand(argv);
  if (success) *success = r.exitCode == 0;
  return r.exitCode == 0 ? r.out : std::string();
}

int PulseServer::addNullSink(const std::string &name) {
  bool ok = false;
  std::string out = pactl({"load-module", "module-null-sink", "sink_name=" + name,
                           "sink_properties=device.description=" + name},
                          &ok);
  return ok ? std::atoi(out.c_str()) : -1;
}

bool PulseServer::removeModule(int module) {
  bool ok = false;
  pactl({"unload-module", std::to_string(module)}, &ok);
  return ok;
}

bool PulseServer::setDefaultSink(const std::string &name) {
  bool ok = false;
  pactl({"set-default-sink", name}, &ok);
  return ok;
}

}  // namespace testsupport
