// The portal client against the fake portal and CRM: sessions, loaders, branding, payload.
#include "portal/portal_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/encrypted_settings.h"
#include "core/log.h"
#include "core/settings_fixture.h"
#include "platform/deployment_settings.h"
#include "portal/date_mask.h"
#include "portal/device_branding.h"
#include "portal/fake_portal.h"
#include "portal/login_settings.h"
#include "portal/portal_loaders.h"
#include "portal/portal_pages.h"
#include "platform/base64.h"
#include "provisioning/provisioning_payload.h"
#include "support/http2_front_end.h"
#include "support/prerequisite.h"

namespace {

using portaltest::TestWorld;
using provisioning::EncryptPayload;
using provisioning::PayloadEncoding;

// Each test starts from the same state. The shared fake portal gets a known user, pages and no
// sessions, its request log is cleared, the global session is emptied, and the portal's "today" is
// pinned to 2021-03-11 14:00 so relative dates are stable. A fresh settings place is made for each
// test, and TearDown resets the pin with 0.
class PortalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestWorld().portal);
    portal().setUser("eva", "g3heim & sicher");
    portal().setRecentPage(portaltest::Page("recent_de.html"));
    portal().setPhoneBook(portaltest::Page("phonebook.csv"));
    // Sessions are ended and the log cleared in every SetUp, so liveSessions() and requests() only
    // count what the current test did.
    portal().endAllSessions();
    portal().server().clearRequests();
    SetGlobalSession({});
    SetPortalTodayForTests(portal::ReadDate("2021-03-11 14:00", "%yyyy-%mm-%dd %hh:%ii"));
    m_place = std::make_unique<testsettings::SettingsPlace>();
  }
  void TearDown() override { SetPortalTodayForTests(0); }

  portaltest::FakePortal &portal() { return *TestWorld().portal; }
  // The password holds a blank and a '&', so form encoding is tested with every login.
  Credentials_Structure good() const { return {TestWorld().portal->baseUrl(), "eva", "g3heim & sicher"}; }

  std::unique_ptr<testsettings::SettingsPlace> m_place;
};

// A login is a GET of the login page for the CSRF token followed by the form POST. The POST
// carries the password as "g3heim%20%26%20sicher" and the cookies from the GET. Only a login the
// portal confirms is published as the global session.
TEST_F(PortalClientTest, LoginSendsTheFormAndPublishesOnlyAConfirmedSession) {
  PortalSession own;
  ASSERT_EQ(CustomerPortalLogin(own, good(), true), 1);
  const PortalSession shared = GlobalSessionCopy();
  EXPECT_EQ(shared.logged_in, "True");
  EXPECT_TRUE(portal().sessionLive(shared.sessionid));
  EXPECT_EQ(shared.Cookie, "csrftoken=T0kenCsrf42; logged_in=True; sessionid=" + shared.sessionid);

  const auto requests = portal().server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/account/login/");
  EXPECT_EQ(requests[0].query, "next=/");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body,
            "csrfmiddlewaretoken=T0kenCsrf42&login_view-current_step=auth&auth-username=eva"
            "&auth-password=g3heim%20%26%20sicher");
  EXPECT_EQ(requests[1].header("Origin"), good().pbx);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(requests[1].header("Referer"), good().pbx + "/account/login/?next=/");
  // rfind with position 0 is a prefix test: the Cookie header must start with the anonymous
  // cookies from the GET.
  EXPECT_EQ(requests[1].header("Cookie").rfind("csrftoken=T0kenCsrf42; logged_in=False; sessionid=anon", 0), 0u);
  EXPECT_EQ(requests[1].header("User-Agent"), "Mozilla/5.0 Gecko/41.0 Firefox/41.0");

  // A wrong password leaves the working shared session as it was.
  PortalSession other;
  Credentials_Structure wrong = good();
  wrong.password = "falsch";
  EXPECT_EQ(CustomerPortalLogin(other, wrong, true), 0);
  EXPECT_EQ(GlobalSessionCopy().sessionid, shared.sessionid);
  // So does a portal that cannot be reached, or one that is not https.
  for (const std::string &pbx : {std::string("https://localhost:1"), "http://" + good().pbx.substr(8)}) {
    Credentials_Structure c = good();
    c.pbx = pbx;
    EXPECT_EQ(CustomerPortalLogin(other, c, true), 0) << pbx;
  }
  EXPECT_EQ(GlobalSessionCopy().sessionid, shared.sessionid);

  // The shared logout ends the session on the portal.
  EXPECT_EQ(CustomerPortalLogout(good()), 1);
  EXPECT_FALSE(portal().sessionLive(shared.sessionid));
  // Once the session has ended, the same logout finds nothing and returns 0.
  EXPECT_EQ(CustomerPortalLogout(good()), 0) << "a second logout finds no session";
}

// Each loader logs in on a session of its own and ends it, so afterwards only the shared session
// is live. LoadContacts returns the 4 phone-book entries (contactType 1) followed by the 3
// colleagues (contactType 0), which is why index 4 is the first colleague. LoadHistory for March 5
// finds the one row of that day.
TEST_F(PortalClientTest, LoadersNeverEndTheSharedSession) {
  PortalSession own;
  ASSERT_EQ(CustomerPortalLogin(own, good(), true), 1);
  const std::string shared = GlobalSessionCopy().sessionid;

  std::vector<Contact_Structure> colleagues;
  EXPECT_EQ(LoadColleagueContacts(colleagues, good()), 3);
  std::vector<Contact_Structure> contacts;
  EXPECT_EQ(LoadContacts(contacts, good()), 4 + 3);
  EXPECT_EQ(contacts[0].contactType, 1);
  EXPECT_EQ(contacts[4].contactType, 0);
  std::vector<History_Structure> calls;
  EXPECT_EQ(LoadRecentCalls(calls, good()), 4);
  EXPECT_EQ(calls[0].callee, "sip-200-eva") << "answered calls carry the own phone account";
  std::vector<History_Structure> day;
  const int64_t march5 = portal::ReadDate("2021-03-05 00:00", "%yyyy-%mm-%dd %hh:%ii");
  EXPECT_EQ(LoadHistory(day, march5, good(), ""), 1);
  EXPECT_EQ(day[0].datetime, "2021-03-05 14:35");

  EXPECT_TRUE(portal().sessionLive(shared));
  EXPECT_EQ(portal().liveSessions(), 1) << "every loader ended the session it opened";
  EXPECT_EQ(GlobalSessionCopy().sessionid, shared);

  // Logged-out shared session: the phone book is the login page, which is no CSV.
  std::vector<Contact_Structure> external;
  EXPECT_EQ(LoadContactsCsv(external, good()), 4);
  // Ending the sessions on the portal side makes the next CSV download get the login page while
  // the client still holds its cookie.
  portal().endAllSessions();
  external.clear();
  EXPECT_EQ(LoadContactsCsv(external, good()), 0);
}

// The portal behind a front end that offers HTTP/2 (lower-case header names there): login,
// the colleague and recent-calls loads and the pollers' page reads work as on HTTP/1.1.
TEST_F(PortalClientTest, LoginAndLoadsThroughAnHttp2FrontEnd) {
  std::string error;
  auto front = testsupport::Http2FrontEnd::start(*TestWorld().ca, portal().server().port(), &error);
  // Skips when the front end cannot start. The negotiated version must be "2", so the test really
  // runs over HTTP/2 and not over a fallback.
  KALMI_REQUIRE_PREREQUISITE(front != nullptr, "nginx as an HTTP/2 front end: " + error);
  ASSERT_EQ(testsupport::NegotiatedHttpVersion(front->baseUrl() + "/account/login/", TestWorld().ca->caFile().string()),
            "2");
  Credentials_Structure viaFront = good();
  viaFront.pbx = front->baseUrl();

  PortalSession own;
  ASSERT_EQ(CustomerPortalLogin(own, viaFront, true), 1);
  std::vector<Mein_Kalmi_Colleague_Structure> polled;
  // GetColleagues takes the cookie text of the published global session directly, as a poller
  // would.
  EXPECT_EQ(GetColleagues(viaFront, polled, GlobalSessionCopy().Cookie), 3);
  std::vector<Contact_Structure> colleagues;
  EXPECT_EQ(LoadColleagueContacts(colleagues, viaFront), 3);
  std::vector<History_Structure> calls;
  EXPECT_EQ(LoadRecentCalls(calls, viaFront), 4);
  EXPECT_EQ(calls[0].datetime.substr(0, 4), "2021") << "dated: the page's language was found";
  EXPECT_EQ(CustomerPortalLogout(viaFront), 1);
  // Zero live sessions means the loaders' own sessions and the shared one all ended.
  EXPECT_EQ(portal().liveSessions(), 0);
}

// A day's history: every portal row of the day is an entry of its own (two calls of one minute
// stay two, a missed call stays); only entries handed in take a call's numbers and state.
TEST_F(PortalClientTest, HistoryKeepsEveryCallOfTheDay) {
  // Five rows: three at 14:35 on March 5, one at 09:10 that day and one on March 4. The meta tag
  // names de, so the dates are read as German.
  portal().setRecentPage(
      "<html><head><meta http-equiv=\"Content-Language:de\r\n\"></head><body><div id=\"tab-all\"><table>\n"
      "<tr class=\"recent-call\"><td class=\"icon direction incoming\"></td><td><a data-phonenumber=\"+4930123\">"
      "</a></td><td class=\"date\">05.03.2021</td><td class=\"time\">14:35</td></tr>\n"
      "<tr class=\"recent-call\"><td class=\"icon direction outgoing\"></td><td><a data-phonenumber=\"200\">"
      "</a></td><td class=\"date\">05.03.2021</td><td class=\"time\">14:35</td></tr>\n"
      "<tr class=\"recent-call\"><td class=\"icon direction incoming missed\"></td><td><a data-phonenumber=\"0171\">"
      "</a></td><td class=\"date\">05.03.2021</td><td class=\"time\">14:35</td></tr>\n"
      "<tr class=\"recent-call\"><td class=\"icon direction outgoing\"></td><td><a data-phonenumber=\"300\">"
      "</a></td><td class=\"date\">05.03.2021</td><td class=\"time\">09:10</td></tr>\n"
      "<tr class=\"recent-call\"><td class=\"icon direction outgoing\"></td><td><a data-phonenumber=\"400\">"
      "</a></td><td class=\"date\">04.03.2021</td><td class=\"time\">14:35</td></tr>\n"
      "</table></div></body></html>");
  const int64_t march5 = portal::ReadDate("2021-03-05 00:00", "%yyyy-%mm-%dd %hh:%ii");
  // Flattens each entry to one '|'-joined line so whole lists compare in a single EXPECT_EQ.
  auto rows = [](const std::vector<History_Structure> &list) {
    std::vector<std::string> out;
    for (const auto &h : list) out.push_back(h.datetime + "|" + h.direction + "|" + h.caller + "|" + h.callee + "|" + h.state);
    return out;
  };
  struct Case {
    const char *name;
    std::vector<History_Structure> given;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty list (the HISTORY request)",
       {},
       {"2021-03-05 14:35|in|+4930123|sip-200-eva|beantwortet", "2021-03-05 14:35|out||200|",
        "2021-03-05 14:35|in|0171||nicht beantwortet", "2021-03-05 09:10|out||300|"}},
      {"an entry handed in takes the first call of its minute",
       {{"2021-03-05 14:35:12", "in", "?", "?", 0, "?", 1}},
       {"2021-03-05 14:35:12|in|+4930123|sip-200-eva|beantwortet", "2021-03-05 14:35|out||200|",
        "2021-03-05 14:35|in|0171||nicht beantwortet", "2021-03-05 09:10|out||300|"}},
  };
  // Both rows expect 4 entries, the March 5 calls. The entry handed in at 14:35:12 with '?'
  // placeholders is filled from the first 14:35 call and keeps its seconds; it replaces that call
  // instead of being added. Outgoing calls keep an empty caller and state.
  for (auto &c : cases) {
    std::vector<History_Structure> list = c.given;
    EXPECT_EQ(LoadHistory(list, march5, good(), ""), static_cast<int>(c.expected.size())) << c.name;
    EXPECT_EQ(rows(list), c.expected) << c.name;
  }
  std::vector<History_Structure> otherDay;
  // One day earlier is March 4, where only the call to 400 lies.
  EXPECT_EQ(LoadHistory(otherDay, march5 - 86400, good(), ""), 1);
  EXPECT_EQ(rows(otherDay), std::vector<std::string>{"2021-03-04 14:35|out||400|"});
}

// A portal that names the page's language only in its answer's header: dates are read all the
// same (and HISTORY finds the day's calls).
TEST_F(PortalClientTest, ContentLanguageFromTheHeaderWhenTheBodyHasNone) {
  // Removes the 21 characters of "Content-Language:de\r\n" from the page, so the language can only
  // come from the answer's header. Both a bare "de" and a list starting with "de-DE" must be
  // understood.
  std::string page = portaltest::Page("recent_de.html");
  page.replace(page.find("Content-Language:de\r\n"), 21, "");
  portal().setRecentPage(page);
  const int64_t march5 = portal::ReadDate("2021-03-05 00:00", "%yyyy-%mm-%dd %hh:%ii");
  for (const std::string &header : {"de", "de-DE, en"}) {
    portal().setRecentLanguageHeader(header);
    std::vector<History_Structure> day;
    EXPECT_EQ(LoadHistory(day, march5, good(), ""), 1) << header;
    std::vector<History_Structure> calls;
    ASSERT_EQ(LoadRecentCalls(calls, good()), 4) << header;
    EXPECT_EQ(calls[0].datetime, "2021-03-05 14:35") << header;
    EXPECT_EQ(calls[1].datetime, "2021-03-09 9:05") << header << ": Dienstag counted back from the pinned Thursday";
  }
  // The fake portal is shared through TestWorld, so the header is cleared for later tests.
  portal().setRecentLanguageHeader("");
}

// A redirect whose Location points to the login path ends the session, matched without regard to
// the case of the header name or the path. So does a 403. An ordinary page, a redirect elsewhere,
// and a transfer that got no answer do not.
TEST(EndedSession, OnlyARedirectToALoginPageOrARefusalEndsTheSession) {
  struct Case {
    const char *name;
    portal::HttpsStatus status;
    long httpStatus;
    const char *headers;
    bool ended;
  } cases[] = {
      {"page", portal::HttpsStatus::Ok, 200, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", false},
      {"to login", portal::HttpsStatus::Ok, 200,
       "HTTP/1.1 302 Found\r\nlocation: /account/LOGIN/?next=/\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true},
      {"moved page", portal::HttpsStatus::Ok, 200,
       "HTTP/1.1 301 Moved\r\nLocation: /dashboard/\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
      {"forbidden", portal::HttpsStatus::Ok, 403, "HTTP/2 403\r\n\r\n", true},
      {"no answer", portal::HttpsStatus::Network, 0, "", false},
  };
  for (const auto &c : cases) {
    portal::HttpsResponse answer;
    answer.status = c.status;
    answer.httpStatus = c.httpStatus;
    answer.headers = c.headers;
    EXPECT_EQ(AnswerShowsEndedSession(answer), c.ended) << c.name;
  }
}

// With a refused login the fake counts no new login, every loader returns 0, and the request log
// holds only login-page requests.
TEST_F(PortalClientTest, FailedLoginsLoadNothing) {
  Credentials_Structure wrong = good();
  wrong.password = "x";
  const int logins = portal().logins();
  std::vector<Contact_Structure> contacts;
  EXPECT_EQ(LoadColleagueContacts(contacts, wrong), 0);
  EXPECT_EQ(LoadContacts(contacts, wrong), 0);
  std::vector<History_Structure> calls;
  EXPECT_EQ(LoadRecentCalls(calls, wrong), 0);
  EXPECT_EQ(LoadHistory(calls, 0, wrong, ""), 0);
  EXPECT_EQ(portal().logins(), logins);
  for (const auto &r : portal().server().requests()) EXPECT_EQ(r.path, "/account/login/") << "no page after a failed login";
}

// SaveLoginSettings logs in first and writes only after success. Remember 1 stores user and
// password, while remember 0 stores an empty user name. A refused login leaves the file's bytes
// unchanged. The settings file is encrypted, so its lines are read through DecryptedLines.
TEST_F(PortalClientTest, SaveAndClearLoginSettings) {
  ASSERT_EQ(SaveLoginSettings(good(), 1), 1);
  auto lines = testsettings::DecryptedLines(m_place->ini());
  // Captures lines by reference, so each later reassignment is what it searches.
  auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Username = eva"));
  EXPECT_TRUE(has("Password = g3heim & sicher"));
  EXPECT_TRUE(has("Remember = 1"));
  EXPECT_TRUE(has("PBX = " + good().pbx));
  ASSERT_EQ(SaveLoginSettings(good(), 0), 1);
  lines = testsettings::DecryptedLines(m_place->ini());
  EXPECT_TRUE(has("Username = "));
  EXPECT_TRUE(has("Remember = 0"));
  Credentials_Structure wrong = good();
  wrong.password = "x";
  const auto before = testsettings::ReadBytes(m_place->ini());
  EXPECT_EQ(SaveLoginSettings(wrong, 1), 0);
  EXPECT_EQ(testsettings::ReadBytes(m_place->ini()), before) << "a failed login writes nothing";
  ASSERT_EQ(ClearLoginSettings(), 1);
  lines = testsettings::DecryptedLines(m_place->ini());
  EXPECT_TRUE(has("PBX = "));
  EXPECT_TRUE(has("AccountPassword = "));
}

// Encrypts with the fake portal's key and IV. The fifth argument is 1 here; the "zero padding" row
// below shows that 0 is refused.
std::string payloadFor(const std::string &json) {
  return EncryptPayload(json, portaltest::kPayloadKey, portaltest::kPayloadIv, 128, 1, PayloadEncoding::Utf8);
}

// Only a JSON object with string domain, account and accountPassword and no control characters is
// taken. Every refused payload returns 0 and leaves AccountSettings as it was. Success returns 1,
// fills every field and writes Account to the settings file. The log holds neither the password
// nor the account name.
TEST_F(PortalClientTest, DecryptQRCodeTakesOnlyACompleteAccount) {
  // A known old account, to show that refusals change nothing.
  AccountSettings = {"old.example", "old", "oldpw", "10", "", "1", "2"};
  const std::string good =
      "{\"domain\":\"sip.kalmi.test\",\"account\":\"u200\",\"accountPassword\":\"pw\\\"1\",\"extension\":\"200\","
      "\"timestamp\":\"1\",\"customer\":\"34\",\"reseller\":\"12\"}";
  struct Case {
    const char *name;
    std::string payload;
  } refused[] = {
      {"not Base64", "%%%"},
      {"empty", ""},
      {"wrong key", EncryptPayload(good, "Zz7Lm2Qx9Rt4Vw1Z", portaltest::kPayloadIv, 128, 1, PayloadEncoding::Utf8)},
      {"zero padding", EncryptPayload(good, portaltest::kPayloadKey, portaltest::kPayloadIv, 128, 0,
                                      PayloadEncoding::Utf8)},
      {"array", payloadFor("[1,2]")},
      {"missing password", payloadFor("{\"domain\":\"d\",\"account\":\"a\"}")},
      {"number member", payloadFor("{\"domain\":\"d\",\"account\":\"a\",\"accountPassword\":5}")},
      {"control character", payloadFor("{\"domain\":\"d\n\",\"account\":\"a\",\"accountPassword\":\"p\"}")},
      {"too long", platform::base64Encode(std::string(1040, 'A'))},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(DecryptQRCode(c.payload, {}), 0) << c.name;
    EXPECT_EQ(AccountSettings.account, "old") << c.name;
  }
  ASSERT_EQ(DecryptQRCode(payloadFor(good), {}), 1);
  EXPECT_EQ(AccountSettings.domain, "sip.kalmi.test");
  EXPECT_EQ(AccountSettings.accountPassword, "pw\"1");
  EXPECT_EQ(AccountSettings.reseller, "12");
  const auto lines = testsettings::DecryptedLines(m_place->ini());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Account = u200"), lines.end());
  EXPECT_EQ(m_place->log().find("pw\\\"1"), std::string::npos);
  EXPECT_EQ(m_place->log().find("u200"), std::string::npos) << "nothing decrypted is logged";

  // A settings file that cannot be written: an error, and the account in memory stays.
  SetSettingsPaths("/proc/kalmi-no-such/", "/proc/kalmi-no-such/dialcraft.ini");
  EXPECT_EQ(DecryptQRCode(payloadFor(good.substr(0, good.size() - 1) + ",\"x\":1}"), {}), -1);
  EXPECT_EQ(AccountSettings.domain, "sip.kalmi.test");
}

// The header lines of one raw request in the order they arrived, request line first.
std::vector<std::string> headerLines(const std::string &raw) {
  // Splits the head, the text before the first blank line, at CRLF. The loop condition lets an
  // empty final piece through, and text without a blank line is taken whole.
  std::vector<std::string> lines;
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  size_t start = 0;
  while (start <= head.size()) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

// The lines starting with one of `names`, in arrival order.
std::vector<std::string> linesNamed(const std::string &raw, const std::vector<std::string> &names) {
  // Keeps lines starting with "Name: " (case-sensitive) in arrival order, since the outer loop
  // runs over lines and not names.
  std::vector<std::string> picked;
  for (const auto &line : headerLines(raw))
    for (const auto &n : names)
      if (line.rfind(n + ": ", 0) == 0) picked.push_back(line);
  return picked;
}

// The capture answers with the fixed response given here and keeps the raw request bytes. Seven
// requests follow: login GET, login POST, logout, CSV export, colleagues page, recent-calls page
// and the CRM search. The checks pin the exact order of the header lines per request kind; the
// recent-calls request, for instance, sends Referer before Cookie. Every request carries the fixed
// User-Agent line.
TEST_F(PortalClientTest, HeaderLinesArriveInTheirOrder) {
  testsupport::RawTlsCapture capture(*TestWorld().ca,
                                     "HTTP/1.1 200 OK\r\nSet-Cookie: csrftoken=t1; Path=/\r\n"
                                     "Set-Cookie: sessionid=s1; Path=/\r\nSet-Cookie: logged_in=True; Path=/\r\n"
                                     "Content-Type: text/csv\r\nContent-Length: 6\r\nConnection: close\r\n\r\na;b;c\n");
  ASSERT_TRUE(capture.start());
  const std::string pbx = capture.baseUrl();
  const Credentials_Structure c{pbx, "a b&c", "p"};
  PortalSession s;
  // The canned answer sets logged_in=True, so the login succeeds against it.
  ASSERT_EQ(CustomerPortalLogin(s, c, false), 1);
  CustomerPortalLogoutSession(s, c);
  ASSERT_TRUE(DownloadContactsCsv(c, s.Cookie));
  std::vector<Mein_Kalmi_Colleague_Structure> colleagues;
  GetColleagues(c, colleagues, s.Cookie);
  std::vector<RecentCallRecord> calls;
  GetRecentCalls("", c, calls, s.Cookie, 0);
  ESPOCRM_Get_DeviceBranding_Res_Structure answer;
  ESPOCRM_Get_DeviceBranding(pbx.substr(8), portaltest::kCrmKey, {1, 2}, answer);

  const auto raw = capture.requests();
  ASSERT_EQ(raw.size(), 7u);
  const std::string cookie = "Cookie: csrftoken=t1; logged_in=True; sessionid=s1";
  const std::vector<std::string> all = {"Origin", "Content-Type", "Cookie", "Referer", "X-Api-Key"};
  EXPECT_EQ(headerLines(raw[0])[0], "GET /account/login/?next=/ HTTP/1.1");
  EXPECT_TRUE(linesNamed(raw[0], all).empty());
  EXPECT_EQ(headerLines(raw[1])[0], "POST /account/login/?next=/ HTTP/1.1");
  EXPECT_EQ(linesNamed(raw[1], all),
            (std::vector<std::string>{"Origin: " + pbx, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                      cookie, "Referer: " + pbx + "/account/login/?next=/"}));
  EXPECT_EQ(raw[1].substr(raw[1].find("\r\n\r\n") + 4),
            "csrfmiddlewaretoken=t1&login_view-current_step=auth&auth-username=a%20b%26c&auth-password=p");
  EXPECT_EQ(linesNamed(raw[2], all), (std::vector<std::string>{"Origin: " + pbx, cookie, "Referer: " + pbx}));
  EXPECT_EQ(headerLines(raw[3])[0], "GET /phonebook/export/?format=csv HTTP/1.1");
  EXPECT_EQ(linesNamed(raw[3], all),
            (std::vector<std::string>{"Origin: " + pbx, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                      cookie, "Referer: " + pbx + "/user/myaccount/"}));
  EXPECT_EQ(linesNamed(raw[4], all), (std::vector<std::string>{cookie, "Referer: " + pbx + "/"}));
  EXPECT_EQ(linesNamed(raw[5], all), (std::vector<std::string>{"Referer: " + pbx + "/", cookie}));
  EXPECT_EQ(linesNamed(raw[6], all),
            (std::vector<std::string>{"X-Api-Key: " + portaltest::kCrmKey, "Content-Type: application/json"}));
  for (const auto &r : raw) EXPECT_NE(r.find("\r\nUser-Agent: Mozilla/5.0 Gecko/41.0 Firefox/41.0\r\n"), std::string::npos);
}

// Adds the fake CRM to the portal fixture: no records, an SVG logo, an empty request log and empty
// stored credentials in MainSettings.
class BrandingTest : public PortalClientTest {
 protected:
  void SetUp() override {
    PortalClientTest::SetUp();
    crm().clearRecords();
    crm().setLogo(200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>Acme</title></svg>");
    crm().server().clearRequests();
    MainSettings.SetCredentials({});
  }
  portaltest::FakeCrm &crm() { return *TestWorld().crm; }
  // JSON for one CRM record. The customer number is written into the record and also used as the
  // key given to addRecord.
  static std::string record(const std::string &name, const std::string &pbx, int64_t customer) {
    return "{\"id\": \"r1\", \"name\": \"" + name + "\", \"deleted\": false, \"wexapbxurl\": \"" + pbx +
           "\", \"wexaanwendungsname\": \"Acme Phone\", \"wexaresellernumber\": 12, \"wexacustomernumber\": " +
           std::to_string(customer) + ", \"wexaLogoId\": \"logo1\"}";
  }
};

TEST_F(BrandingTest, FindsTheRecordCachesTheLogoAndSetsThePortal) {
  crm().addRecord(12, 34, record("Acme/Blau #1", "portal.acme.example/", 34));
  ESPOCRM_DeviceBranding_Structure branding;
  ASSERT_EQ(LoadDeviceBranding(12, 34, branding), 1);
  EXPECT_EQ(branding.wexapbxurl, "https://portal.acme.example");
  EXPECT_EQ(MainSettings.Credentials().pbx, "https://portal.acme.example");
  const auto file = m_place->dir() / "app" / "Acme_Blau #1.svg";
  EXPECT_EQ(branding.wexaLogo, "file://" + file.parent_path().string() + "/Acme_Blau%20%231.svg");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(testsettings::ReadBytes(file).find("<title>Acme</title>"), std::string::npos);

  const auto requests = crm().server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Api-Key"), portaltest::kCrmKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].query,
            "searchParams=%7B%22maxSize%22:%201,%20%22where%22:%20%5B%7B%22type%22:%20%22and%22,%20%22value%22:%20%5B"
            "%7B%22type%22:%20%22equals%22,%20%22attribute%22:%20%22wexaresellernumber%22,%20%22value%22:%20%2212%22%7D,"
            "%7B%22type%22:%20%22equals%22,%20%22attribute%22:%20%22wexacustomernumber%22,%20%22value%22:%20%2234%22%7D,"
            "%7B%22type%22:%20%22equals%22,%20%22attribute%22:%20%22deleted%22,%20%22value%22:%20%22false%22%7D%5D%7D%5D%7D");
  EXPECT_EQ(requests[1].query, "entryPoint=image&size=large&id=logo1");

  // A later answer that is no SVG is not cached; the earlier logo stays in use.
  crm().setLogo(500, "text/html", "<html>error</html>");
  ASSERT_EQ(LoadDeviceBranding(12, 34, branding), 1);
  EXPECT_NE(testsettings::ReadBytes(file).find("<title>Acme</title>"), std::string::npos);
  EXPECT_FALSE(branding.wexaLogo.empty());
}

// Two records for 12/34 are not unique, so the reseller-only record (customer 0) is used. A
// plain-http address in a record is ignored and the earlier address stays. With no record at all
// the call returns 0 and the default portal is set.
TEST_F(BrandingTest, FallsBackToTheResellerAndThenToTheDefaultPortal) {
  crm().addRecord(12, 0, record("Reseller", "https://reseller.example", 0));
  crm().addRecord(12, 34, record("A", "https://a.example", 34));
  crm().addRecord(12, 34, record("B", "https://b.example", 34));  // two records: not unique
  ESPOCRM_DeviceBranding_Structure branding;
  ASSERT_EQ(LoadDeviceBranding(12, 34, branding), 1);
  EXPECT_EQ(branding.name, "Reseller");

  crm().clearRecords();
  crm().addRecord(5, 0, record("Plain", "http://insecure.example", 0));
  branding = {};
  branding.wexapbxurl = "https://kept.example";
  ASSERT_EQ(LoadDeviceBranding(5, 0, branding), 1);
  EXPECT_EQ(branding.wexapbxurl, "https://kept.example") << "a portal address must be https";

  ESPOCRM_DeviceBranding_Structure none;
  EXPECT_EQ(LoadDeviceBranding(77, 1, none), 0);
  EXPECT_EQ(none.wexapbxurl, portaltest::kDefaultPortal);
  EXPECT_EQ(MainSettings.Credentials().pbx, portaltest::kDefaultPortal);
}

// Reseller 12's branding, then an account of reseller 77: a CRM that answers without a record
// for 77 sends LOGIN to the default portal, not to reseller 12's; only a CRM that could not be
// asked keeps the address in use.
TEST_F(BrandingTest, AnotherResellerWithoutARecordGetsTheDefaultPortal) {
  using Answer = portaltest::FakeCrm::SearchAnswer;
  struct Case {
    const char *name;
    Answer answer;
    std::string expected;
  } cases[] = {
      {"CRM has no record", Answer::Records, portaltest::kDefaultPortal},
      {"CRM answers 503", Answer::Status503, "https://reseller12.example"},
      {"CRM answers no JSON", Answer::NotJson, "https://reseller12.example"},
  };
  for (const auto &c : cases) {
    // Each row resets the CRM and first loads reseller 12's record, so the address in use before
    // the second call is known.
    crm().setSearchAnswer(Answer::Records);
    crm().clearRecords();
    crm().addRecord(12, 34, record("Reseller 12", "https://reseller12.example", 34));
    ESPOCRM_DeviceBranding_Structure branding;
    ASSERT_EQ(LoadDeviceBranding(12, 34, branding), 1) << c.name;
    ASSERT_EQ(MainSettings.Credentials().pbx, "https://reseller12.example") << c.name;

    crm().setSearchAnswer(c.answer);
    EXPECT_EQ(LoadDeviceBranding(77, 5, branding), 0) << c.name;
    EXPECT_EQ(branding.wexapbxurl, c.expected) << c.name;
    EXPECT_EQ(MainSettings.Credentials().pbx, c.expected) << c.name;
    EXPECT_EQ(branding.name, "Reseller 12") << c.name << ": only the portal address changes";
  }
  // The fake CRM is shared, so normal search answers are restored for later tests.
  crm().setSearchAnswer(Answer::Records);
}

}  // namespace
