// The provisioning portal connection.
#include "provisioning/portal_connection.h"

#include <condition_variable>
#include <thread>

#include "portal/form_text.h"
#include "portal/header_fields.h"

namespace provisioning {

namespace {

constexpr std::string_view kLoginPath = "/users/login/";
constexpr std::string_view kHomePath = "/home/";

// Sets *found only from whether the text holds a blank line ending a header block; only then is
// the block taken from portal::FirstHeaderBlock, otherwise it is empty, so a cut-off answer yields
// no cookie.
std::string firstHeaderBlock(const std::string &headers, bool *found) {
  *found = headers.find("\r\n\r\n") != std::string::npos;
  return *found ? std::string(portal::FirstHeaderBlock(headers)) : std::string();
}

// True when the block redirects to `target` or below it (field name in any case).
bool redirectsTo(std::string_view block, const std::string &target) {
  const std::optional<std::string> location = portal::HeaderFieldValue(block, "Location");
  return location && location->rfind(target, 0) == 0;
}

}  // namespace

std::optional<std::string> ParseSessionCookie(std::string_view headerBlock) {
  constexpr std::string_view name = "sessionid=";
  // Takes the first "sessionid=" in the block and the value up to the next ';': "Set-Cookie:
  // sessionid=abc; Path=/" gives "abc".
  const size_t start = headerBlock.find(name);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t semi = headerBlock.find(';', start + name.size());
  if (semi == std::string_view::npos) return std::nullopt;
  std::string id(headerBlock.substr(start + name.size(), semi - start - name.size()));
  if (id.empty()) return std::nullopt;
  return id;
}

std::string BuildLoginForm(std::string_view user, std::string_view password, std::string_view otp) {
  std::string body = "username=" + UrlEncode(user) + "&password=" + UrlEncode(password);
  if (!otp.empty()) body += "&otp_token=" + UrlEncode(otp) + "&otp_verify=True";
  body += "&next=";
  return body;
}

PortalConnection::PortalConnection(std::string base, portal::HttpsOptions options)
    : m_base(std::move(base)), m_options(std::move(options)) {
  // The stop flag points into this object, so it stays valid for every HttpsConnection built from
  // m_options, each of which is owned by m_http.
  m_options.stop = &m_stop;
  m_options.userAgent.clear();
}

PortalConnection::~PortalConnection() = default;

portal::HttpsResponse PortalConnection::perform(portal::HttpsRequest request) {
  if (!m_http) return portal::HttpsResponse{};
  return m_http->perform(request);
}

bool PortalConnection::login(std::string_view user, std::string_view password, std::string_view otp) {
  std::lock_guard lock(m_mutex);
  // Each login builds a fresh handle in place of any earlier one, under the mutex so no page
  // request runs meanwhile.
  m_http = std::make_unique<portal::HttpsConnection>(m_options);
  const std::string loginUrl = m_base + std::string(kLoginPath);

  portal::HttpsRequest loginPage;
  loginPage.url = loginUrl;
  loginPage.headerLines = {"Connection: keep-alive"};
  loginPage.followRedirects = true;
  const portal::HttpsResponse first = perform(loginPage);
  bool found = false;
  // The cookie is read only from a successful answer whose header block is complete; otherwise
  // session is nullopt and the else branch clears the stored cookie.
  const std::string firstBlock = first.ok() ? firstHeaderBlock(first.headers, &found) : std::string();
  std::optional<std::string> session = found ? ParseSessionCookie(firstBlock) : std::nullopt;
  if (session) {
    // Stored before the post, because the form must carry the pre-login cookie in its Cookie line.
    m_cookieHeader = "sessionid=" + *session;
    portal::HttpsRequest form;
    form.method = portal::HttpsRequest::Method::Post;
    form.url = loginUrl;
    // Redirects are not followed here, so the answer's own header block, with its Location and new
    // cookie, is the one checked below.
    form.followRedirects = false;
    form.headerLines = {"Connection: keep-alive", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                        "Origin: " + m_base, "Referer: " + m_base + std::string(kLoginPath),
                        "Cookie: " + m_cookieHeader};
    form.body = BuildLoginForm(user, password, otp);
    const portal::HttpsResponse answer = perform(form);
    const std::string block = answer.ok() ? firstHeaderBlock(answer.headers, &found) : std::string();
    session = found && answer.ok() ? ParseSessionCookie(block) : std::nullopt;
    // The cookie of the login answer replaces the pre-login one; an answer without one clears it.
    m_cookieHeader = session ? "sessionid=" + *session : std::string();
    if (session && redirectsTo(block, m_base + std::string(kHomePath))) return true;
  } else {
    m_cookieHeader.clear();
  }
  // Every failed path ends here, so loggedIn() is false after any failed login.
  m_http.reset();
  return false;
}

std::optional<std::string> PortalConnection::page(std::string_view pathAndQuery, PageReferer referer) {
  std::lock_guard lock(m_mutex);
  // The stop flag is read under the mutex, so a request queued behind another one fails at once
  // after abort().
  if (!m_http || m_stop.load()) return std::nullopt;
  portal::HttpsRequest request;
  request.url = m_base + std::string(pathAndQuery);
  request.followRedirects = false;
  const std::string_view from = referer == PageReferer::LoginPage ? kLoginPath : kHomePath;
  request.headerLines = {"Connection: keep-alive", "Referer: " + m_base + std::string(from),
                         "Cookie: " + m_cookieHeader};
  portal::HttpsResponse response = perform(request);
  if (!response.ok()) return std::nullopt;
  return response.headers + response.body;
}

void PortalConnection::logout(std::chrono::milliseconds limit) {
  // A watchdog raises the stop flag when the portal does not answer within `limit`, so a lost
  // portal cannot hold up the tool's exit.
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(doneMutex);
    // wait_for with a predicate returns false only when `limit` passed with done still false; the
    // raised flag then makes the running request fail through m_options.stop, and it stays raised
    // until resume().
    if (!doneChanged.wait_for(lock, limit, [&] { return done; })) m_stop.store(true);
  });
  {
    // Taking m_mutex can wait for another thread's page request; the watchdog's limit covers that
    // wait too.
    std::lock_guard lock(m_mutex);
    if (m_http && !m_stop.load()) {
      portal::HttpsRequest request;
      request.url = m_base + "/admin/logout/";
      request.followRedirects = false;
      request.headerLines = {"Origin: " + m_base, "Referer: " + m_base + std::string(kHomePath),
                             "Cookie: " + m_cookieHeader};
      perform(request);
    }
    m_http.reset();
  }
  {
    // done is set under doneMutex so the watchdog cannot test it and then miss the notification.
    std::lock_guard lock(doneMutex);
    done = true;
  }
  doneChanged.notify_all();
  // Joined before returning, because the watchdog's lambda refers to these local variables.
  watchdog.join();
}

// Atomic and taken without the mutex, so it works while another thread holds the mutex inside
// perform.
void PortalConnection::abort() { m_stop.store(true); }

void PortalConnection::resume() { m_stop.store(false); }

bool PortalConnection::loggedIn() const {
  std::lock_guard lock(m_mutex);
  return m_http != nullptr;
}

std::string PortalConnection::cookieHeader() const {
  std::lock_guard lock(m_mutex);
  return m_cookieHeader;
}

}  // namespace provisioning
