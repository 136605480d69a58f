// The provisioning tool's one connection to the provisioning portal: form login, session
// cookie, page requests and logout over one kept-open HTTPS handle.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "portal/https_request.h"

namespace provisioning {

// The session id of a "sessionid=<value>;" cookie in one header block: the text between the
// first "sessionid=" and the next ";". nullopt when either is missing or the value is empty.
std::optional<std::string> ParseSessionCookie(std::string_view headerBlock);

// The login form body: "username=" UrlEncode(user) "&password=" UrlEncode(password), then
// "&otp_token=" otp "&otp_verify=True" when otp is not empty (otp encoded too), then "&next=".
std::string BuildLoginForm(std::string_view user, std::string_view password, std::string_view otp);

// Which Referer a page request carries: the home page is asked for from the login page,
// every other page from the home page.
enum class PageReferer { LoginPage, HomePage };

// Thread-safe: every request holds the connection's mutex from setting its options until its
// answer is taken, so the loader threads and the main thread take turns. abort() may be called
// from any thread at any time.
class PortalConnection {
 public:
  // `base`: "https://host[:port]" without a trailing "/". `options` supplies the time-outs and
  // the trusted CAs; its stop flag and User-Agent are replaced (no User-Agent is sent).
  PortalConnection(std::string base, portal::HttpsOptions options);
  ~PortalConnection();
  PortalConnection(const PortalConnection &) = delete;
  PortalConnection &operator=(const PortalConnection &) = delete;

  // Fetches the login page for its session cookie, posts the login form and accepts the login
  // only when the answer redirects to <base>/home/ with a session cookie. On failure the
  // handle is released; false then. Redirects are followed for the login page only.
  bool login(std::string_view user, std::string_view password, std::string_view otp);

  // GET <base><pathAndQuery> with the session cookie; the answer's header blocks followed by
  // its body, or nullopt when the request failed (network, time-out, abort, not logged in).
  std::optional<std::string> page(std::string_view pathAndQuery, PageReferer referer);

  // Sends the logout request (its outcome ignored, bounded by `limit`) and releases the handle.
  void logout(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Makes the running request and every later one fail at once, until resume().
  void abort();
  void resume();

  bool loggedIn() const;
  const std::string &base() const { return m_base; }
  // "sessionid=<id>" of the last parsed cookie, or empty.
  std::string cookieHeader() const;

 private:
  portal::HttpsResponse perform(portal::HttpsRequest request);

  const std::string m_base;
  portal::HttpsOptions m_options;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;  // guards m_http and m_cookieHeader; held for each whole request
  std::unique_ptr<portal::HttpsConnection> m_http;
  std::string m_cookieHeader;
};

}  // namespace provisioning
