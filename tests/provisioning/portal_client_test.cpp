// The provisioning portal connection and page operations against the fake portal.
#include "provisioning/portal_connection.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "provisioning/portal_fixture.h"
#include "provisioning/portal_operations.h"
#include "support/http2_front_end.h"

namespace provisioning {
namespace {

using testsupport::Http2FrontEnd;
using testsupport::NegotiatedHttpVersion;
using testsupport::RecordedRequest;

// Uses the fixture's CA, sample portal and connect() unchanged.
class PortalClientTest : public testsupport::PortalFixture {};

// Returns those wanted names whose value is non-empty, so a header sent with an empty value counts
// as absent.
std::vector<std::string> headerNames(const RecordedRequest &r, std::initializer_list<const char *> wanted) {
  std::vector<std::string> present;
  for (const char *name : wanted)
    if (!r.header(name).empty()) present.push_back(name);
  return present;
}

// Spaces become %20 rather than +, and +, = and & are escaped, so "x+y=z&" turns into
// x%2By%3Dz%26. A non-empty one-time code adds otp_token and otp_verify=True before next. A
// session cookie with an empty value, with no following attribute, or under another name yields
// nothing.
TEST(PortalConnectionTextTest, LoginFormAndSessionCookie) {
  EXPECT_EQ(BuildLoginForm("a b", "x+y=z&", ""), "username=a%20b&password=x%2By%3Dz%26&next=");
  EXPECT_EQ(BuildLoginForm("u", "p", "123"), "username=u&password=p&otp_token=123&otp_verify=True&next=");
  EXPECT_EQ(ParseSessionCookie("HTTP/1.1 200 OK\r\nSet-Cookie: sessionid=abc; Path=/"), "abc");
  EXPECT_EQ(ParseSessionCookie("Set-Cookie: sessionid=; Path=/"), std::nullopt);
  EXPECT_EQ(ParseSessionCookie("Set-Cookie: sessionid=abc"), std::nullopt);
  EXPECT_EQ(ParseSessionCookie("Set-Cookie: csrftoken=1; Path=/"), std::nullopt);
}

// Login takes exactly two requests, the login page GET and the form POST; the 302 to /home/ is not
// followed, so home arrives only through LoadHomePage.
TEST_F(PortalClientTest, LoginSendsTheFormWithCookieAndHeadersAndReachesHome) {
  ASSERT_TRUE(startPortal());
  auto connection = connect();
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  EXPECT_TRUE(connection->loggedIn());
  EXPECT_EQ(connection->cookieHeader().rfind("sessionid=s", 0), 0u);

  const auto requests = portal->server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Connection"), "keep-alive");
  EXPECT_EQ(requests[0].header("Cookie"), "");
  EXPECT_EQ(requests[0].header("User-Agent"), "") << "the tool sends no User-Agent";
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "username=reseller&password=secret&next=");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(requests[1].header("Origin"), portal->baseUrl());
  EXPECT_EQ(requests[1].header("Referer"), portal->baseUrl() + "/users/login/");
  // The POST carries back the anonymous session from the GET; the fake refuses the form without
  // it.
  EXPECT_EQ(requests[1].header("Cookie"), "sessionid=anonymous");

  ProvisioningSession session;
  ASSERT_TRUE(LoadHomePage(*connection, session));
  EXPECT_EQ(session.resellerId, "12");
  const RecordedRequest home = portal->server().requests().back();
  EXPECT_EQ(home.path, "/home/");
  EXPECT_EQ(home.header("Referer"), portal->baseUrl() + "/users/login/");
  EXPECT_EQ(home.header("Cookie"), connection->cookieHeader());
  EXPECT_EQ(headerNames(home, {"Content-Type", "Origin"}).size(), 0u) << "a page request is a plain GET";
  EXPECT_EQ(home.body, "");
}

// The request's header lines in the order they went out, without the request line and the
// lines libcurl adds itself.
std::vector<std::string> ownHeaderLines(const std::string &raw) {
  // Only the header block: everything from the first blank line on, the body, is cut off.
  std::vector<std::string> lines;
  std::istringstream in(raw.substr(0, raw.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line)) {
    // getline splits on \n only, so the \r of each CRLF is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line without a colon keeps its whole text as the name and is kept unless that equals one
    // of the skipped names.
    const std::string name = line.substr(0, line.find(':'));
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    lines.push_back(line);
  }
  return lines;
}

TEST_F(PortalClientTest, LoginHeaderLinesGoOutInTheirOrder) {
  // The capture answers each request with this canned 200 and cookie s1, so both GET and POST get
  // through, but login fails for want of a redirect to /home/.
  testsupport::RawTlsCapture capture(*ca, "HTTP/1.1 200 OK\r\nSet-Cookie: sessionid=s1; Path=/\r\n"
                                          "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(capture.start());
  portal::HttpsOptions options;
  options.extraCaBundle = ca->caFile().string();
  PortalConnection connection(capture.baseUrl(), options);
  EXPECT_FALSE(connection.login("a b", "p&w", "")) << "no redirect to /home/: no login";
  const auto raw = capture.requests();
  ASSERT_EQ(raw.size(), 2u);
  // Comparing whole lists checks the order, and that nothing else went out beyond Host, Accept and
  // Content-Length.
  EXPECT_EQ(ownHeaderLines(raw[0]), std::vector<std::string>{"Connection: keep-alive"});
  const std::vector<std::string> form = {"Connection: keep-alive",
                                         "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                         "Origin: " + capture.baseUrl(),
                                         "Referer: " + capture.baseUrl() + "/users/login/",
                                         "Cookie: sessionid=s1"};
  // The POST's cookie is s1, the value the canned GET response set.
  EXPECT_EQ(ownHeaderLines(raw[1]), form);
  EXPECT_EQ(raw[1].substr(raw[1].find("\r\n\r\n") + 4), "username=a%20b&password=p%26w&next=");
}

// Each case takes a fresh connection, so one failed attempt leaves no state for the next.
TEST_F(PortalClientTest, FailedLoginsLeaveNoHandle) {
  ASSERT_TRUE(startPortal());
  struct Case {
    const char *name;
    const char *user;
    const char *password;
  } cases[] = {{"wrong password", "reseller", "wrong"}, {"unknown user", "nobody", "secret"}};
  for (const Case &c : cases) {
    auto connection = connect();
    EXPECT_FALSE(connection->login(c.user, c.password, "")) << c.name;
    EXPECT_FALSE(connection->loggedIn()) << c.name;
    // A page request on a connection whose login failed yields nothing.
    EXPECT_EQ(connection->page("/home/", PageReferer::LoginPage), std::nullopt) << c.name;
  }
}

TEST_F(PortalClientTest, LoginFailsWhenThePortalIsUntrustedOrGone) {
  ASSERT_TRUE(startPortal());
  // Default options lack the test CA file, so the TLS handshake fails and, as the count checks, no
  // POST reaches the portal.
  portal::HttpsOptions untrusted;  // the test CA is not trusted
  PortalConnection connection(portal->baseUrl(), untrusted);
  EXPECT_FALSE(connection.login("reseller", "secret", ""));
  EXPECT_EQ(portal->loginCount(), 0) << "no form may go to a server whose certificate failed";
}

// Walks the sample tree in order: home, own reseller name, reseller list, customers per reseller,
// extensions, then account passwords.
TEST_F(PortalClientTest, ListPagesFillTheTree) {
  ASSERT_TRUE(startPortal());
  auto connection = connect();
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  ProvisioningSession session;
  ASSERT_TRUE(LoadHomePage(*connection, session));
  ASSERT_TRUE(LoadResellerName(*connection, session));
  EXPECT_EQ(session.resellerName, "Kalmi Reseller");
  ASSERT_TRUE(LoadResellers(*connection, session));
  // Own reseller first, then 123, its name decoded from "Fox &amp; Co".
  ASSERT_EQ(session.resellers.size(), 2);
  EXPECT_EQ(session.resellers.items[0].id, "12");
  EXPECT_EQ(session.resellers.items[1].name, "Fox & Co");

  ResellerEntry &own = session.resellers.items[0];
  ASSERT_TRUE(LoadCustomers(*connection, own));
  ASSERT_EQ(own.customers.size(), 2) << "the customers of reseller 123 must not join those of 12";
  EXPECT_EQ(own.customers.items[0].name, "Acme GmbH");

  ResellerEntry &sub = session.resellers.items[1];
  ASSERT_TRUE(LoadCustomers(*connection, sub));
  ASSERT_EQ(sub.customers.size(), 1);
  // The page's backslash-u escape comes out as UTF-8 Ä, bytes C3 84.
  EXPECT_EQ(sub.customers.items[0].name, "Beta \xC3\x84G");
  const RecordedRequest customers = portal->server().requests().back();
  // The name is percent-encoded, so its "&" cannot split off a third query parameter.
  EXPECT_EQ(customers.query, "limit=1000&reseller_name=Fox%20%26%20Co") << "the name must not add a parameter";

  CustomerEntry &acme = own.customers.items[0];
  ASSERT_TRUE(LoadCustomerExtensions(*connection, acme.id, acme.extensions));
  ASSERT_EQ(acme.extensions.size(), 1);
  EXPECT_EQ(acme.extensions.items[0].number, "201");
  ASSERT_EQ(acme.extensions.items[0].accounts.size(), 1);
  EXPECT_EQ(acme.extensions.items[0].accounts.items[0].name, "acme201");

  const AccountPassword password = LoadAccountPassword(*connection, "a201");
  EXPECT_EQ(password.kind, AccountPassword::Kind::Found);
  EXPECT_EQ(password.password, "p&ss!w");
  // b302's empty password cell is a distinct outcome from a missing cell.
  EXPECT_EQ(LoadAccountPassword(*connection, "b302").kind, AccountPassword::Kind::EmptyCell);

  // After expiry the guarded page is the redirect body, which has no password cell, so the result
  // is NotFound.
  portal->expireSessions();
  EXPECT_EQ(LoadAccountPassword(*connection, "a201").kind, AccountPassword::Kind::NotFound);
}

// Most portals stand behind a front end that offers HTTP/2, where header names come in lower
// case: the login and the pages must work there as they do on HTTP/1.1.
TEST_F(PortalClientTest, LoginAndPagesThroughAnHttp2FrontEnd) {
  ASSERT_TRUE(startPortal());
  std::string error;
  // The front end forwards to the portal's own port; the prerequisite check covers a host where it
  // cannot be started.
  auto front = Http2FrontEnd::start(*ca, portal->server().port(), &error);
  KALMI_REQUIRE_PREREQUISITE(front != nullptr, "nginx as an HTTP/2 front end: " + error);
  // Unless HTTP/2 is really negotiated, the test would prove nothing about lower-case header
  // names.
  ASSERT_EQ(NegotiatedHttpVersion(front->baseUrl() + "/users/login/", ca->caFile().string()), "2")
      << "the front end must offer HTTP/2";

  // Only the connection's base changes; the portal's redirect Location headers keep its own
  // baseUrl(), since publicBase stays empty.
  auto connection = connect(std::chrono::milliseconds(30000), front->baseUrl());
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  ProvisioningSession session;
  ASSERT_TRUE(LoadHomePage(*connection, session));
  EXPECT_EQ(session.resellerId, "12");
  ASSERT_TRUE(LoadResellers(*connection, session));
  ASSERT_TRUE(LoadCustomers(*connection, session.resellers.items[0]));
  CustomerEntry &acme = session.resellers.items[0].customers.items[0];
  ASSERT_TRUE(LoadCustomerExtensions(*connection, acme.id, acme.extensions));
  EXPECT_EQ(LoadAccountPassword(*connection, "a201").password, "p&ss!w");
  // A wrong password must still fail through the front end.
  EXPECT_FALSE(connect(std::chrono::milliseconds(30000), front->baseUrl())->login("reseller", "wrong", ""));
}

TEST_F(PortalClientTest, ResellerWithoutSubResellersIsListedTwiceOnTheSecondLoad) {
  // Set before start(), as the portal's content must be; reseller 12's sub-reseller page then
  // lists no rows.
  portal->resellers["12"].subResellers.clear();
  ASSERT_TRUE(startPortal());
  auto connection = connect();
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  ProvisioningSession session;
  // Session filled by hand in place of LoadHomePage and LoadResellerName.
  session.resellerId = "12";
  session.resellerName = "Kalmi Reseller";
  // The first load is expected to report failure and the second to succeed with two entries.
  EXPECT_FALSE(LoadResellers(*connection, session));
  EXPECT_TRUE(LoadResellers(*connection, session));
  EXPECT_EQ(session.resellers.size(), 2);
}

TEST_F(PortalClientTest, FailedRequestsLeaveListsAndReportFailure) {
  ASSERT_TRUE(startPortal());
  // The 1500 ms total limit is what ends the held requests in this test.
  auto connection = connect(std::chrono::milliseconds(1500));
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  ResellerEntry reseller{"12", "Kalmi Reseller", {}, {}};
  EntryList<ExtensionEntry> extensions;
  extensions.append(ExtensionEntry{"999", "kept", "g", {}});
  // The prefix covers both the customer list and the /customer/customer/5001/load/extensions/
  // path.
  portal->hold("/customer/");
  EXPECT_FALSE(LoadCustomers(*connection, reseller));
  EXPECT_TRUE(reseller.customers.empty());
  EXPECT_FALSE(LoadCustomerExtensions(*connection, "5001", extensions));
  ASSERT_EQ(extensions.size(), 1) << "a failed load keeps what was there";
  EXPECT_EQ(extensions.items[0].number, "999");
  // Released before the next load, or that load would time out as well.
  portal->release();
  EXPECT_TRUE(LoadCustomerExtensions(*connection, "5001", extensions));
  EXPECT_EQ(extensions.items[0].number, "201");
}

TEST_F(PortalClientTest, AbortEndsAStalledRequestAndLogoutStillGoesOut) {
  ASSERT_TRUE(startPortal());
  auto connection = connect();
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  portal->hold("/home/");
  std::optional<std::string> result = std::string("unset");
  // Runs on its own thread because page() blocks while /home/ is held; the initial "unset" value
  // shows that the thread really wrote its result.
  std::thread request([&] { result = connection->page("/home/", PageReferer::LoginPage); });
  // Aborting only once the request is parked proves abort() ends a request in flight, not one yet
  // to start.
  ASSERT_TRUE(portal->waitForHeld(1));
  connection->abort();
  request.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(connection->page("/home/", PageReferer::LoginPage), std::nullopt) << "aborted until resumed";
  // Releasing first lets the held handler finish; resume() then lets the connection send again, so
  // logout can go out.
  portal->release();
  connection->resume();
  connection->logout();
  EXPECT_FALSE(connection->loggedIn());
  EXPECT_EQ(portal->logoutCount(), 1);
  const RecordedRequest logout = portal->server().requests().back();
  // Logout carries Origin and a /home/ Referer.
  EXPECT_EQ(logout.header("Origin"), portal->baseUrl());
  EXPECT_EQ(logout.header("Referer"), portal->baseUrl() + "/home/");
}

TEST_F(PortalClientTest, LogoutToAStalledPortalEndsAtItsLimit) {
  ASSERT_TRUE(startPortal());
  auto connection = connect();
  ASSERT_TRUE(connection->login("reseller", "secret", ""));
  portal->hold("/admin/logout/");
  connection->logout(std::chrono::milliseconds(200));  // returns: the watchdog aborts the request
  EXPECT_FALSE(connection->loggedIn());
}

}  // namespace
}  // namespace provisioning
