// The real kalmi-provisioning under Xvfb against the fake portal: login to the card on the
// screen, the card's outputs, a wrong password, the restart after an expired session, and a
// prompt Quit while the portal stalls.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/x11_tools.h"
#include "platform/deployment_settings.h"
#include "provisioning/portal_fixture.h"
#include "support/http2_front_end.h"
#include "support/run_command.h"
#include "support/silent_dns.h"
#include "support/stalling_relay.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runCommand;

constexpr const char *kKey = "Gt5Rw2Xq8Lp4Zm7N";
constexpr const char *kIv = "Hs3Kd9Vb1Jf6Tc0Y";
constexpr const char *kTool = KALMI_BINARY_DIR "/bin/provisioning/kalmi-provisioning";
constexpr const char *kScreenGrab = KALMI_BINARY_DIR "/tests/provisioning/provisioning_screen_grab";

// Polls `done` every 100 ms; false after `seconds` (a hang guard, not a speed check).
bool eventually(const std::function<bool()> &done, int seconds = 90) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool haveProgram(const std::string &name) { return runCommand({"sh", "-c", "command -v " + name}).exitCode == 0; }

std::string readFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A child process with a pipe on its standard input; killed when still running at the end.
class Process {
 public:
  bool start(const std::vector<std::string> &argv, const std::string &stdinText) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      dup2(in[0], 0);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    signal(SIGPIPE, SIG_IGN);
    if (!stdinText.empty() && write(in[1], stdinText.data(), stdinText.size()) < 0) return false;
    close(in[1]);
    return true;
  }
  // Exit status, or -1 when it has not ended within `seconds`, -2 when killed by a signal.
  int wait(int seconds = 90) {
    int status = 0;
    if (m_pid <= 0) return m_status;
    if (!eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, seconds)) return -1;
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return m_status;
  }
  ~Process() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

class ProvisioningGuiTest : public testsupport::PortalFixture {
 protected:
  void SetUp() override {
    PortalFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char *tool : {"Xvfb", "xdotool", "xclip", "zbarimg", "openssl"})
      KALMI_REQUIRE_PREREQUISITE(haveProgram(tool), std::string(tool) + " is not installed");
    ASSERT_TRUE(startXvfb());
    ASSERT_TRUE(startPortal());
    runtimeDir = dir / "runtime";
    fs::create_directory(runtimeDir);
    fs::permissions(runtimeDir, fs::perms::owner_all);
    writeDeployment(portal->baseUrl());
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("KALMI_DEPLOYMENT_FILE", (dir / "deployment.conf").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    setenv("HOME", dir.path().c_str(), 1);
    // A restarted tool is orphaned by its parent; it is to become our child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    tool.reset();
    xserver.reset();
    PortalFixture::TearDown();
  }

  // The deployment file, with `base` as the portal's address.
  void writeDeployment(const std::string &base) {
    std::ofstream(dir / "deployment.conf") << "ProvisioningPortalBase = " << base << "\nPayloadKey = " << kKey
                                           << "\nPayloadIv = " << kIv
                                           << "\nPayloadSipDomain = sip.test.example\nExtraCaBundle = "
                                           << ca->caFile().string() << "\n";
  }

  bool startXvfb() {
    xserver = std::make_unique<apptest::PrivateXServer>();
    display = xserver->display();
    return xserver->started();
  }

  // `dns`, when given, runs the tool with its silent name lookups.
  void startTool(const std::vector<std::string> &args, const std::string &stdinText,
                 const testsupport::SilentDns *dns = nullptr) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    if (dns) argv = dns->wrap(argv);
    tool = std::make_unique<Process>();
    ASSERT_TRUE(tool->start(argv, stdinText));
  }

  std::string xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return trim(runCommand(argv).out);
  }
  std::vector<std::string> windows(const std::string &nameRegex) {
    std::vector<std::string> ids;
    std::istringstream lines(xdotool({"search", "--onlyvisible", "--name", nameRegex}));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }
  // The window's geometry: x, y, width, height.
  std::array<int, 4> geometry(const std::string &window) {
    std::array<int, 4> g{};
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const int v = std::atoi(line.c_str() + eq + 1);
      const std::string k = line.substr(0, eq);
      if (k == "X") g[0] = v;
      if (k == "Y") g[1] = v;
      if (k == "WIDTH") g[2] = v;
      if (k == "HEIGHT") g[3] = v;
    }
    return g;
  }
  void clickAt(int x, int y, int button = 1) {
    // No --sync: it waits for a motion event, which never comes when the pointer is there already.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
  }
  // Clicks Login in the login layout of `window` (inner size 600 x 250 under the menu bar).
  void clickLogin(const std::string &window) {
    const auto g = geometry(window);
    clickAt(g[0] + 240 + 75, g[1] + g[3] - 250 + 180 + 15);
  }
  // Right-clicks the card and picks the pop-up's item number `item` (1 = Copy as File).
  void pickFromImageMenu(const std::string &window, int item) {
    const auto g = geometry(window);
    clickAt(g[0] + 300, g[1] + g[3] - 750 + 400, 3);
    std::vector<std::string> keys = {"key", "--delay", "100"};
    for (int i = 0; i < item; ++i) keys.push_back("Down");
    keys.push_back("Return");
    xdotool(keys);
  }
  // The payload in the QR code of a picture file, or empty.
  std::string decodeQr(const fs::path &picture) {
    const auto r = runCommand({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", picture.string()});
    return r.exitCode == 0 ? trim(r.out) : std::string();
  }
  std::string screenPayload() {
    const fs::path shot = dir / "screen.png";
    if (runCommand({kScreenGrab, shot.string()}).exitCode != 0) return {};
    std::string payload = decodeQr(shot);
    keepArtifact(shot, "card-screen.png");
    return payload;
  }
  // Keeps a copy of a picture in $KALMI_TEST_ARTIFACTS, when set, for a look after the run.
  void keepArtifact(const fs::path &file, const std::string &name) {
    const char *artifacts = std::getenv("KALMI_TEST_ARTIFACTS");
    if (!artifacts || !*artifacts) return;
    std::error_code ec;
    fs::create_directories(artifacts, ec);
    fs::copy_file(file, fs::path(artifacts) / name, fs::copy_options::overwrite_existing, ec);
  }
  std::string decrypt(const std::string &payload) {
    const auto r = runCommand({"openssl", "enc", "-d", "-aes-128-cbc", "-K", testsupport::toHex(kKey), "-iv",
                               testsupport::toHex(kIv), "-a", "-A"},
                              payload);
    return r.exitCode == 0 ? r.out : std::string();
  }
  std::string clipboard(const std::string &target) {
    return runCommand({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
  }
  std::vector<fs::path> copyRuns() {
    std::vector<fs::path> runs;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(runtimeDir / "kalmi-provisioning", ec)) runs.push_back(e.path());
    return runs;
  }

  std::string display;
  std::unique_ptr<apptest::PrivateXServer> xserver;
  fs::path runtimeDir;
  std::unique_ptr<Process> tool;
};

mode_t modeOf(const fs::path &p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(ProvisioningGuiTest, LoginToTheCardAndItsOutputs) {
  // The password comes through a pipe, as after a restart.
  startTool({"-u", "reseller", "-p", "-", "-x", "40", "-y", "30"}, "secret\n");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  const std::string window = found.front();
  clickLogin(window);

  // The whole chain runs by itself; the card's code is read from the screen.
  std::string payload;
  ASSERT_TRUE(eventually([&] { return !(payload = screenPayload()).empty(); })) << "no QR code on the screen";
  ASSERT_EQ(portal->loginCount(), 1);
  const std::string login = portal->server().requests()[1].body;
  EXPECT_EQ(login, "username=reseller&password=secret&next=");
  const std::string json = decrypt(payload);
  ASSERT_FALSE(json.empty()) << payload;
  const auto record = nlohmann::json::parse(json);
  EXPECT_EQ(json.rfind("{\"domain\":\"sip.test.example\",\"account\":\"acme201\",\"accountPassword\":\"p&ss!w\","
                       "\"extension\":\"201\",\"timestamp\":\"",
                       0),
            0u)
      << json;
  EXPECT_EQ(record["customer"], "5001");
  EXPECT_EQ(record["reseller"], "12");
  EXPECT_FALSE(record["timestamp"].get<std::string>().empty());
  const auto g = geometry(window);
  EXPECT_EQ(g[2], 600);
  EXPECT_GE(g[3], 750) << "the main layout is 750 high below the menu bar";

  xdotool({"windowfocus", "--sync", window});
  // Copy as File: a private file whose URL is on the clipboard.
  pickFromImageMenu(window, 1);
  std::string uri;
  ASSERT_TRUE(eventually([&] { return (uri = trim(clipboard("text/uri-list"))).rfind("file://", 0) == 0; }));
  const fs::path copied = uri.substr(7);
  EXPECT_EQ(copied.filename(), "acme201.png");
  EXPECT_EQ(modeOf(copied), 0600u);
  EXPECT_EQ(modeOf(copied.parent_path()), 0700u);
  EXPECT_EQ(copied.parent_path().parent_path(), runtimeDir / "kalmi-provisioning");
  const std::string png = readFile(copied);
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(static_cast<uint8_t>(png[24]), 1) << "bit depth 1";
  EXPECT_EQ(static_cast<uint8_t>(png[25]), 3) << "palette";
  EXPECT_EQ(decodeQr(copied), payload);

  // Copy as Image: the picture itself on the clipboard.
  pickFromImageMenu(window, 2);
  ASSERT_TRUE(eventually([&] { return clipboard("TARGETS").find("image/png") != std::string::npos; }));
  std::ofstream(dir / "clip.png", std::ios::binary) << clipboard("image/png");
  EXPECT_EQ(decodeQr(dir / "clip.png"), payload);

  // Save as File: the dialog proposes the account's name; the path is typed in.
  pickFromImageMenu(window, 3);
  std::vector<std::string> dialogs;
  ASSERT_TRUE(eventually([&] { return !(dialogs = windows("^Wählen Sie ein Zielverzeichnis$")).empty(); }));
  const fs::path saved = dir / "saved-card.png";
  xdotool({"windowfocus", "--sync", dialogs.front()});
  xdotool({"key", "--delay", "50", "ctrl+a"});
  xdotool({"type", "--delay", "20", saved.string()});
  xdotool({"key", "Return"});
  ASSERT_TRUE(eventually([&] { return fs::exists(saved) && decodeQr(saved) == payload; }));

  // Quit: logout, the copied file and its folder gone, the saved file kept.
  xdotool({"windowfocus", "--sync", window});
  xdotool({"key", "ctrl+q"});
  EXPECT_EQ(tool->wait(), 0);
  EXPECT_EQ(portal->logoutCount(), 1);
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_TRUE(copyRuns().empty());
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(ProvisioningGuiTest, WrongPasswordShowsOneLoginFailedBoxAndFails) {
  startTool({"-u", "reseller", "-p", "wrong", "-x", "40", "-y", "30"}, "");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  clickLogin(found.front());
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] { return !(boxes = windows("^Error$")).empty(); }));
  EXPECT_EQ(boxes.size(), 1u);
  const std::string shot = (dir / "error.png").string();
  ASSERT_EQ(runCommand({kScreenGrab, shot}).exitCode, 0);
  keepArtifact(shot, "login-failed-screen.png");
  xdotool({"windowfocus", "--sync", boxes.front()});
  xdotool({"key", "Return"});
  EXPECT_EQ(tool->wait(), 1) << "a failed login ends with a non-zero status";
  EXPECT_EQ(portal->loginCount(), 1) << "one attempt per run";
  EXPECT_EQ(portal->count("/home/"), 0);
}

TEST_F(ProvisioningGuiTest, MissingResellerNameIsReportedAndTheToolGoesOn) {
  portal->resellers["12"].name = "";
  startTool({"-u", "reseller", "-p", "secret", "-x", "40", "-y", "30"}, "");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  clickLogin(found.front());
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] { return !(boxes = windows("^Error$")).empty(); }));
  EXPECT_EQ(portal->count("/reseller/reseller/reseller/12/"), 0) << "the lists load after the box";
  xdotool({"windowfocus", "--sync", boxes.front()});
  xdotool({"key", "Return"});
  std::string payload;
  ASSERT_TRUE(eventually([&] { return !(payload = screenPayload()).empty(); }));
  EXPECT_NE(decrypt(payload).find("\"reseller\":\"12\""), std::string::npos);
  xdotool({"windowfocus", "--sync", found.front()});
  xdotool({"key", "ctrl+q"});
  EXPECT_EQ(tool->wait(), 0);
}

TEST_F(ProvisioningGuiTest, QuitDuringAStalledLoadEndsTheTool) {
  portal->hold("/reseller/reseller/reseller/");
  startTool({"-u", "reseller", "-p", "secret", "-x", "40", "-y", "30"}, "");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  // Return logs in once a field has reported an event: Tab gives the user name field the focus.
  xdotool({"windowfocus", "--sync", found.front()});
  xdotool({"key", "--delay", "100", "Tab", "Return"});
  ASSERT_TRUE(portal->waitForHeld(1, 90));
  EXPECT_EQ(portal->loginCount(), 1);
  xdotool({"windowfocus", "--sync", found.front()});
  xdotool({"key", "ctrl+q"});
  // The portal never answers: only the abort of the running request lets the tool end.
  EXPECT_EQ(tool->wait(), 0);
  EXPECT_EQ(portal->logoutCount(), 1);
}

TEST_F(ProvisioningGuiTest, ExpiredSessionRestartsWithThePasswordOnAPipe) {
  portal->hold("/account/phoneaccount/");
  startTool({"-u", "reseller", "-p", "-", "-x", "40", "-y", "30"}, "secret\n");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  clickLogin(found.front());
  ASSERT_TRUE(portal->waitForHeld(1, 90));
  portal->expireSessions();
  portal->release();
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] { return !(boxes = windows("^Info$")).empty(); }));
  xdotool({"windowfocus", "--sync", boxes.front()});
  xdotool({"key", "Return"});  // Yes
  EXPECT_EQ(tool->wait(), 0);
  EXPECT_EQ(portal->logoutCount(), 0) << "a restart does not log out";

  // The new instance logs in with the password it read from its standard input.
  ASSERT_TRUE(eventually([&] { return !windows("^Kalmi Provisioning  V1.5.3$").empty(); }));
  found = windows("^Kalmi Provisioning  V1.5.3$");
  const auto g = geometry(found.front());
  EXPECT_EQ(g[0], 40);
  clickLogin(found.front());
  ASSERT_TRUE(eventually([&] { return portal->loginCount() == 2; }));
  const auto requests = portal->server().requests();
  std::string lastLogin;
  for (const auto &r : requests)
    if (r.method == "POST") lastLogin = r.body;
  EXPECT_EQ(lastLogin, "username=reseller&password=secret&next=");
  ASSERT_TRUE(eventually([&] { return !screenPayload().empty(); }));
  xdotool({"windowfocus", "--sync", found.front()});
  xdotool({"key", "ctrl+q"});
  int status = 0;
  pid_t child = 0;
  ASSERT_TRUE(eventually([&] { return (child = waitpid(-1, &status, WNOHANG)) > 0; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The portal behind a front end that offers HTTP/2, as most are: the tool logs in and shows
// the card as it does on HTTP/1.1.
TEST_F(ProvisioningGuiTest, LoginThroughAnHttp2FrontEndShowsTheCard) {
  std::string error;
  auto front = testsupport::Http2FrontEnd::start(*ca, portal->server().port(), &error);
  KALMI_REQUIRE_PREREQUISITE(front != nullptr, "nginx as an HTTP/2 front end: " + error);
  ASSERT_EQ(testsupport::NegotiatedHttpVersion(front->baseUrl() + "/users/login/", ca->caFile().string()), "2");
  std::ofstream(dir / "deployment.conf") << "ProvisioningPortalBase = " << front->baseUrl() << "\nPayloadKey = "
                                         << kKey << "\nPayloadIv = " << kIv
                                         << "\nPayloadSipDomain = sip.test.example\nExtraCaBundle = "
                                         << ca->caFile().string() << "\n";
  startTool({"-u", "reseller", "-p", "-", "-x", "40", "-y", "30"}, "secret\n");
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
  clickLogin(found.front());
  std::string payload;
  ASSERT_TRUE(eventually([&] { return !(payload = screenPayload()).empty(); })) << "no QR code on the screen";
  EXPECT_EQ(portal->loginCount(), 1);
  const auto record = nlohmann::json::parse(decrypt(payload));
  EXPECT_EQ(record["account"], "acme201");
  EXPECT_EQ(record["accountPassword"], "p&ss!w");
  xdotool({"windowfocus", "--sync", found.front()});
  xdotool({"key", "ctrl+q"});
  EXPECT_EQ(tool->wait(), 0);
  EXPECT_EQ(portal->logoutCount(), 1);
}

// Where the portal stops answering, and how the user ends the tool meanwhile.
enum class StallAt { LoginAnswer, LoginTls, LoginNameLookup, PasswordAnswer, PasswordGoneSilent };
enum class QuitBy { CtrlQ, CloseButton };

// Quit and the close button while the login or the password fetch hangs: the running request is
// aborted, the tool ends within 2 s with status 0, and no message box or restart follows.
TEST_F(ProvisioningGuiTest, QuitWhileTheLoginOrThePasswordFetchHangsEndsTheTool) {
  struct Case {
    const char *name;
    StallAt stall;
    QuitBy quit;
  };
  const Case cases[] = {
      {"login unanswered, Ctrl+Q", StallAt::LoginAnswer, QuitBy::CtrlQ},
      {"login unanswered, close", StallAt::LoginAnswer, QuitBy::CloseButton},
      {"login TLS hangs, Ctrl+Q", StallAt::LoginTls, QuitBy::CtrlQ},
      {"login TLS hangs, close", StallAt::LoginTls, QuitBy::CloseButton},
      {"login name lookup hangs, Ctrl+Q", StallAt::LoginNameLookup, QuitBy::CtrlQ},
      {"password unanswered, Ctrl+Q", StallAt::PasswordAnswer, QuitBy::CtrlQ},
      {"password unanswered, close", StallAt::PasswordAnswer, QuitBy::CloseButton},
      {"portal silent at the password, Ctrl+Q", StallAt::PasswordGoneSilent, QuitBy::CtrlQ},
      {"portal silent at the password, close", StallAt::PasswordGoneSilent, QuitBy::CloseButton},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    portal->release();
    testsupport::StallingRelay relay(portal->server().port());
    ASSERT_NE(relay.port(), 0);
    const std::string relayBase = "https://localhost:" + std::to_string(relay.port());
    const bool viaRelay = c.stall == StallAt::LoginTls || c.stall == StallAt::PasswordGoneSilent;
    portal->publicBase = viaRelay ? relayBase : std::string();
    writeDeployment(viaRelay ? relayBase : portal->baseUrl());
    // The portal by a name whose lookup never gets an answer.
    std::unique_ptr<testsupport::SilentDns> dns;
    if (c.stall == StallAt::LoginNameLookup) {
      dns = std::make_unique<testsupport::SilentDns>(dir.path());
      KALMI_REQUIRE_PREREQUISITE(dns->usable(), dns->why());
      writeDeployment("https://portal.kalmi.test:" + std::to_string(portal->server().port()));
    }
    if (c.stall == StallAt::LoginTls) relay.stall();
    if (c.stall == StallAt::LoginAnswer) portal->hold("/users/login/");
    if (c.stall == StallAt::PasswordAnswer || c.stall == StallAt::PasswordGoneSilent)
      portal->hold("/account/phoneaccount/");
    const int logouts = portal->logoutCount();

    startTool({"-u", "reseller", "-p", "secret", "-x", "40", "-y", "30"}, "", dns.get());
    std::vector<std::string> found;
    ASSERT_TRUE(eventually([&] { return !(found = windows("^Kalmi Provisioning  V1.5.3$")).empty(); }));
    clickLogin(found.front());
    if (c.stall == StallAt::LoginTls) {
      ASSERT_TRUE(eventually([&] { return relay.accepted() > 0; }));
    } else if (c.stall == StallAt::LoginNameLookup) {
      // Nothing reaches the portal: the request waits for the name.
    } else {
      ASSERT_TRUE(portal->waitForHeld(1, 90));
    }
    if (c.stall == StallAt::PasswordGoneSilent) {
      relay.stall();  // the answer and every later request, the logout too, go unanswered
      portal->release();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is under way

    const auto start = std::chrono::steady_clock::now();
    const unsigned long window = std::stoul(found.front());
    ASSERT_TRUE(c.quit == QuitBy::CtrlQ ? apptest::PressKeys(window, "ctrl+q") : apptest::RequestWindowClose(window));
    bool boxSeen = false;
    int status = -1;
    ASSERT_TRUE(eventually([&] {
      boxSeen = boxSeen || !windows("^(Error|Info)$").empty();
      return (status = tool->wait(0)) != -1;
    }, 60));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0);
    // 2 s is the tool's bound; the old code waited for the request's 30 s time-out.
    EXPECT_LT(took, std::chrono::seconds(4));
    std::printf("[ figure ] %s: ended %lld ms after the request\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(boxSeen) << "a message box came up";
    const fs::path shot = dir / "after-quit.png";
    ASSERT_EQ(runCommand({kScreenGrab, shot.string()}).exitCode, 0);
    keepArtifact(shot, std::string("after-quit-") + std::to_string(&c - cases) + ".png");
    EXPECT_TRUE(windows("^(Kalmi Provisioning  V1.5.3|Error|Info)$").empty()) << "a window stayed or came up";
    if (c.stall == StallAt::PasswordAnswer) {
      EXPECT_EQ(portal->logoutCount(), logouts + 1);
    }
    tool.reset();
  }
}

}  // namespace
