// The nginx HTTP/2 front end for tests.
#include "support/http2_front_end.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// Checked with access() before each start, so a missing binary yields an error text rather than a
// failed exec in the child.
const char *kNginx = "/usr/sbin/nginx";

// A port the system has just handed out on 127.0.0.1 (nginx binds it moments later).
int freeLoopbackPort() {
  // Binding to port 0 lets the kernel pick an unused port; the socket is closed again so nginx can
  // bind it, which leaves a window in which another program may take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string config(const std::filesystem::path &dir, const TestCertificateAuthority &ca, int port, int upstream) {
  const std::string d = dir.string();
  const std::string up = "https://localhost:" + std::to_string(upstream);
  std::ostringstream c;
  // With daemon and master_process off, the forked pid is the serving nginx itself, so waitpid and
  // kill reach it. Every temp and log path sits in the test's own directory, so nothing
  // system-wide is written.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n  access_log off;\n"
    << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
    << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
    << "  scgi_temp_path " << d << "/scgi;\n"
    << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
    << "    ssl_certificate " << ca.serverCertFile().string() << ";\n"
    << "    ssl_certificate_key " << ca.serverKeyFile().string() << ";\n"
    << "    location / {\n      proxy_pass " << up << ";\n"
    << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
    << "      proxy_ssl_server_name on;\n      proxy_ssl_name localhost;\n"
    << "      proxy_ssl_verify on;\n      proxy_ssl_trusted_certificate " << ca.caFile().string() << ";\n"
    << "      proxy_redirect " << up << "/ https://localhost:" << port << "/;\n"
    << "      proxy_read_timeout 120s;\n    }\n  }\n}\n";
  return c.str();
}

std::string fileText(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A curl write callback that claims every byte, so the response body is dropped without ending the
// transfer.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

}  // namespace

std::unique_ptr<Http2FrontEnd> Http2FrontEnd::start(const TestCertificateAuthority &ca, int upstreamPort,
                                                    std::string *error) {
  // Every failure path returns null and, when `error` is given, leaves the reason there.
  auto fail = [error](const std::string &why) {
    if (error) *error = why;
    return std::unique_ptr<Http2FrontEnd>();
  };
  if (::access(kNginx, X_OK) != 0) return fail("nginx is not installed (package nginx-light)");
  std::unique_ptr<Http2FrontEnd> front(new Http2FrontEnd);
  const std::filesystem::path dir = front->m_dir.path();
  // A port taken by another program between our look and nginx's bind: try another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    front->m_port = freeLoopbackPort();
    if (front->m_port == 0) return fail("no free loopback port");
    {
      std::ofstream out(dir / "nginx.conf");
      out << config(dir, ca, front->m_port, upstreamPort);
    }
    const std::string prefix = dir.string() + "/", conf = (dir / "nginx.conf").string(),
                      log = (dir / "error.log").string();
    // Each attempt writes a new config for a new port and starts a fresh nginx process.
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::execl(kNginx, kNginx, "-p", prefix.c_str(), "-e", log.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    front->m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // nginx exiting before it listens is reaped here; m_pid is then set to -1, so the destructor
      // does not signal an already reaped pid.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        front->m_pid = -1;
        break;
      }
      // A listening port means success; the caller owns the process from here on, through the
      // returned object.
      if (accepts(front->m_port)) return front;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but not listening after 20 s: m_pid remains set, so destroying `front` on
    // return stops that nginx.
    if (front->m_pid > 0) return fail("nginx did not listen in time: " + fileText(dir / "error.log"));
    // Only a bind clash is worth another port; any other exit is reported with the log.
    if (fileText(dir / "error.log").find("Address already in use") == std::string::npos)
      return fail("nginx ended: " + fileText(dir / "error.log"));
  }
  return fail("no loopback port nginx could bind");
}

Http2FrontEnd::~Http2FrontEnd() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  // Up to 500 polls of 10 ms give nginx about 5 s to exit on SIGTERM before it is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
}

std::string NegotiatedHttpVersion(const std::string &url, const std::string &caFile) {
  CURL *curl = curl_easy_init();
  if (!curl) return {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Asks for HTTP/2 over TLS only, so the result shows what ALPN gave; NOSIGNAL keeps curl from
  // using signals, which matters for callers on other threads.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::string version;
  if (curl_easy_perform(curl) == CURLE_OK) {
    long v = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &v);
    // Empty when the transfer failed; "other" covers any version besides 2 and 1.1.
    version = v == CURL_HTTP_VERSION_2_0 ? "2" : v == CURL_HTTP_VERSION_1_1 ? "1.1" : "other";
  }
  curl_easy_cleanup(curl);
  return version;
}

}  // namespace testsupport
