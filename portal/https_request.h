// One HTTPS request helper on libcurl, shared by both programs' portal and CRM clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace portal {

// What every request of the softphone sends as its User-Agent.
inline constexpr const char *kPortalUserAgent = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";

struct HttpsRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;                       // must start with "https://"; anything else is refused
  std::vector<std::string> headerLines;  // "Name: value", sent in this order
  std::string body;                      // sent as-is (UTF-8) for Post; ignored for Get
  bool followRedirects = true;           // redirects stay on https (others are refused)
};

enum class HttpsStatus {
  Ok,            // a complete answer came (whatever its HTTP status)
  BadUrl,        // not an https address
  Network,       // connect, DNS, TLS or transfer failure (untrusted certificate included)
  TimedOut,      // the connect or the total time-out ran out
  Aborted,       // the caller's stop flag was raised
  TooLarge,      // the answer exceeded HttpsOptions::maxResponseBytes
  BadRequest,    // a header line holds a line break or NUL (nothing is sent)
};

struct HttpsResponse {
  HttpsStatus status = HttpsStatus::Network;
  long httpStatus = 0;  // status code of the last answer of the redirect chain; 0 when none
  // Every header line of every answer of the redirect chain in arrival order (status lines and
  // the empty line closing each block included). Empty unless status is Ok.
  std::string headers;
  std::string body;   // empty unless status is Ok
  std::string error;  // why it failed, for the log; never holds request headers or bodies
  bool ok() const { return status == HttpsStatus::Ok; }
};

struct HttpsOptions {
  std::string userAgent = kPortalUserAgent;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  // PEM file of certificate authorities trusted besides the system's. Unset: the deployment
  // setting ExtraCaBundle (empty there means none).
  std::optional<std::string> extraCaBundle;
  // When set and it becomes true, a running transfer ends with Aborted within about 50 ms, also
  // while its name lookup hangs (the time-outs hold then too).
  const std::atomic<bool> *stop = nullptr;
  std::size_t maxResponseBytes = 32u << 20;  // headers and body together
  long maxRedirects = 10;
};

// A connection that keeps one libcurl handle (and so its open connection) across requests,
// for clients that talk to one portal in a row. Not thread-safe: one request at a time; the
// owner serialises. Every request sets all its options afresh.
class HttpsConnection {
 public:
  explicit HttpsConnection(HttpsOptions options = {});
  ~HttpsConnection();
  HttpsConnection(const HttpsConnection &) = delete;
  HttpsConnection &operator=(const HttpsConnection &) = delete;

  // Sends one request and waits for its end (or the time-outs, or the stop flag).
  HttpsResponse perform(const HttpsRequest &request);

  const HttpsOptions &options() const { return m_options; }
  // Replaces the stop flag of the following requests (may be null).
  void setStop(const std::atomic<bool> *stop) { m_options.stop = stop; }

 private:
  HttpsOptions m_options;
  void *m_handle = nullptr;  // CURL *
  void *m_multi = nullptr;   // CURLM *: runs m_handle's transfers and keeps its connections
};

// One request on a connection of its own. Any thread.
HttpsResponse performHttps(const HttpsRequest &request, const HttpsOptions &options = {});

}  // namespace portal
