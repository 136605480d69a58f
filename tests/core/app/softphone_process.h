// The real softphone program in a folder of its own: a copy of the program folder under a
// unique program name, a private XDG_CONFIG_HOME, a private XDG_RUNTIME_DIR (where its log is)
// and a deployment file of the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "sipstack/peer_process.h"
#include "support/temp_dir.h"

namespace apptest {

class SoftphoneInstall {
 public:
  // `extraDeployment` lines are appended to the deployment file.
  explicit SoftphoneInstall(const std::string &extraDeployment = {});
  ~SoftphoneInstall();

  const std::filesystem::path &dir() const { return m_dir.path(); }
  std::filesystem::path program() const { return m_bin / m_name; }
  const std::string &name() const { return m_name; }
  // The log in the runtime folder that Start gives the program.
  std::filesystem::path logFile() const { return runtimeDir() / (m_name + ".log"); }
  std::filesystem::path runtimeDir() const { return m_dir / "run"; }
  std::filesystem::path configDir() const { return m_dir / "config" / m_name; }
  std::filesystem::path deploymentFile() const { return m_dir / "deployment.conf"; }

  // Starts the program with the test's environment plus `env` (XDG_RUNTIME_DIR is runtimeDir()
  // unless `env` names another); its output goes to `outputName`. `wrap`, when given, turns the
  // program's command into the one that is run (which keeps its process id), e.g. SilentDns::wrap.
  using CommandWrap = std::function<std::vector<std::string>(const std::vector<std::string> &)>;
  std::unique_ptr<sipstacktest::PeerProcess> Start(const std::map<std::string, std::string> &env = {},
                                                   const std::string &outputName = "program.out",
                                                   const CommandWrap &wrap = {});

  std::string Log() const;
  // Waits (generous limit) until the log holds `text`; true when it does.
  bool WaitLog(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // The UI server's port from the log, 0 when not there yet.
  int Port() const;
  // Where a client reaches the UI server, "127.0.0.1:<port>" or "[::1]:<port>" (the program takes
  // IPv6 loopback when the port is taken on IPv4), from the page address in the log; empty when
  // not there yet.
  std::string UiEndpoint() const;
  // A key of the (encrypted) settings file, read with the test's key; nullopt when missing.
  std::optional<std::string> Setting(const std::string &group, const std::string &key) const;
  // Writes a key into the settings file (created when missing) before the program starts.
  bool WriteSetting(const std::string &group, const std::string &key, const std::string &value) const;

 private:
  testsupport::TempDir m_dir;
  std::string m_name;
  std::filesystem::path m_bin;
};

// Runs a Node script from this folder, behind `prefix` when given (a command that runs another,
// such as setpriv); returns its output and exit code.
struct NodeResult {
  int exitCode;
  std::string out;
};
NodeResult RunNode(const std::string &script, const std::vector<std::string> &args,
                   const std::vector<std::string> &prefix = {});

// Evaluates `expression` in the program's page through its DevTools port (page_driver.js) until
// the result contains `want`, `limit` at most; the last result goes to `*last` when it never does.
bool WaitPage(const std::string &devtools, const std::string &expression, const std::string &want,
              std::string *last = nullptr, std::chrono::seconds limit = std::chrono::seconds(60));

// The program's page through its DevTools port (page_driver.js).
class PageDriver {
 public:
  explicit PageDriver(int devtoolsPort) : m_port(std::to_string(devtoolsPort)) {}
  // The JSON result of `expression` evaluated in the page (promises awaited).
  std::string Eval(const std::string &expression) const;
  // WaitPage on this page.
  bool WaitFor(const std::string &expression, const std::string &want, std::string *last = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Clicks the element that `selector` finds; false when there is none.
  bool Click(const std::string &selector) const;
  // Writes the page as a PNG into the build's test-artifacts folder.
  bool Screenshot(const std::string &name) const;
  // Reloads the page; what its console reported meanwhile, as JSON.
  std::string ReloadConsole() const;

 private:
  std::string m_port;
};

// Lines of `log` in order, with the time stamp cut off.
std::vector<std::string> LogLines(const std::string &log);

// True when the lines hold `expected` in this order (other lines between them allowed).
bool InOrder(const std::vector<std::string> &lines, const std::vector<std::string> &expected, std::string *missing);

}  // namespace apptest
