// A fake customer portal and a fake CRM on loopback HTTPS servers, recording every request,
// with the pages of tests/portal/pages. Sessions are real: a login creates one, a logout ends
// it, and the data pages answer only for a live session (otherwise the expired-session
// redirect to the login page).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/custom_events.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace portaltest {

std::string Page(const std::string &name);  // a file of tests/portal/pages

class FakePortal {
 public:
  explicit FakePortal(const testsupport::TestCertificateAuthority &ca);
  std::string baseUrl() const { return m_server.baseUrl(); }
  testsupport::HttpsTestServer &server() { return m_server; }

  void setUser(const std::string &user, const std::string &password);
  void setStartPage(const std::string &body);
  void setRecentPage(const std::string &body);
  // A "Content-Language" header field on the recent-calls page (none when empty).
  void setRecentLanguageHeader(const std::string &language);
  void setPhoneBook(const std::string &body);
  // Makes the start page hold every request until released (server().releaseStalled()).
  void stallStartPage(bool stall);

  bool sessionLive(const std::string &sessionid) const;
  int liveSessions() const;
  int logins() const;   // successful form logins
  int logouts() const;  // sessions ended by a logout
  void endAllSessions();  // as if every session had expired

 private:
  bool live(const httplib::Request &req) const;
  void redirectToLogin(httplib::Response &res) const;

  testsupport::HttpsTestServer m_server;
  mutable std::mutex m_mutex;  // guards everything below
  std::string m_user = "eva";
  std::string m_password = "g3heim & sicher";
  std::string m_startPage, m_recentPage, m_phoneBook, m_recentLanguage;
  std::set<std::string> m_sessions;
  int m_next = 1, m_logins = 0, m_logouts = 0;
  bool m_stallStart = false;
};

class FakeCrm {
 public:
  FakeCrm(const testsupport::TestCertificateAuthority &ca, std::string apiKey);
  std::string host() const { return "localhost:" + std::to_string(m_server.port()); }
  testsupport::HttpsTestServer &server() { return m_server; }
  // The branding record JSON object (without "list") answered for reseller and customer.
  void addRecord(int64_t reseller, int64_t customer, const std::string &recordJson);
  void clearRecords();
  // How the search answers: records (the default), a status other than 200, a body that is no JSON.
  enum class SearchAnswer { Records, Status503, NotJson };
  void setSearchAnswer(SearchAnswer answer);
  // What the logo entry point answers.
  void setLogo(int status, const std::string &contentType, const std::string &body);

 private:
  testsupport::HttpsTestServer m_server;
  std::string m_apiKey;
  mutable std::mutex m_mutex;  // guards the records and the logo
  std::multimap<std::pair<int64_t, int64_t>, std::string> m_records;
  SearchAnswer m_searchAnswer = SearchAnswer::Records;
  int m_logoStatus = 200;
  std::string m_logoType = "image/svg+xml", m_logoBody = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
};

}  // namespace portaltest

namespace portaltest {

inline const std::string kCrmKey = "0123456789abcdef0123456789abcdef";
inline const std::string kPayloadKey = "Pk7Lm2Qx9Rt4Vw1Z";
inline const std::string kPayloadIv = "Iv3Nb8Hc5Jd0Ke6F";
inline const std::string kDefaultPortal = "https://default-portal.kalmi.test";

// One test CA, fake portal and fake CRM per process, and a deployment file naming the CRM
// (made on first use, before anything reads the deployment settings). Portal requests trust
// the test CA and use short time-outs.
struct PortalTestWorld {
  testsupport::TempDir dir;
  std::optional<testsupport::TestCertificateAuthority> ca;
  std::unique_ptr<FakePortal> portal;
  std::unique_ptr<FakeCrm> crm;
};
PortalTestWorld &TestWorld();

// Collects the custom events posted while it lives (it is the event sink).
class EventLog {
 public:
  EventLog() {
    SetCustomEventSink([this](int code, int64_t, int64_t, int64_t data) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back({code, data});
      m_changed.notify_all();
    });
  }
  ~EventLog() { SetCustomEventSink({}); }
  int count(int code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto &e : m_events) n += e.first == code;
    return n;
  }
  // Waits for the n-th event of `code` and returns its data; -999 when it did not come.
  int64_t waitFor(int code, int n = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t data = -999;
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      int seen = 0;
      for (const auto &e : m_events)
        if (e.first == code && ++seen == n) {
          data = e.second;
          return true;
        }
      return false;
    });
    return data;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<int, int64_t>> m_events;
};


}  // namespace portaltest
