// The fake portal and CRM.
#include "portal/fake_portal.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_fixture.h"
#include "portal/portal_session.h"

namespace portaltest {
namespace {

// The CSRF token every csrftoken cookie carries; a login post passes only when both its form field
// and its cookie equal it.
constexpr const char *kToken = "T0kenCsrf42";

// A cookie's value from the request's Cookie header, or empty.
std::string cookieOf(const httplib::Request &req, const std::string &name) {
  // Takes the value of the first "name=" that starts the header or follows a space or semicolon,
  // so "sessionid" never matches inside "xsessionid=". Example: header "a=1; sessionid=s2x;
  // logged_in=True" finds the key at 5, the value starts at 15, the semicolon is at 18, and
  // 18-5-10 = 3 characters give "s2x". Without a following semicolon the value runs to the
  // header's end.
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = name + "=";
  size_t at = 0;
  while ((at = cookies.find(key, at)) != std::string::npos) {
    if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
      const size_t end = cookies.find(';', at);
      return cookies.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
    // A match inside a longer cookie name is skipped, and the search goes on past it.
    at += key.size();
  }
  return {};
}

}  // namespace

// Reads the file on each call, whole and unconverted. The account page below relies on this and is
// read from disk on every request.
std::string Page(const std::string &name) {
  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/portal/pages/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FakePortal::FakePortal(const testsupport::TestCertificateAuthority &ca)
    : m_server(ca), m_startPage(Page("start.html")), m_recentPage(Page("recent_de.html")),
      m_phoneBook(Page("phonebook.csv")) {
  // The anonymous session id comes from the same counter as real ones, so ids never repeat. It is
  // not put into m_sessions, so it never opens a data page.
  m_server.get("/account/login/", [this](const httplib::Request &, httplib::Response &res) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string anonymous = "anon" + std::to_string(m_next++);
    res.set_header("Set-Cookie", std::string("csrftoken=") + kToken + "; Path=/; SameSite=Lax");
    res.headers.emplace("Set-Cookie", "sessionid=" + anonymous + "; HttpOnly; Path=/");
    res.headers.emplace("Set-Cookie", "logged_in=False; Path=/");
    res.set_content("<html><form method=\"post\">login</form></html>", "text/html; charset=utf-8");
  });
  m_server.post("/account/login/", [this](const httplib::Request &req, httplib::Response &res) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // userOk also requires the form's step field to be "auth"; a missing field compares as empty
    // and fails.
    const bool tokenOk = req.get_param_value("csrfmiddlewaretoken") == kToken && cookieOf(req, "csrftoken") == kToken;
    const bool userOk = req.get_param_value("auth-username") == m_user &&
                        req.get_param_value("auth-password") == m_password &&
                        req.get_param_value("login_view-current_step") == "auth";
    // A failed login still answers with status 200: a fresh csrftoken and an error page, but no
    // session cookie.
    if (!tokenOk || !userOk) {
      res.set_header("Set-Cookie", std::string("csrftoken=") + kToken + "; Path=/");
      res.set_content("<html>wrong user name or password</html>", "text/html");
      return;
    }
    // Real session ids have the form "s<n>x", so the empty string cookieOf returns for a missing
    // cookie never names a live session.
    const std::string session = "s" + std::to_string(m_next++) + "x";
    m_sessions.insert(session);
    ++m_logins;
    res.set_header("Set-Cookie", std::string("csrftoken=") + kToken + "; Path=/");
    res.headers.emplace("Set-Cookie", "sessionid=" + session + "; HttpOnly; Path=/");
    res.headers.emplace("Set-Cookie", "logged_in=True; Path=/");
    res.set_content("<html>welcome</html>", "text/html");
  });
  m_server.get("/accounts/logout/", [this](const httplib::Request &req, httplib::Response &res) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a logout naming a live session counts and clears logged_in. An unknown or repeated one
    // still gets the farewell page.
    if (m_sessions.erase(cookieOf(req, "sessionid")) == 1) {
      ++m_logouts;
      res.set_header("Set-Cookie", "logged_in=False; Path=/");
    }
    res.set_content("<html>bye</html>", "text/html");
  });
  // Builds the handler for one data page: 0 start, 1 recent calls, 2 phone book, 3 account. The
  // session check comes first, so a stalled start page still redirects a request without a
  // session.
  auto page = [this](int which) {
    return [this, which](const httplib::Request &req, httplib::Response &res) {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!live(req)) return redirectToLogin(res);
      if (which == 0 && m_stallStart) {
        // The lock is released before the request is held, so other handlers and the setters are
        // not blocked while it waits to be released.
        lock.unlock();
        m_server.stallingHandler()(req, res);
        return;
      }
      const std::string body = which == 0 ? m_startPage : which == 1 ? m_recentPage : which == 2 ? m_phoneBook
                                                                                               : Page("account.html");
      // The Content-Language field is sent on the recent-calls page alone, and only once a
      // language has been set.
      if (which == 1 && !m_recentLanguage.empty()) res.set_header("Content-Language", m_recentLanguage);
      res.set_content(body, which == 2 ? "text/csv; charset=utf-8" : "text/html; charset=utf-8");
    };
  };
  m_server.get("/", page(0));
  m_server.get("/stats/recent/", page(1));
  m_server.get("/phonebook/export/", page(2));
  m_server.get("/user/myaccount/", page(3));
  // The redirect target answers without any session check.
  m_server.get("/login-again", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("<!DOCTYPE html><html><body>Please log in; your session has expired</body></html>", "text/html");
  });
  // Every route is registered before the server starts.
  m_server.start();
}

// Runs inside handlers that already hold m_mutex, so it takes no lock of its own.
bool FakePortal::live(const httplib::Request &req) const { return m_sessions.count(cookieOf(req, "sessionid")) == 1; }

void FakePortal::redirectToLogin(httplib::Response &res) const {
  res.status = 302;
  res.set_header("Location", "/login-again");
}

void FakePortal::setUser(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_user = user;
  m_password = password;
}
void FakePortal::setStartPage(const std::string &body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_startPage = body;
}
void FakePortal::setRecentPage(const std::string &body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_recentPage = body;
}
void FakePortal::setRecentLanguageHeader(const std::string &language) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_recentLanguage = language;
}
void FakePortal::setPhoneBook(const std::string &body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_phoneBook = body;
}
void FakePortal::stallStartPage(bool stall) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stallStart = stall;
}
bool FakePortal::sessionLive(const std::string &sessionid) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions.count(sessionid) == 1;
}
int FakePortal::liveSessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_sessions.size());
}
int FakePortal::logins() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_logins;
}
int FakePortal::logouts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_logouts;
}
// After this every data page redirects, and logouts no longer count because no session is live.
void FakePortal::endAllSessions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sessions.clear();
}

FakeCrm::FakeCrm(const testsupport::TestCertificateAuthority &ca, std::string apiKey)
    : m_server(ca), m_apiKey(std::move(apiKey)) {
  // The API key is checked before anything else. searchParams is parsed without exceptions, so a
  // body that is no JSON fails in the at() calls below and gets 400. Example: a where[0].value of
  // [{"attribute":"wexaresellernumber","value":"17"},{"attribute":"wexacustomernumber","value":"42"}]
  // looks up (17, 42). A number sent as a JSON number rather than a string also gets 400. An
  // attribute that is absent stays -1.
  m_server.get("/api/v1/Wexadevicebrand", [this](const httplib::Request &req, httplib::Response &res) {
    if (req.get_header_value("X-Api-Key") != m_apiKey) {
      res.status = 401;
      return;
    }
    const auto search = nlohmann::json::parse(req.get_param_value("searchParams"), nullptr, false);
    int64_t reseller = -1, customer = -1;
    try {
      for (const auto &c : search.at("where").at(0).at("value")) {
        if (c.at("attribute") == "wexaresellernumber") reseller = std::stoll(c.at("value").get<std::string>());
        if (c.at("attribute") == "wexacustomernumber") customer = std::stoll(c.at("value").get<std::string>());
      }
    } catch (...) {
      res.status = 400;
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The 503 still carries a well-formed empty result, so a client must judge the status and not
    // only the body.
    if (m_searchAnswer == SearchAnswer::Status503) {
      res.status = 503;
      res.set_content("{\"total\": 0, \"list\": []}", "application/json");
      return;
    }
    // NotJson answers with status 200 and an HTML body.
    if (m_searchAnswer == SearchAnswer::NotJson) {
      res.set_content("<html>maintenance</html>", "text/html");
      return;
    }
    std::vector<std::string> found;
    // Every record for the pair counts toward "total", but only the first is listed. Two records
    // give total 2 with one entry in the list.
    const auto range = m_records.equal_range({reseller, customer});
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    // One record per page, whatever the total.
    res.set_content("{\"total\": " + std::to_string(found.size()) + ", \"list\": [" +
                        (found.empty() ? std::string() : found.front()) + "]}",
                    "application/json");
  });
  // The logo answers with exactly the status, type and body last given to setLogo. A wrong key or
  // entry point gets 401 with no body.
  m_server.get("/", [this](const httplib::Request &req, httplib::Response &res) {
    if (req.get_header_value("X-Api-Key") != m_apiKey || req.get_param_value("entryPoint") != "image") {
      res.status = 401;
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    res.status = m_logoStatus;
    res.set_content(m_logoBody, m_logoType.c_str());
  });
  m_server.start();
}

void FakeCrm::addRecord(int64_t reseller, int64_t customer, const std::string &recordJson) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.emplace(std::make_pair(reseller, customer), recordJson);
}
void FakeCrm::setSearchAnswer(SearchAnswer answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_searchAnswer = answer;
}

void FakeCrm::clearRecords() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}
void FakeCrm::setLogo(int status, const std::string &contentType, const std::string &body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_logoStatus = status;
  m_logoType = contentType;
  m_logoBody = body;
}

}  // namespace portaltest

namespace portaltest {

// Built once on first call and never deleted, so both servers run until the process exits. If the
// CA cannot be made, a test failure is recorded and the world is returned with no portal or CRM.
PortalTestWorld &TestWorld() {
  static PortalTestWorld *world = [] {
    auto *w = new PortalTestWorld;
    std::string error;
    w->ca = testsupport::TestCertificateAuthority::create(w->dir.path(), &error);
    if (!w->ca) {
      ADD_FAILURE() << error;
      return w;
    }
    w->portal = std::make_unique<FakePortal>(*w->ca);
    // The CRM must exist before the deployment text is written, because its host and port go into
    // that text.
    w->crm = std::make_unique<FakeCrm>(*w->ca, kCrmKey);
    testsettings::UseDeploymentText("SettingsKey = " + testsettings::kKey + "\nSettingsIV = hex:" +
                                    testsettings::kIvHex + "\nPayloadKey = " + kPayloadKey + "\nPayloadIv = " +
                                    kPayloadIv + "\nCrmHost = " + w->crm->host() + "\nCrmApiKey = " + kCrmKey +
                                    "\nDefaultPortalUrl = " + kDefaultPortal + "\nExtraCaBundle = " +
                                    w->ca->caFile().string() + "\n");
    // The extra CA bundle and the 10 s connect and 20 s total time-outs apply to all portal HTTPS
    // requests made after this.
    portal::HttpsOptions options;
    options.extraCaBundle = w->ca->caFile().string();
    options.connectTimeout = std::chrono::seconds(10);
    options.totalTimeout = std::chrono::seconds(20);
    portal::SetPortalHttpsOptions(options);
    return w;
  }();
  return *world;
}

}  // namespace portaltest
