/*
 * Gives each test its own install of the built program in a temporary folder, with a deployment
 * file made of fixed test entries plus the test's own lines, and starts the program there with a
 * per-start environment that is put back afterwards. The install is then read back from outside:
 * the log file, the encrypted settings (read with the same deployment file) and the UI endpoint
 * found in the log. RunNode runs the node scripts from the source tree, and PageDriver drives the
 * page through page_driver.js over the devtools port, polling until an expected text appears.
 * LogLines and InOrder drop each log line's time prefix and check that expected line starts appear
 * in order.
 */
#include "softphone_process.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/settings_secrets.h"
#include "support/run_command.h"

namespace apptest {

namespace {

// A file that cannot be opened reads as an empty string, so Log returns empty before the program
// has written anything.
std::string readFile(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test process reads the settings with the same deployment file as the program.
const char *const TestDeployment =
    "SettingsKey = Tk4rW8pZq1Ls6Vn3\n"
    "SettingsIV = hex:0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
    "PayloadKey = Qa1Ws2Ed3Rf4Tg5Y\n"
    "PayloadIv = Hu6Jk7Lm8Nb9Vc0X\n"
    "CrmHost = crm.invalid\n"
    "CrmApiKey = 0\n"
    "DefaultPortalUrl = https://portal.invalid\n"
    "SipTransportAddress = 127.0.0.1\n";

}  // namespace

SoftphoneInstall::SoftphoneInstall(const std::string &extraDeployment) {
  // The process id keeps parallel test processes apart, and the counter keeps installs within one
  // process apart; m_name also names the settings file.
  static std::atomic<int> counter{0};
  m_name = "kalmi-dialcraft-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  m_bin = m_dir / "bin";
  const std::filesystem::path built = std::filesystem::path(KALMI_BINARY_DIR) / "bin" / "dialcraft";
  std::filesystem::create_directories(m_bin / "resources");
  std::filesystem::copy_file(built / "kalmi-dialcraft", program());
  for (const char *file : {"index.html", "ringtone.wav", "dial.wav", "busy3.wav"})
    std::filesystem::copy_file(built / "resources" / file, m_bin / "resources" / file);
  // The test's extra lines come after the fixed ones. The variable is set in the test process
  // itself, so the program started later inherits it and the test's own settings reads use the
  // same file.
  std::ofstream(deploymentFile()) << TestDeployment << extraDeployment;
  ::setenv("KALMI_DEPLOYMENT_FILE", deploymentFile().c_str(), 1);
  // Owner-only access, as an XDG runtime folder requires.
  std::filesystem::create_directory(runtimeDir());
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
}

SoftphoneInstall::~SoftphoneInstall() = default;

std::unique_ptr<sipstacktest::PeerProcess> SoftphoneInstall::Start(const std::map<std::string, std::string> &env,
                                                                   const std::string &outputName,
                                                                   const CommandWrap &wrap) {
  ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
  // The runtime folder goes to the program only: services a test starts later (a D-Bus daemon)
  // must not inherit a folder that ends with this install.
  std::map<std::string, std::string> programEnv = env;
  programEnv.emplace("XDG_RUNTIME_DIR", runtimeDir().string());
  // The old values are saved so they can be restored; nullopt means the variable was unset and is
  // removed again by unsetenv.
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto &[name, value] : programEnv) {
    const char *old = std::getenv(name.c_str());
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::string> command{program().string()};
  // The wrap may put a launcher in front of the program, as the DNS test does.
  if (wrap) command = wrap(command);
  auto process = std::make_unique<sipstacktest::PeerProcess>(command, m_dir / outputName, m_dir.path());
  // Restored only after PeerProcess is built, so the program gets the changed environment and
  // later children of the test do not.
  for (const auto &[name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  return process;
}

std::string SoftphoneInstall::Log() const { return readFile(logFile()); }

// Polls every 50 ms, then checks once more after the deadline so that a line written during the
// last sleep still counts.
bool SoftphoneInstall::WaitLog(const std::string &text, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Log().find(text) != std::string::npos;
}

int SoftphoneInstall::Port() const {
  std::smatch match;
  std::string log = Log();
  if (std::regex_search(log, match, std::regex("WebSocket server listening on port (\\d+)")))
    return std::stoi(match[1]);
  return 0;
}

std::string SoftphoneInstall::UiEndpoint() const {
  std::smatch match;
  const std::string log = Log();
  if (!std::regex_search(log, match, std::regex("WebUI: .*[?&]wsa=([^&]+)&wsp=(\\d+)"))) return "";
  // The address is URL-encoded in the log, so "%5B::1%5D" becomes "[::1]"; any other host is used
  // as it stands.
  const std::string host = match[1] == "%5B::1%5D" ? "[::1]" : match[1].str();
  return host + ":" + match[2].str();
}

std::optional<std::string> SoftphoneInstall::Setting(const std::string &group, const std::string &key) const {
  const std::string file = (configDir() / (m_name + ".ini")).string();
  if (!OpenEncryptedSettings(SettingsKey(), file, 0)) return std::nullopt;
  IniSelectGroup(group);
  // A sentinel default tells an absent key apart from one stored with an empty value.
  const std::string missing = "\x01missing";
  std::string value = IniReadString(key, missing);
  CloseEncryptedSettings(SettingsKey(), 0);
  if (value == missing) return std::nullopt;
  return value;
}

bool SoftphoneInstall::WriteSetting(const std::string &group, const std::string &key, const std::string &value) const {
  std::filesystem::create_directories(configDir());
  std::filesystem::permissions(configDir(), std::filesystem::perms::owner_all);
  const std::string file = (configDir() / (m_name + ".ini")).string();
  if (!OpenEncryptedSettings(SettingsKey(), file, 0)) return false;
  IniSelectGroup(group);
  bool written = IniWriteString(key, value);
  bool saved = false;
  CloseEncryptedSettings(SettingsKey(), 1, &saved);
  // Succeeds only if the write worked and the close reports the file saved.
  return written && saved;
}

NodeResult RunNode(const std::string &script, const std::vector<std::string> &args,
                   const std::vector<std::string> &prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"node", std::string(KALMI_SOURCE_DIR) + "/tests/core/app/" + script});
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("NODE_PATH", KALMI_SOURCE_DIR "/tests/node/node_modules:/usr/share/nodejs", 1);
  auto result = testsupport::runCommand(argv);
  // Output and error output are joined so that failure messages show both.
  return {result.exitCode, result.out + result.err};
}

bool WaitPage(const std::string &devtools, const std::string &expression, const std::string &want,
              std::string *last, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll runs a fresh node process; on failure *last holds the output of the final poll
    // only.
    out = RunNode("page_driver.js", {devtools, expression}).out;
    if (out.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (last) *last = out;
  return false;
}

std::string PageDriver::Eval(const std::string &expression) const { return RunNode("page_driver.js", {m_port, expression}).out; }

bool PageDriver::WaitFor(const std::string &expression, const std::string &want, std::string *last,
                         std::chrono::seconds limit) const {
  return WaitPage(m_port, expression, want, last, limit);
}

bool PageDriver::Click(const std::string &selector) const {
  // The JSON dump quotes and escapes the selector as a JavaScript string literal, e.g.
  // button[data-tab=portal] becomes "button[data-tab=portal]".
  return Eval("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
              "); if (!e) return 'missing'; e.click(); return 'clicked'; })()")
             .find("clicked") != std::string::npos;
}

bool PageDriver::Screenshot(const std::string &name) const {
  const auto artifacts = std::filesystem::path(KALMI_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  return Eval("@screenshot:" + (artifacts / name).string()).find("saved") != std::string::npos;
}

std::string PageDriver::ReloadConsole() const { return Eval("@reload"); }

std::vector<std::string> LogLines(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.size() > 9 && line[2] == ':' && line[5] == ':' ? line.substr(9) : line);
  return lines;
}

bool InOrder(const std::vector<std::string> &lines, const std::vector<std::string> &expected, std::string *missing) {
  size_t at = 0;
  for (const auto &want : expected) {
    while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
    if (at == lines.size()) {
      if (missing) *missing = want;
      return false;
    }
    ++at;
  }
  return true;
}

}  // namespace apptest
