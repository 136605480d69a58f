// The real program under X: first start, its log, the settings it writes, the page and a Node
// client on the UI server, and the ways it ends (signal, Quit, close button) with the shutdown
// lines; a reloaded or crashed page does not end it. A second start: softphone_ending_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/other_user_child.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "x11_tools.h"

namespace {

using apptest::InOrder;
using apptest::LogLines;
using apptest::RunNode;
using apptest::SoftphoneInstall;

// The main thread's shutdown lines. The activity thread logs "EndWork finished" on its own
// within a second of the quit request, so that line is ordered only against the quit request and
// the wait for the thread (ActivityEndLines), not against the saving in between.
const std::vector<std::string> ShutdownLines = {"#UI_Event_Close", "QuitRequested = 1",
                                                "ThreadColleagues exit", "MicDevice: ", "HeadphoneDevice: ",
                                                "vor WebSocket_Server::Free",
                                                "nach WebSocket_Server::Free"};
const std::vector<std::string> ActivityEndLines = {"QuitRequested = 1", "EndWork finished", "vor WebSocket_Server::Free"};

// A file's text, "" when missing.
std::string fileText(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool haveNode() { return testsupport::runCommand({"node", "--version"}).exitCode == 0; }

void expectStoppedLast(const std::string &log) {
  const std::string stopped = "\r\n\r\nSTOPPED\r\n\n";
  ASSERT_GE(log.size(), stopped.size());
  EXPECT_EQ(log.substr(log.size() - stopped.size()), stopped) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
}

void expectInOrder(const std::string &log, const std::vector<std::string> &expected) {
  std::string missing;
  EXPECT_TRUE(InOrder(LogLines(log), expected, &missing)) << "missing or out of order: " << missing << "\n" << log;
}

// Each test on an X server of its own: some type keys into the program's window.
class SoftphoneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(apptest::HaveXvfb(), "Xvfb");
    KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
    KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"xdotool", "version"}).exitCode == 0, "xdotool");
    m_display = std::make_unique<apptest::OwnDisplay>();
    ASSERT_TRUE(m_display->started());
  }
  std::unique_ptr<apptest::OwnDisplay> m_display;
};

TEST_F(SoftphoneRunTest, FirstStartPageClientAndSignalShutdown) {
  SoftphoneInstall install;
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();  // the page
  const int port = install.Port();
  ASSERT_GE(port, 10000);
  ASSERT_LE(port, 20000);

  // The settings folder is the user's alone and holds the first-run values and the port.
  struct stat info {};
  ASSERT_EQ(::stat(install.configDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(install.Setting("Main", "WebSocketPort"), std::to_string(port));
  EXPECT_EQ(install.Setting("Main", "Reseller"), "kalmi");

  const std::string log = install.Log();
  EXPECT_EQ(log.find("AppDir: "), 9u) << "the first line is the AppDir line";
  // 127.0.0.1, or [::1] when another program holds the port on IPv4 (tests run side by side).
  const std::string endpoint = install.UiEndpoint();
  const std::string host = endpoint.substr(0, endpoint.rfind(':'));
  EXPECT_TRUE(host == "127.0.0.1" || host == "[::1]") << endpoint;
  EXPECT_NE(log.find("/index.html?wsa=" + host + "&wsp=" + std::to_string(port) + "#splash"), std::string::npos) << log;
  expectInOrder(log, {"AppDir: ", "IniFile: ", "WebUI XPos: -1", "MicDeviceJson: {\"id\":-1", "HeadphoneDeviceJson: {\"id\":-2",
                      "DeviceFoundMask: ", "Using Ringtone: ", "Using Dialtone: ", "WebSocket server listening on port",
                      "WebUI: file://", "Main loop", "Client 1 connected, total clients = 1"});

  // A Node client is served like the page.
  auto once = RunNode("ws_probe.js", {endpoint, "once"});
  EXPECT_EQ(once.exitCode, 0) << once.out;
  EXPECT_NE(once.out.find("MSG RES 1 "), std::string::npos) << once.out;

  // SIGTERM (a logout) closes in order: both clients are asked to leave, then shutdown runs.
  sipstacktest::PeerProcess stay({"node", std::string(KALMI_SOURCE_DIR) + "/tests/core/app/ws_probe.js",
                                  endpoint, "stay"},
                                 install.dir() / "probe.out");
  for (int i = 0; i < 3000 && stay.output().find("MSG RES 1 ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(stay.output().find("MSG RES 1 "), std::string::npos) << stay.output();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(stay.waitExit(std::chrono::seconds(30)), 0);
  EXPECT_NE(stay.output().find("MSG EVT DISCONNECT"), std::string::npos) << stay.output();
  const std::string finalLog = install.Log();
  std::vector<std::string> expected{"SIGTERM: closing", "#UI_Event_Close", "EVT DISCONNECT"};
  expected.insert(expected.end(), ShutdownLines.begin() + 1, ShutdownLines.end());
  expectInOrder(finalLog, expected);
  expectInOrder(finalLog, ActivityEndLines);
  expectStoppedLast(finalLog);
  // First start: a centred 1024 x 768 window, and the default devices, are stored.
  EXPECT_EQ(install.Setting("WebUI", "Width"), "1024");
  EXPECT_EQ(install.Setting("WebUI", "Height"), "768");
  EXPECT_EQ(install.Setting("Audio", "MicDevice"), R"({\"id\":-1,\"fullName\":\"Default\",\"name\":\"Default\",\"volume\":1.00})");
}

// A stored geometry from a larger screen is brought onto this one; a device name with quotes and
// a backslash survives the round trip through the settings.
TEST_F(SoftphoneRunTest, StoredGeometryIsClampedAndDeviceNamesSurvive) {
  SoftphoneInstall install;
  const std::string mic = R"({\"id\":3,\"fullName\":\"Studio \\\"A\\\" C:\\\\in\",\"name\":\"USB\",\"volume\":0.50})";
  for (auto [key, value] : {std::pair<const char *, const char *>{"XPos", "5000"}, {"YPos", "-300"},
                            {"Width", "100000"}, {"Height", "500"}})
    ASSERT_TRUE(install.WriteSetting("WebUI", key, value));
  ASSERT_TRUE(install.WriteSetting("Audio", "MicDevice", mic));
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));  // not a first start
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  EXPECT_NE(install.Log().find("MicDevice id: 3"), std::string::npos) << install.Log();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  ASSERT_EQ(program->waitExit(std::chrono::seconds(60)), 0);

  auto [screenWidth, screenHeight] = apptest::ScreenSize();
  const int width = std::min(1024, screenWidth);
  EXPECT_EQ(install.Setting("WebUI", "Width"), std::to_string(width));
  EXPECT_EQ(install.Setting("WebUI", "Height"), "500");
  EXPECT_EQ(install.Setting("WebUI", "XPos"), std::to_string(screenWidth - width));
  EXPECT_EQ(install.Setting("WebUI", "YPos"), "0");
  EXPECT_EQ(install.Setting("Audio", "MicDevice"), mic);
  (void)screenHeight;
}

// The two ways a user closes the window, each with the page still connected.
struct CloseCase {
  const char *name;
  const char *logLine;
  bool (*act)(unsigned long window);
};

bool pressQuit(unsigned long window) { return apptest::PressKeys(window, "ctrl+q"); }
bool pressCloseButton(unsigned long window) { return apptest::RequestWindowClose(window); }

TEST_F(SoftphoneRunTest, QuitAndCloseButtonEndTheProgramInOrder) {
  const CloseCase cases[] = {
      {"close button", "Close WebWindow", pressCloseButton},
      {"Quit", "macOS MenuQuit", pressQuit},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SoftphoneInstall install;
    auto program = install.Start();
    ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
    const std::string className = install.program().filename().string();
    const unsigned long window = apptest::WaitForVisibleWindow(className);
    ASSERT_NE(window, 0u) << "no window of class " << className;
    ASSERT_TRUE(c.act(window));
    EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
    std::vector<std::string> expected{c.logLine, "#UI_Event_Close", "EVT DISCONNECT", "Client 1 disconnected"};
    expected.insert(expected.end(), ShutdownLines.begin() + 1, ShutdownLines.end());
    const std::string log = install.Log();
    expectInOrder(log, expected);
    expectInOrder(log, ActivityEndLines);
    expectStoppedLast(log);
  }
}

// Only the user's own processes reach the UI server: a client of another local user is refused in
// the handshake with the 403 page and a log line, while the page and a client of the same user
// are served.
TEST_F(SoftphoneRunTest, AnotherUsersClientIsRefusedAndTheUsersOwnServed) {
  KALMI_REQUIRE_PREREQUISITE(testsupport::canRunAsOtherUser(), "root, to run a client as another user");
  SoftphoneInstall install;
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const std::string endpoint = install.UiEndpoint();
  ASSERT_FALSE(endpoint.empty()) << install.Log();

  auto other = RunNode("ws_probe.js", {endpoint, "once"},
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(other.exitCode, 1) << other.out;
  EXPECT_NE(other.out.find("ERROR Unexpected server response: 403"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("MSG "), std::string::npos) << other.out;
  EXPECT_TRUE(install.WaitLog("WS handshake refused for another user: uid 65534")) << install.Log();

  auto own = RunNode("ws_probe.js", {endpoint, "once"});
  EXPECT_EQ(own.exitCode, 0) << own.out;
  EXPECT_NE(own.out.find("MSG RES 1 "), std::string::npos) << own.out;

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  expectStoppedLast(install.Log());
}

// Without $XDG_RUNTIME_DIR the log is in /tmp/<program>-<uid>/, made 0700: a FIFO planted at the
// old shared path /tmp/<program>.log does not hold up start-up, and a folder of another user at
// the private folder's place turns the log off (standard error says why) without stopping the
// program.
TEST_F(SoftphoneRunTest, LogFolderIsTheUsersAloneWithoutRuntimeDir) {
  KALMI_REQUIRE_PREREQUISITE(testsupport::canRunAsOtherUser(), "root, to plant files of another user");
  struct Case {
    const char *name;
    bool folderOfOther;  // the private folder's place is taken by another user's folder
  };
  for (const Case c : {Case{"FIFO at the shared path", false}, Case{"folder taken by another user", true}}) {
    SCOPED_TRACE(c.name);
    SoftphoneInstall install;
    const std::filesystem::path shared = "/tmp/" + install.name() + ".log";
    const std::filesystem::path folder = "/tmp/" + install.name() + "-" + std::to_string(::geteuid());
    const std::filesystem::path log = folder / (install.name() + ".log");
    ASSERT_EQ(::mkfifo(shared.c_str(), 0666), 0);
    ASSERT_EQ(::chown(shared.c_str(), testsupport::NobodyUid, testsupport::NogroupGid), 0);
    if (c.folderOfOther) {
      std::filesystem::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      ASSERT_EQ(::chown(folder.c_str(), testsupport::NobodyUid, testsupport::NogroupGid), 0);
    }
    auto program = install.Start({{"XDG_RUNTIME_DIR", ""}});
    const std::string className = install.program().filename().string();
    EXPECT_NE(apptest::WaitForVisibleWindow(className, std::chrono::seconds(60)), 0u) << program->output();
    if (c.folderOfOther) {
      for (int i = 0; i < 500 && program->output().find("no log this run") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string out = program->output();
      EXPECT_NE(out.find("Kalmi Dialcraft: no log this run: " + folder.string() + " belongs to another user"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("no log this run", out.find("no log this run") + 1), std::string::npos) << "said once";
      EXPECT_FALSE(std::filesystem::exists(log));
    } else {
      bool connected = false;
      for (int i = 0; i < 3000 && !connected; ++i) {
        connected = fileText(log).find("Client 1 connected") != std::string::npos;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(connected) << fileText(log);
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      ASSERT_EQ(::lstat(log.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << program->output();
    if (!c.folderOfOther) expectStoppedLast(fileText(log));
    std::filesystem::remove(shared);
    std::filesystem::remove_all(folder);
  }
}

// Quit (Ctrl+Q) and SIGTERM keep the window's place and size as the close button does: the
// first start's centred window comes back centred, a window moved and resized to 900 x 700 at
// 50, 60 comes back there. The title is the product's from the start and after a logout. The
// portal view, shown over a rectangle of the page, covers exactly that rectangle of the page area
// below the menu bar.
TEST_F(SoftphoneRunTest, WindowKeepsItsPlaceAndThePortalViewCoversThePage) {
  constexpr std::uint32_t PortalColour = 0xFF00FF;
  SoftphoneInstall install;
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));  // not a first start: PBX stays
  ASSERT_TRUE(install.WriteSetting("User", "PBX", "data:text/html,<body style='margin:0;background:%23ff00ff'></body>"));
  const std::string className = install.program().filename().string();
  const int devtools = sipstacktest::freePort();
  const std::map<std::string, std::string> debugging{
      {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools)}};
  auto start = [&](const std::string &output) {
    auto program = install.Start(debugging, output);
    EXPECT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
    return program;
  };
  auto windowNow = [&] {
    const unsigned long window = apptest::WaitForVisibleWindow(className);
    EXPECT_NE(window, 0u);
    return std::make_pair(window, apptest::WindowGeometry(window).value_or(apptest::ScreenRect{}));
  };

  // First start: centred, titled with the product's name; Quit.
  auto program = start("first.out");
  auto [window, centred] = windowNow();
  EXPECT_EQ(apptest::WindowTitle(window), "Kalmi Dialcraft");
  auto [screenWidth, screenHeight] = apptest::ScreenSize();
  EXPECT_EQ(apptest::ToString(centred),
            apptest::ToString({(screenWidth - 1024) / 2, (screenHeight - 768) / 2, 1024, 768}));
  ASSERT_TRUE(apptest::PressKeys(window, "ctrl+q"));
  ASSERT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();

  // Second start: where the first was. Moved and resized, the portal view shown; Quit.
  program = start("second.out");
  std::tie(window, std::ignore) = windowNow();
  EXPECT_EQ(apptest::ToString(apptest::WindowGeometry(window).value_or(apptest::ScreenRect{})),
            apptest::ToString(centred));
  const apptest::ScreenRect moved{50, 60, 900, 700};
  ASSERT_TRUE(apptest::MoveResizeWindow(window, moved));
  apptest::PageDriver page(devtools);
  std::string last;
  ASSERT_TRUE(page.WaitFor("innerWidth", "900", &last)) << last;
  std::smatch size;
  const std::string sizeText = page.Eval("innerWidth + 'x' + innerHeight");
  ASSERT_TRUE(std::regex_search(sizeText, size, std::regex("(\\d+)x(\\d+)"))) << sizeText;
  const int pageWidth = std::stoi(size[1]), pageHeight = std::stoi(size[2]);
  EXPECT_EQ(pageWidth, 900);
  EXPECT_LT(pageHeight, 700) << "the menu bar sits above the page";
  // The page's area is the window's bottom pageHeight rows; the view goes 40 px below its top.
  const int top = 40;
  const apptest::ScreenRect portalArea{moved.x, moved.y + moved.height - pageHeight + top, pageWidth, pageHeight - top};
  const std::string box = "{\"left\":0,\"top\":" + std::to_string(top) + ",\"width\":" + std::to_string(pageWidth) +
                          ",\"height\":" + std::to_string(pageHeight - top) + "}";
  auto shown = RunNode("ws_steps.js", {install.UiEndpoint(), "send:REQ 1 EXTERNAL_BROWSER " + box, "wait:RES 1"});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  std::optional<apptest::ScreenRect> portal;
  for (int i = 0; i < 300 && portal != portalArea; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    portal = apptest::ColourBounds(PortalColour);
  }
  EXPECT_EQ(apptest::ToString(portal.value_or(apptest::ScreenRect{})), apptest::ToString(portalArea));
  const auto artifacts = std::filesystem::path(KALMI_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  apptest::SaveScreenshot(artifacts / "portal-view-over-page.png");
  // A logout takes the title the login gave back to the product's, not to the program's name.
  auto loggedOut = RunNode("ws_steps.js", {install.UiEndpoint(), "send:REQ 2 LOGOUT", "wait:RES 2"});
  ASSERT_EQ(loggedOut.exitCode, 0) << loggedOut.out;
  ASSERT_TRUE(install.WaitLog("Portal view cookies cleared")) << install.Log();
  EXPECT_EQ(apptest::WindowTitle(window), "Kalmi Dialcraft");
  ASSERT_TRUE(apptest::PressKeys(window, "ctrl+q"));
  ASSERT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
  EXPECT_EQ(install.Setting("WebUI", "XPos"), "50");
  EXPECT_EQ(install.Setting("WebUI", "YPos"), "60");
  EXPECT_EQ(install.Setting("WebUI", "Width"), "900");
  EXPECT_EQ(install.Setting("WebUI", "Height"), "700");

  // Third start: at the moved place. SIGTERM, moved once more, keeps the place as Quit does.
  program = start("third.out");
  std::tie(window, std::ignore) = windowNow();
  EXPECT_EQ(apptest::ToString(apptest::WindowGeometry(window).value_or(apptest::ScreenRect{})), apptest::ToString(moved));
  ASSERT_TRUE(apptest::MoveResizeWindow(window, {70, 80, 800, 600}));
  ASSERT_TRUE(page.WaitFor("innerWidth", "800", &last)) << last;
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  ASSERT_EQ(program->waitExit(std::chrono::seconds(60)), 0) << install.Log();
  EXPECT_EQ(install.Setting("WebUI", "XPos"), "70");
  EXPECT_EQ(install.Setting("WebUI", "YPos"), "80");
  EXPECT_EQ(install.Setting("WebUI", "Width"), "800");
  EXPECT_EQ(install.Setting("WebUI", "Height"), "600");
}

// A reload and a crashed renderer both drop the page's connection; the program waits for the page
// to come back instead of ending, and its state goes on.
TEST_F(SoftphoneRunTest, PageReloadAndRendererCrashKeepTheProgramRunning) {
  const int devtools = sipstacktest::freePort();
  SoftphoneInstall install;
  auto program = install.Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools)}});
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const std::string port = std::to_string(devtools);

  // A link that asks for a new window with an address that may not leave the program is refused,
  // and the page stays where it is.
  auto open = RunNode("page_driver.js", {port, "window.open('file:///etc/passwd', '_blank'), location.pathname"});
  ASSERT_EQ(open.exitCode, 0) << open.out;
  EXPECT_NE(open.out.find("index.html"), std::string::npos) << open.out;
  EXPECT_TRUE(install.WaitLog("OpenUrl refused")) << install.Log();

  auto reload = RunNode("page_driver.js", {port, "location.reload(), 'reloading'"});
  ASSERT_EQ(reload.exitCode, 0) << reload.out;
  ASSERT_TRUE(install.WaitLog("Client 2 connected, total clients = 1")) << install.Log();

  auto crash = RunNode("page_driver.js", {port, "@crash"});
  ASSERT_EQ(crash.exitCode, 0) << crash.out;
  ASSERT_TRUE(install.WaitLog("UiWebView renderer ended")) << install.Log();
  ASSERT_TRUE(install.WaitLog("Client 3 connected, total clients = 1")) << install.Log();
  EXPECT_EQ(program->waitExit(std::chrono::milliseconds(0)), -1) << "the program ended";

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  expectStoppedLast(install.Log());
}

}  // namespace
