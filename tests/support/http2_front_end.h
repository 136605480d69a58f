// nginx as a TLS reverse proxy that offers HTTP/2 (and HTTP/1.1) in front of a loopback HTTPS
// test server, as most portal front ends do. For tests of clients against real front ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace testsupport {

class Http2FrontEnd {
 public:
  // Starts nginx (not as a daemon, with its config, pid, log and temp paths in a folder of its
  // own) on a free loopback port with the CA's server certificate, proxying every request to
  // https://localhost:<upstreamPort> (verified with the same CA) and rewriting that address in
  // redirects to its own. nullptr with the reason in `error` when nginx is missing or fails.
  static std::unique_ptr<Http2FrontEnd> start(const TestCertificateAuthority &ca, int upstreamPort,
                                              std::string *error = nullptr);
  ~Http2FrontEnd();  // stops nginx and waits for it
  Http2FrontEnd(const Http2FrontEnd &) = delete;
  Http2FrontEnd &operator=(const Http2FrontEnd &) = delete;

  int port() const { return m_port; }
  std::string baseUrl() const { return "https://localhost:" + std::to_string(m_port); }

 private:
  Http2FrontEnd() = default;
  TempDir m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

// The HTTP version a client that offers HTTP/2 gets from `url` ("2", "1.1"), or empty when the
// request failed. Trusts `caFile`.
std::string NegotiatedHttpVersion(const std::string &url, const std::string &caFile);

}  // namespace testsupport
