// Test CA on the openssl command and a recording HTTPS server on cpp-httplib.
#include "support/https_test_server.h"

#include <fstream>

#include "support/run_command.h"

namespace testsupport {
namespace {

bool run(const std::vector<std::string> &argv, std::string *error) {
  const CommandResult r = runCommand(argv);
  if (r.exitCode == 0) return true;
  if (error) *error = argv[0] + " " + argv[1] + " failed: " + r.err;
  return false;
}

}  // namespace

std::optional<TestCertificateAuthority> TestCertificateAuthority::create(const std::filesystem::path &dir,
                                                                         std::string *error) {
  // Writes the server's extension file, then runs three openssl steps in the order each one needs:
  // a self-signed CA, then a new server key with its request, then that request signed by the CA
  // with the extensions applied.
  const std::string d = dir.string() + "/";
  {
    std::ofstream ext(d + "server.ext");
    ext << "subjectAltName=DNS:localhost,DNS:portal.kalmi.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  }
  // Both keys use these options: a new P-256 EC key, left unencrypted by -nodes so the servers can
  // load it without a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> caCmd = {"openssl", "req", "-x509"};
  caCmd.insert(caCmd.end(), ec.begin(), ec.end());
  caCmd.insert(caCmd.end(), {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj",
                             "/CN=Kalmi Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> csrCmd = {"openssl", "req"};
  csrCmd.insert(csrCmd.end(), ec.begin(), ec.end());
  csrCmd.insert(csrCmd.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"});
  const std::vector<std::string> signCmd = {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem",
                                            "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.pem",
                                            "-days", "2", "-extfile", d + "server.ext"};
  // Evaluation stops at the first step that fails, so `error` holds that step's message and the
  // later steps never run.
  if (!run(caCmd, error) || !run(csrCmd, error) || !run(signCmd, error)) return std::nullopt;
  return TestCertificateAuthority(dir);
}

// Lengths are compared first, so the loop can index both names alike. The first match in the map's
// key order wins.
std::string RecordedRequest::header(const std::string &name) const {
  for (const auto &[k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
    if (same) return v;
  }
  return {};
}

HttpsTestServer::HttpsTestServer(const TestCertificateAuthority &ca)
    : m_server(std::make_unique<httplib::SSLServer>(ca.serverCertFile().c_str(), ca.serverKeyFile().c_str())) {
  m_server->set_keep_alive_max_count(100);
}

// Setting m_closing and waking the condition first frees any handler held by stallingHandler();
// otherwise the join below could wait on a handler that never returns.
HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closing = true;
  }
  m_changed.notify_all();
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

// The wrapper copies the request into m_requests under the lock before the handler runs, so a held
// request is already visible to requests(). It captures this, so it must not outlive the server.
HttpsTestServer::Handler HttpsTestServer::recording(Handler handler) {
  return [this, handler](const httplib::Request &req, httplib::Response &res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is whatever follows the first '?' of the raw target: "/a?x=1&y=2" gives "x=1&y=2".
    // A target without '?' leaves it empty.
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers.insert(req.headers.begin(), req.headers.end());
    r.body = req.body;
    r.remotePort = req.remote_port;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(std::move(r));
    }
    m_changed.notify_all();
    handler(req, res);
  };
}

void HttpsTestServer::get(const std::string &pattern, Handler handler) {
  m_server->Get(pattern, recording(std::move(handler)));
}

void HttpsTestServer::post(const std::string &pattern, Handler handler) {
  m_server->Post(pattern, recording(std::move(handler)));
}

bool HttpsTestServer::start() {
  if (!m_server->is_valid()) return false;
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) return false;
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() only ends a server that is already running: wait for the listen loop, or a quick
  // stop would leave it waiting in accept for ever.
  for (int i = 0; i < 30000 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return m_server->is_running();
}

std::string HttpsTestServer::baseUrl() const { return "https://localhost:" + std::to_string(m_port); }

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void HttpsTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests.clear();
}

// Each held request snapshots m_releases and waits until it changes or the server closes. A
// request arriving while it is 3 waits for the release that makes it 4; one arriving after that
// waits for the next release. The notify after ++m_stalled wakes waitForStalled().
HttpsTestServer::Handler HttpsTestServer::stallingHandler() {
  return [this](const httplib::Request &, httplib::Response &res) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned generation = m_releases;
    ++m_stalled;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_closing || m_releases != generation; });
    --m_stalled;
    res.set_content("late", "text/plain");
  };
}

void HttpsTestServer::releaseStalled() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_releases;
  }
  m_changed.notify_all();
}

int HttpsTestServer::stalledCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stalled;
}

// With a predicate, wait_for returns that predicate's value, so false means fewer than `n`
// requests were held when `seconds` ran out.
bool HttpsTestServer::waitForStalled(int n, int seconds) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_stalled >= n; });
}

}  // namespace testsupport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport {

RawTlsCapture::RawTlsCapture(const TestCertificateAuthority &ca, std::string response)
    : m_cert(ca.serverCertFile().string()), m_key(ca.serverKeyFile().string()), m_response(std::move(response)) {}

// After m_stop is set, serve() leaves within one 50 ms poll once any connection in hand is done.
// The socket is closed only after the join, so serve() never polls a closed descriptor.
RawTlsCapture::~RawTlsCapture() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) ::close(m_listen);
}

// Binding port 0 lets the system choose the port, and getsockname reads it back. On failure the
// socket stays open until the destructor.
bool RawTlsCapture::start() {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return false;
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { serve(); });
  return true;
}

std::string RawTlsCapture::baseUrl() const { return "https://localhost:" + std::to_string(m_port); }

std::vector<std::string> RawTlsCapture::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

// The TLS context is built on the serving thread. If the certificate or key fails to load, serve()
// returns and no connection is ever accepted.
void RawTlsCapture::serve() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, m_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return;
  }
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The 10 s receive time-out ends SSL_read for a client that stops sending, so one silent
    // client cannot hold the loop for ever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      // Reads until the whole request is in. The target length is unknown until the blank line
      // appears; it is then the header end plus 4 plus Content-Length. A blank line at offset 100
      // with "Content-Length: 20" gives 124. A read error ends the loop early with whatever
      // arrived.
      while (need == std::string::npos || in.size() < need) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
        const size_t head = in.find("\r\n\r\n");
        if (need == std::string::npos && head != std::string::npos) {
          size_t body = 0;
          std::string lower = in.substr(0, head);
          for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // The search runs on a lower-cased copy and starts at "\r\n", so it matches a header
          // line in any case but never the request line. The 17 skips that whole marker, and stoul
          // skips the space after it.
          const size_t cl = lower.find("\r\ncontent-length:");
          if (cl != std::string::npos) body = std::stoul(lower.substr(cl + 17));
          need = head + 4 + body;
        }
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(in);
      }
      SSL_write(ssl, m_response.data(), static_cast<int>(m_response.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

}  // namespace testsupport
