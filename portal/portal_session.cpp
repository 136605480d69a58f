// Customer-portal session: login with the CSRF cookie, logout, account page.
#include "portal/portal_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "portal/form_text.h"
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

std::mutex OptionsMutex;  // guards Options
portal::HttpsOptions Options;
bool OptionsSet = false;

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

HttpsOptions PortalHttpsOptions() {
  std::lock_guard<std::mutex> lock(OptionsMutex);
  if (!OptionsSet) {
    Options = HttpsOptions{};
    OptionsSet = true;
  }
  return Options;
}

void SetPortalHttpsOptions(const HttpsOptions &options) {
  std::lock_guard<std::mutex> lock(OptionsMutex);
  Options = options;
  OptionsSet = true;
}

namespace {

HttpsResponse requestWith(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                          std::string body, const HttpsOptions &options) {
  if (options.stop && options.stop->load()) {
    HttpsResponse aborted;
    aborted.status = HttpsStatus::Aborted;
    aborted.error = "aborted";
    return aborted;
  }
  HttpsRequest request;
  request.method = method;
  request.url = url;
  request.headerLines = std::move(headerLines);
  request.body = std::move(body);
  HttpsResponse response = performHttps(request, options);
  if (!response.ok()) WriteLog("Portal request failed: " + response.error);
  return response;
}

}  // namespace

HttpsResponse PortalRequest(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                            std::string body, const std::atomic<bool> *stop) {
  HttpsOptions options = PortalHttpsOptions();
  options.stop = stop ? stop : &RequestsAborted;
  return requestWith(method, url, std::move(headerLines), std::move(body), options);
}

void AbortPortalRequests() { RequestsAborted = true; }

void ResumePortalRequests() { RequestsAborted = false; }

}  // namespace portal

int CustomerPortalLogin(PortalSession &session, const Credentials_Structure &credentials, bool publish) {
  using portal::HttpsRequest;
  WriteLog("\r\n\r\nLOGIN\r\n");
  const std::string loginUrl = credentials.pbx + "/account/login/?next=/";
  auto page = portal::PortalRequest(HttpsRequest::Method::Get, loginUrl, {});
  WriteLog("Login first page loaded");
  if (portal::ParsePortalCookies(session, page.headers) == 0) return 0;
  WriteLog("Login tokens found");

  const std::string form = "csrfmiddlewaretoken=" + session.csrftoken + "&login_view-current_step=auth" +
                           "&auth-username=" + UrlEncode(credentials.username) +
                           "&auth-password=" + UrlEncode(credentials.password);
  auto answer = portal::PortalRequest(HttpsRequest::Method::Post, loginUrl,
                                      {"Origin: " + credentials.pbx,
                                       "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                       "Cookie: " + session.Cookie, "Referer: " + loginUrl},
                                      form);
  if (portal::ParsePortalCookies(session, answer.headers) == 0) return 0;
  WriteLog("logged_in: " + session.logged_in);
  const bool loggedIn = session.logged_in == "True";
  if (loggedIn && publish) SetGlobalSession(session);
  return loggedIn ? 1 : 0;
}

namespace {

int logoutSession(const PortalSession &session, const Credentials_Structure &credentials,
                  const portal::HttpsOptions &options) {
  const auto start = std::chrono::steady_clock::now();
  WriteLog("\r\n\r\nLOGOUT\r\n");
  WriteLog(credentials.pbx);
  auto answer = portal::requestWith(portal::HttpsRequest::Method::Get, credentials.pbx + "/accounts/logout/",
                                    {"Origin: " + credentials.pbx, "Cookie: " + session.Cookie,
                                     "Referer: " + credentials.pbx},
                                    {}, options);
  const int result = answer.headers.find("logged_in=False") != std::string::npos ? 1 : 0;
  WriteLog(result ? "Logout Ok" : "Logout failed");
  WriteLog("Logout took: " + std::to_string(millisecondsSince(start)) + "ms");
  return result;
}

}  // namespace

int CustomerPortalLogoutSession(const PortalSession &session, const Credentials_Structure &credentials) {
  portal::HttpsOptions options = portal::PortalHttpsOptions();
  options.stop = &RequestsAborted;
  return logoutSession(session, credentials, options);
}

int CustomerPortalLogout(const Credentials_Structure &credentials) {
  return CustomerPortalLogoutSession(GlobalSessionCopy(), credentials);
}

int CustomerPortalLogoutWithin(const Credentials_Structure &credentials, std::chrono::milliseconds limit) {
  portal::HttpsOptions options = portal::PortalHttpsOptions();
  options.stop = nullptr;
  options.totalTimeout = std::min(options.totalTimeout, limit);
  options.connectTimeout = std::min(options.connectTimeout, limit);
  return logoutSession(GlobalSessionCopy(), credentials, options);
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
