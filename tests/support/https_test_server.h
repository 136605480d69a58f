// A test certificate authority made with the openssl command, and a loopback HTTPS server on
// cpp-httplib that records every request it gets. For tests of HTTPS clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

// A CA and a server certificate for "localhost", "portal.kalmi.test" (a name that tests map to
// 127.0.0.1 in a hosts file of their own) and 127.0.0.1 signed by it, as PEM files in a folder
// the caller owns.
class TestCertificateAuthority {
 public:
  // Runs openssl in `dir`; nullopt (with the tool's message in `error`) when it fails.
  static std::optional<TestCertificateAuthority> create(const std::filesystem::path &dir,
                                                        std::string *error = nullptr);
  std::filesystem::path caFile() const { return m_dir / "ca.pem"; }
  std::filesystem::path serverCertFile() const { return m_dir / "server.pem"; }
  std::filesystem::path serverKeyFile() const { return m_dir / "server.key"; }

 private:
  explicit TestCertificateAuthority(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  std::filesystem::path m_dir;
};

// One request as the server parsed it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text after "?", empty when none
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remotePort = 0;  // the client's port: requests on one connection share it
  // The first value of a header (names compare without regard to case), or empty.
  std::string header(const std::string &name) const;
};

// An HTTPS server on 127.0.0.1 and a free port, serving until destroyed. Register routes
// before start(); each route is recorded before its handler runs.
class HttpsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

  explicit HttpsTestServer(const TestCertificateAuthority &ca);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer &) = delete;
  HttpsTestServer &operator=(const HttpsTestServer &) = delete;

  void get(const std::string &pattern, Handler handler);
  void post(const std::string &pattern, Handler handler);

  // Binds and starts serving on a thread of its own. False when the server could not start.
  bool start();
  int port() const { return m_port; }
  // "https://localhost:<port>"
  std::string baseUrl() const;

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  // A handler that holds its request until the next releaseStalled() (or the server's end), for tests
  // of time-outs and aborts. stalledCount() tells how many requests are being held.
  Handler stallingHandler();
  void releaseStalled();
  int stalledCount() const;
  // Waits until at least `n` requests are held (bounded by `seconds`); false on time-out.
  bool waitForStalled(int n, int seconds = 30) const;

 private:
  Handler recording(Handler handler);

  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = -1;
  mutable std::mutex m_mutex;  // guards m_requests, m_stalled, m_releases, m_closing
  mutable std::condition_variable m_changed;
  std::vector<RecordedRequest> m_requests;
  int m_stalled = 0;
  unsigned m_releases = 0;  // each releaseStalled() frees the requests held before it
  bool m_closing = false;
};

// A TLS server on 127.0.0.1 that keeps each request exactly as its bytes arrived (header lines
// in their order), answering every one with `response` (a whole HTTP answer). For tests of the
// header order a client sends, which a parsing server does not keep.
class RawTlsCapture {
 public:
  RawTlsCapture(const TestCertificateAuthority &ca, std::string response);
  ~RawTlsCapture();
  RawTlsCapture(const RawTlsCapture &) = delete;
  RawTlsCapture &operator=(const RawTlsCapture &) = delete;
  bool start();
  std::string baseUrl() const;  // "https://localhost:<port>"
  std::vector<std::string> requests() const;  // head and body of each request

 private:
  void serve();
  std::string m_cert, m_key, m_response;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;  // guards m_requests
  std::vector<std::string> m_requests;
};

}  // namespace testsupport
