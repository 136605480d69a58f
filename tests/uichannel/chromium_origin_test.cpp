// Headless Chromium pages against the UI server: pages of a web origin, local pages without the
// program's marker and sandboxed frames are refused; a local page with the marker gets through.
#include "uichannel/ws_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "uichannel/ws_test_client.h"

namespace {

// SetUp skips each test when Chromium is not at this exact path.
constexpr const char *ChromiumPath = "/usr/bin/chromium";

// Serves one fixed page over HTTP on 127.0.0.1 until destroyed.
class PageServer {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port, and getsockname reads that port
  // back. If bind or listen fails, the constructor returns with port 0 and no thread, and the
  // destructor only closes the socket.
  explicit PageServer(std::string page) : m_page(std::move(page)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(m_fd, 8) != 0) return;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // m_stop is set before the join because serve() polls with a 100 ms timeout. The thread sees the
  // flag within about that long, and the join then returns.
  ~PageServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  std::uint16_t port() const { return m_port; }

 private:
  // Handles one connection at a time. It reads until the blank line that ends the headers, or
  // until EOF or the 2 s receive timeout, then answers and closes. Only a request line beginning
  // "GET /page.html" gets the page with 200. Any other request, such as the browser's favicon
  // fetch, gets 404 with the body "not here". Connection: close keeps the browser from reusing the
  // socket.
  void serve() {
    while (!m_stop.load()) {
      pollfd p{m_fd, POLLIN, 0};
      // On timeout or error, loop back and check m_stop again.
      if (::poll(&p, 1, 100) <= 0) continue;
      int conn = ::accept(m_fd, nullptr, nullptr);
      if (conn < 0) continue;
      // Limits how long a client with incomplete headers can stall the only serving thread.
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // rfind at position 0 tests for a prefix.
      bool page = request.rfind("GET /page.html", 0) == 0;
      std::string body = page ? m_page : "not here";
      std::string answer = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                           "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }
  std::string m_page;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Once the socket opens, the script sends one request frame to the UI server on loopback. Each
// test then looks for that frame in the recorder, or for a refusal line in the log.
std::string connectingScript(std::uint16_t port) {
  return "<script>var ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
         "/');ws.onopen = function () { ws.send('REQ 1 HELLO'); };</script>";
}

class ChromiumOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(std::filesystem::exists(ChromiumPath), "Chromium at " << ChromiumPath);
    SetLogFile((m_dir / "ui.log").string());
    // The server gets m_marker. The last test shows that a local page is accepted only when the
    // browser's User-Agent carries it.
    m_server = WebSocket_Server::Open(0, m_recorder.callback(), 10000000, 1, "127.0.0.1", m_marker);
    ASSERT_TRUE(m_server);
    m_port = WebSocket_Server::Port(*m_server);
  }
  void TearDown() override {
    WebSocket_Server::Free(m_server);
    SetLogFile("");
  }
  // Loads `url` in a fresh headless Chromium (optionally with a User-Agent of our choosing) and
  // waits until `seen()` holds or 20 s pass; then ends that browser (its own process group).
  bool load(const std::string &url, const std::string &userAgent, const std::function<bool()> &seen) {
    // Each launch gets a fresh profile directory, so nothing carries over between loads. It goes
    // away when load returns, after the browser has been reaped.
    testsupport::TempDir profile;
    std::vector<std::string> args = {ChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path().string()};
    // An empty argument leaves Chromium's own User-Agent, which lacks the marker.
    if (!userAgent.empty()) args.push_back("--user-agent=" + userAgent);
    args.push_back(url);
    pid_t pid = ::fork();
    // The child leads its own process group, so that kill(-pid) later reaches Chromium's helper
    // processes too. Its stdout and stderr go to /dev/null, and it exits with 127 if execv fails.
    if (pid == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) return false;
    ::setpgid(pid, pid);
    bool ok = false;
    // Checks seen() up to 200 times, 100 ms apart, which is 20 s.
    for (int i = 0; i < 200 && !ok; ++i) {
      ok = seen();
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return ok;
  }
  std::string log() {
    std::ifstream in(m_dir / "ui.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Matches the server's log line for a refused handshake, with the caller's origin as a prefix.
  bool refusedFor(const std::string &originPrefix) {
    return log().find("WS handshake refused for origin: " + originPrefix) != std::string::npos;
  }
  std::string writePage(const std::string &name, const std::string &html) {
    std::ofstream(m_dir / name) << html;
    return "file://" + (m_dir / name).string();
  }

  testsupport::TempDir m_dir;
  wstest::Recorder m_recorder;
  std::shared_ptr<WsServer> m_server;
  std::uint16_t m_port = 0;
  // Built from the pid and std::rand, so the marker is not a fixed string.
  std::string m_marker = "KalmiUi/" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
};

TEST_F(ChromiumOriginTest, PageFromAWebOriginIsRefused) {
  PageServer web("<html><body>" + connectingScript(m_port) + "</body></html>");
  std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
  EXPECT_TRUE(load(origin + "/page.html", "", [&] { return refusedFor(origin); })) << log();
  EXPECT_TRUE(m_recorder.events().empty());
}

// The frame is sandboxed without allow-same-origin, so it has an opaque origin that the browser
// sends as "null". The refusal must name that origin.
TEST_F(ChromiumOriginTest, SandboxedFrameIsRefused) {
  std::string frame = "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + connectingScript(m_port) + "\"></iframe>";
  PageServer web("<html><body>" + frame + "</body></html>");
  EXPECT_TRUE(load("http://127.0.0.1:" + std::to_string(web.port()) + "/page.html", "",
                   [&] { return refusedFor("null"); }))
      << log();
  EXPECT_TRUE(m_recorder.events().empty());
}

// The first load uses the plain User-Agent, and any refusal line counts. The second load uses the
// same file with the marker in the User-Agent, and succeeds once the request frame reaches the
// callback.
TEST_F(ChromiumOriginTest, LocalPageWithoutTheMarkerIsRefusedAndWithItAccepted) {
  std::string url = writePage("page.html", "<html><body>" + connectingScript(m_port) + "</body></html>");
  EXPECT_TRUE(load(url, "", [&] { return log().find("WS handshake refused for origin: ") != std::string::npos; }))
      << log();
  EXPECT_TRUE(m_recorder.events().empty());

  // The same page in a browser that carries the marker, as the program's own web view does.
  EXPECT_TRUE(load(url, "Mozilla/5.0 " + m_marker, [&] {
    for (const auto &e : m_recorder.events())
      if (e.event == WsEventFrame && e.payload == "REQ 1 HELLO") return true;
    return false;
  })) << log();
}

}  // namespace
