// Qt WebEngine, the program's web view engine, against the UI server: a local page with the
// marker in its User-Agent connects, sends requests and receives events; without it, it is refused.
#include "uichannel/ui_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace {

// The script reads the server address and port from the query string that openPage sets, and sends
// CALL once the socket opens. Only the exact reply "RES 1 OK 42" triggers the second request, so
// the two requests arrive in that order. Each message received and the close code go to the
// console for the test to read.
const char *PageHtml = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const q = new URLSearchParams(location.search);
const ws = new WebSocket('ws://' + q.get('wsa') + ':' + q.get('wsp'));
ws.onopen = () => { console.log('OPEN'); ws.send('REQ 1 CALL 1 5551234'); };
ws.onmessage = (e) => {
  console.log('MSG ' + e.data);
  if (e.data === 'RES 1 OK 42') ws.send('REQ 2 SET_MIC_DEVICE {"id": 3, "name": "USB Mic"}');
};
ws.onclose = (e) => console.log('CLOSE ' + e.code);
</script></body></html>)";

// A page that keeps the console lines of its script.
class ConsolePage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  // Filled during processEvents inside spin() and read on the same thread, so it has no lock.
  QStringList lines;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                const QString &) override {
    lines << message;
  }
};

// Makes one QApplication for the whole process, lazily. argc and argv are static because Qt
// requires them to stay valid for the application's lifetime. The shared OpenGL contexts attribute
// has to be set before the application exists, so it is set inside the initializer.
QApplication &application() {
  static int argc = 1;
  static char name[] = "uichannel_qt_webengine_test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Pumps the Qt event loop in 50 ms slices until done() holds or the timeout passes. The last call
// decides the result, so a condition that turns true right at the deadline still counts.
bool spin(const std::function<bool()> &done, int timeoutMs = 30000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    usleep(2000);
  }
  return done();
}

class QtWebEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(
        !qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen",
        "an X display");
    application();
    SetLogFile((m_dir / "ui.log").string());
    UiChannelHooks hooks;
    // Records "command|last argument" and answers CALL with "OK 42", SET_MIC_DEVICE with "OK", and
    // anything else with an error. For example, "REQ 1 CALL 1 5551234" is recorded as
    // "CALL|5551234".
    hooks.handleRequest = [this](const std::string &command, std::vector<std::string> &arguments) -> std::string {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(command + "|" + (arguments.empty() ? "" : arguments.back()));
      if (command == "SET_MIC_DEVICE") return "OK";
      return command == "CALL" ? "OK 42" : "ERROR command not implemented";
    };
    // Keeps only connect events. clients() hands a copy of the list to SendEvent.
    hooks.postEvent = [this](int code, WsClientId client, std::int64_t, std::int64_t) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (code == Event_WsConnect) m_clients.push_back(client);
    };
    SetUiChannelHooks(hooks);
    // The server is given the marker, which openPage appends to the profile's User-Agent.
    m_server = WebSocket_Server::Open(0, WsEventHandler, 10000000, 1, "127.0.0.1", m_marker);
    ASSERT_TRUE(m_server);
    std::ofstream(m_dir / "index.html") << PageHtml;
  }
  void TearDown() override {
    WebSocket_Server::Free(m_server);
    SetUiChannelHooks({});
    SetLogFile("");
  }
  // A page in a fresh off-the-record profile, User-Agent extended by `agentSuffix`.
  std::unique_ptr<ConsolePage> openPage(QWebEngineProfile &profile, const std::string &agentSuffix) {
    // Appended to the default agent, so the page still sends a normal browser User-Agent with the
    // marker after it.
    if (!agentSuffix.empty())
      profile.setHttpUserAgent(profile.httpUserAgent() + " " + QString::fromStdString(agentSuffix));
    auto page = std::make_unique<ConsolePage>(&profile);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    QUrl url = QUrl::fromLocalFile(QString::fromStdString((m_dir / "index.html").string()));
    url.setQuery("wsa=127.0.0.1&wsp=" + QString::number(WebSocket_Server::Port(*m_server)));
    page->load(url);
    return page;
  }
  std::vector<WsClientId> clients() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients;
  }
  std::string log() {
    std::ifstream in(m_dir / "ui.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  testsupport::TempDir m_dir;
  std::shared_ptr<WsServer> m_server;
  std::string m_marker = "KalmiUi-" + std::to_string(::getpid()) + "-7c1e";
  std::mutex m_mutex;  // guards m_requests and m_clients
  std::vector<std::string> m_requests;
  std::vector<WsClientId> m_clients;
};

// Checks the request round trip first. Then it checks that two events sent in order arrive in
// order, with REGSTATE ahead of CALLSTATE in the console lines.
TEST_F(QtWebEngineTest, MarkedLocalPageSendsRequestsAndReceivesEvents) {
  QWebEngineProfile profile;
  auto page = openPage(profile, m_marker);
  ASSERT_TRUE(spin([&] { return page->lines.contains("MSG RES 1 OK 42"); })) << page->lines.join("\n").toStdString()
                                                                             << log();
  ASSERT_TRUE(spin([&] { return page->lines.contains("MSG RES 2 OK"); }));
  SendEvent(m_server.get(), clients(), "REGSTATE 1 200");
  SendEvent(m_server.get(), clients(), "CALLSTATE {\"playDialTone\":0,\"callId\":1,\"callState\":5}");
  EXPECT_TRUE(spin([&] {
    return page->lines.contains("MSG EVT CALLSTATE {\"playDialTone\":0,\"callId\":1,\"callState\":5}");
  })) << page->lines.join("\n").toStdString();
  // indexOf returns -1 when the line is absent, hence the check for 0 or more before comparing
  // positions.
  int evt = page->lines.indexOf("MSG EVT REGSTATE 1 200");
  EXPECT_GE(evt, 0);
  EXPECT_LT(evt, page->lines.indexOf("MSG EVT CALLSTATE {\"playDialTone\":0,\"callId\":1,\"callState\":5}"));
  // Locked because the request handler writes m_requests from the server's side.
  std::lock_guard<std::mutex> lock(m_mutex);
  EXPECT_EQ(m_requests, (std::vector<std::string>{"CALL|5551234", "SET_MIC_DEVICE|{\"id\": 3, \"name\": \"USB Mic\"}"}));
}

// Without the marker the handshake fails. The browser then reports close code 1006, onopen never
// fires, and no client is recorded. The log must name the page's origin as "null".
TEST_F(QtWebEngineTest, LocalPageWithoutTheMarkerIsRefused) {
  QWebEngineProfile profile;
  auto page = openPage(profile, "");
  ASSERT_TRUE(spin([&] { return page->lines.contains("CLOSE 1006"); })) << page->lines.join("\n").toStdString();
  EXPECT_FALSE(page->lines.contains("OPEN"));
  EXPECT_TRUE(clients().empty());
  EXPECT_NE(log().find("WS handshake refused for origin: null"), std::string::npos) << log();
}

}  // namespace
