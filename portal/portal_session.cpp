// Customer-portal session: login with the CSRF cookie, logout, account page.
#include "portal/portal_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text_encoding.h"
#include "portal/form_text.h"
#include "portal/header_fields.h"
#include "portal/page_readers.h"

std::recursive_mutex PortalMutex;

namespace {

// Raised at shutdown: requests without a stop flag of their own, and waits for PortalMutex, end
// on it.
std::atomic<bool> RequestsAborted{false};

}  // namespace

bool LockPortalMutexFor(std::chrono::milliseconds wait, const std::atomic<bool> *stop) {
  // Polling with try_lock rather than a timed lock: the sanitizers in use do not see timed
  // locks of recursive mutexes, and a few milliseconds of latency do not matter here.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (PortalMutex.try_lock()) return true;
    if ((stop && stop->load()) || RequestsAborted.load() || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

std::mutex GlobalSessionMutex;  // guards GlobalSessionRecord
PortalSession GlobalSessionRecord;

std::mutex OptionsMutex;  // guards Options, OptionsSet and OptionsGeneration
portal::HttpsOptions Options;
bool OptionsSet = false;
uint64_t OptionsGeneration = 0;  // counts the changes of Options

// The options and their generation, as one copy.
std::pair<portal::HttpsOptions, uint64_t> currentOptions() {
  std::lock_guard<std::mutex> lock(OptionsMutex);
  if (!OptionsSet) {
    Options = portal::HttpsOptions{};
    OptionsSet = true;
  }
  return {Options, OptionsGeneration};
}

// Each thread keeps one libcurl handle for its portal and CRM requests, so that a thread that
// asks the same portal again (the pollers every 3 s, the command worker) reuses the open
// connection and its TLS session instead of a new handshake per request. A change of the
// options makes a new one.
struct ThreadConnection {
  std::unique_ptr<portal::HttpsConnection> connection;
  uint64_t generation = 0;
};
thread_local ThreadConnection KeptConnection;

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PortalSession GlobalSessionCopy() {
  std::lock_guard<std::mutex> lock(GlobalSessionMutex);
  return GlobalSessionRecord;
}

void SetGlobalSession(const PortalSession &session) {
  std::lock_guard<std::mutex> lock(GlobalSessionMutex);
  GlobalSessionRecord = session;
}

void ClearGlobalSessionCookies() {
  std::lock_guard<std::mutex> lock(GlobalSessionMutex);
  GlobalSessionRecord.sessionid.clear();
  GlobalSessionRecord.csrftoken.clear();
  GlobalSessionRecord.Cookie.clear();
  GlobalSessionRecord.logged_in = "False";
}

bool GlobalSessionLoggedIn() {
  std::lock_guard<std::mutex> lock(GlobalSessionMutex);
  return GlobalSessionRecord.logged_in == "True";
}

namespace portal {

HttpsOptions PortalHttpsOptions() { return currentOptions().first; }

void SetPortalHttpsOptions(const HttpsOptions &options) {
  std::lock_guard<std::mutex> lock(OptionsMutex);
  Options = options;
  OptionsSet = true;
  ++OptionsGeneration;
}

namespace {

HttpsResponse abortedAnswer() {
  HttpsResponse aborted;
  aborted.status = HttpsStatus::Aborted;
  aborted.error = "aborted";
  return aborted;
}

HttpsRequest makeRequest(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                         std::string body) {
  HttpsRequest request;
  request.method = method;
  request.url = url;
  request.headerLines = std::move(headerLines);
  request.body = std::move(body);
  return request;
}

// Logs a failed request and makes the answer's texts valid UTF-8: portals and the CRM send text
// in other encodings too; what the UI gets must be UTF-8.
HttpsResponse decodedAnswer(HttpsResponse response) {
  if (!response.ok()) WriteLog("Portal request failed: " + response.error);
  response.headers = ToValidUtf8(response.headers);
  response.body = ToValidUtf8(response.body);
  return response;
}

// On the thread's kept connection (see ThreadConnection), with `stop` (not null) as the abort
// flag; Aborted at once when it is raised already.
HttpsResponse requestOnKeptConnection(HttpsRequest::Method method, const std::string &url,
                                      std::vector<std::string> headerLines, std::string body,
                                      const std::atomic<bool> *stop) {
  if (stop->load()) return abortedAnswer();
  auto [options, generation] = currentOptions();
  ThreadConnection &kept = KeptConnection;
  if (!kept.connection || kept.generation != generation) {
    kept.connection = std::make_unique<HttpsConnection>(options);
    kept.generation = generation;
  }
  kept.connection->setStop(stop);
  HttpsResponse response = kept.connection->perform(makeRequest(method, url, std::move(headerLines), std::move(body)));
  kept.connection->setStop(nullptr);
  return decodedAnswer(std::move(response));
}

// On a connection of its own with `options` (a request with time-outs of its own); Aborted at
// once when its stop flag is raised already.
HttpsResponse requestWith(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                          std::string body, const HttpsOptions &options) {
  if (options.stop && options.stop->load()) return abortedAnswer();
  return decodedAnswer(performHttps(makeRequest(method, url, std::move(headerLines), std::move(body)), options));
}

}  // namespace

HttpsResponse PortalRequest(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                            std::string body, const std::atomic<bool> *stop) {
  return requestOnKeptConnection(method, url, std::move(headerLines), std::move(body), stop ? stop : &RequestsAborted);
}

void AbortPortalRequests() { RequestsAborted = true; }

void ResumePortalRequests() { RequestsAborted = false; }

}  // namespace portal

namespace {

bool usableAnswer(const portal::HttpsResponse &answer) { return answer.ok() && answer.httpStatus < 500; }

}  // namespace

PortalLoginResult AttemptPortalLogin(PortalSession &session, const Credentials_Structure &credentials, bool publish) {
  using portal::HttpsRequest;
  WriteLog("\r\n\r\nLOGIN\r\n");
  const std::string loginUrl = credentials.pbx + "/account/login/?next=/";
  auto page = portal::PortalRequest(HttpsRequest::Method::Get, loginUrl, {});
  WriteLog("Login first page loaded");
  if (portal::ParsePortalCookies(session, page.headers) == 0)
    return usableAnswer(page) ? PortalLoginResult::Refused : PortalLoginResult::Unreachable;
  WriteLog("Login tokens found");

  const std::string form = "csrfmiddlewaretoken=" + session.csrftoken + "&login_view-current_step=auth" +
                           "&auth-username=" + UrlEncode(credentials.username) +
                           "&auth-password=" + UrlEncode(credentials.password);
  auto answer = portal::PortalRequest(HttpsRequest::Method::Post, loginUrl,
                                      {"Origin: " + credentials.pbx,
                                       "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                       "Cookie: " + session.Cookie, "Referer: " + loginUrl},
                                      form);
  if (!usableAnswer(answer)) {
    portal::ParsePortalCookies(session, answer.headers);
    return PortalLoginResult::Unreachable;
  }
  if (portal::ParsePortalCookies(session, answer.headers) == 0) return PortalLoginResult::Refused;
  WriteLog("logged_in: " + session.logged_in);
  const bool loggedIn = session.logged_in == "True";
  if (loggedIn && publish) SetGlobalSession(session);
  return loggedIn ? PortalLoginResult::LoggedIn : PortalLoginResult::Refused;
}

int CustomerPortalLogin(PortalSession &session, const Credentials_Structure &credentials, bool publish) {
  return AttemptPortalLogin(session, credentials, publish) == PortalLoginResult::LoggedIn ? 1 : 0;
}

bool AnswerShowsEndedSession(const portal::HttpsResponse &answer) {
  if (!answer.ok()) return false;
  if (answer.httpStatus == 401 || answer.httpStatus == 403) return true;
  // Other redirects (a moved page) say nothing about the session.
  const std::string_view first = portal::FirstHeaderBlock(answer.headers);
  const int status = portal::HeaderBlockStatus(first);
  if (status < 300 || status >= 400) return false;
  std::string location = portal::HeaderFieldValue(first, "Location").value_or("");
  for (auto &c : location) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return location.find("login") != std::string::npos;
}

namespace {

// `own`: the options of a connection of its own; null: the thread's kept connection, ended by
// AbortPortalRequests().
int logoutSession(const PortalSession &session, const Credentials_Structure &credentials,
                  const portal::HttpsOptions *own) {
  const auto start = std::chrono::steady_clock::now();
  WriteLog("\r\n\r\nLOGOUT\r\n");
  WriteLog(credentials.pbx);
  const std::string url = credentials.pbx + "/accounts/logout/";
  std::vector<std::string> headerLines{"Origin: " + credentials.pbx, "Cookie: " + session.Cookie,
                                       "Referer: " + credentials.pbx};
  auto answer = own ? portal::requestWith(portal::HttpsRequest::Method::Get, url, std::move(headerLines), {}, *own)
                    : portal::PortalRequest(portal::HttpsRequest::Method::Get, url, std::move(headerLines));
  const int result = answer.headers.find("logged_in=False") != std::string::npos ? 1 : 0;
  WriteLog(result ? "Logout Ok" : "Logout failed");
  WriteLog("Logout took: " + std::to_string(millisecondsSince(start)) + "ms");
  return result;
}

}  // namespace

int CustomerPortalLogoutSession(const PortalSession &session, const Credentials_Structure &credentials) {
  return logoutSession(session, credentials, nullptr);
}

int CustomerPortalLogout(const Credentials_Structure &credentials) {
  return CustomerPortalLogoutSession(GlobalSessionCopy(), credentials);
}

int CustomerPortalLogoutWithin(const Credentials_Structure &credentials, std::chrono::milliseconds limit) {
  portal::HttpsOptions options = portal::PortalHttpsOptions();
  options.stop = nullptr;
  options.totalTimeout = std::min(options.totalTimeout, limit);
  options.connectTimeout = std::min(options.connectTimeout, limit);
  return logoutSession(GlobalSessionCopy(), credentials, &options);
}

int GetMyAccountID(PortalSession &session, const Credentials_Structure &credentials) {
  auto answer = portal::PortalRequest(portal::HttpsRequest::Method::Get, credentials.pbx + "/user/myaccount/",
                                      {"Cookie: " + session.Cookie, "Referer: " + credentials.pbx + "/"});
  const portal::AccountPage page = portal::ReadAccountPage(answer.body);
  session.MyAccountID = page.accountId;
  if (!page.accountId.empty()) WriteLog("GetMyAccountID MyAccountID:\n" + page.accountId);
  if (page.phoneAccount) {
    session.PhoneAccount = *page.phoneAccount;
    WriteLog("GetMyAccountID PhoneAccount: " + session.PhoneAccount);
  }
  return session.MyAccountID.empty() ? 0 : 1;
}
