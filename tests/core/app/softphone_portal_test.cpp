// The running program with the customer portal: a UI client logs in through the program and gets
// the pollers' events, the hourly renewal (shortened by the deployment file) logs the shared
// session out and in again at the portal, and LOGOUT ends the session there. The portal is a
// fake HTTPS portal whose certificate comes from a test CA that only the deployment file trusts.
// The default page does the same for a user, and imports a provisioned account.
#include <gtest/gtest.h>
#include <signal.h>

#include "portal/fake_portal.h"
#include "provisioning/provisioning_payload.h"
#include "sip_peers.h"
#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/http2_front_end.h"
#include "support/prerequisite.h"
#include "support/run_command.h"

namespace {

using apptest::InOrder;
using apptest::LogLines;
using apptest::PageDriver;
using apptest::RunNode;
using apptest::SoftphoneInstall;

const std::string kUser = "eva";
const std::string kPassword = "g3heim&sicher";

bool haveDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }
bool haveNode() { return testsupport::runCommand({"node", "--version"}).exitCode == 0; }

void expectInOrder(const std::string &log, const std::vector<std::string> &expected) {
  std::string missing;
  EXPECT_TRUE(InOrder(LogLines(log), expected, &missing)) << "missing or out of order: " << missing << "\n" << log;
}

TEST(SoftphonePortalTest, LoginEventsRenewalAndLogoutAtTheFakePortal) {
  KALMI_REQUIRE_PREREQUISITE(haveDisplay(), "an X display (Xvfb)");
  KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
  testsupport::TempDir caDir;
  std::string error;
  auto ca = testsupport::TestCertificateAuthority::create(caDir.path(), &error);
  KALMI_REQUIRE_PREREQUISITE(ca.has_value(), "openssl for the test CA: " + error);
  portaltest::FakePortal portal(*ca);
  portal.setUser(kUser, kPassword);

  SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\nPortalRenewalPeriodMs = 2000\n");
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
  ASSERT_TRUE(install.WriteSetting("User", "PBX", portal.baseUrl()));
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const std::string port = std::to_string(install.Port());
  EXPECT_NE(install.Log().find("Portal renewal period: 2000ms"), std::string::npos) << install.Log();

  // Before a login nothing is renewed: the portal sees no request at all.
  EXPECT_EQ(portal.logins(), 0);

  // LOGIN through the program: a wrong password is refused, the right one answered "OK", and the
  // colleague poller's event follows on the same connection.
  auto login = RunNode("ws_steps.js", {port, "send:REQ 1 LOGIN " + kUser + " falsch 1", "wait:RES 1 ",
                                       "send:REQ 2 LOGIN " + kUser + " " + kPassword + " 1", "wait:RES 2 ",
                                       "wait:EVT COLLEAGUES ["});
  ASSERT_EQ(login.exitCode, 0) << login.out << install.Log();
  EXPECT_NE(login.out.find("MSG RES 1 ERROR Authentication failed"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("MSG RES 2 OK"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("MSG EVT COLLEAGUES [{"), std::string::npos) << login.out;
  EXPECT_EQ(install.Setting("User", "Username"), kUser);

  // The shortened renewal: the shared session is logged out at the portal, then in again.
  ASSERT_TRUE(install.WaitLog("Main Timer_Kalmi_Login Ok")) << install.Log();
  expectInOrder(install.Log(), {"Main Timer_Kalmi_Logout", "Logout Ok", "Event_Logout_Complete",
                                "Main Timer_Kalmi_Login", "Main Timer_Kalmi_Login Ok"});
  EXPECT_GE(portal.logouts(), 1);
  EXPECT_GE(portal.logins(), 2);  // LOGIN, then the renewal's own login

  // LOGOUT ends the shared session at the portal and clears the portal view's cookies; no
  // renewal runs afterwards, so no session comes back.
  auto logout = RunNode("ws_steps.js", {port, "send:REQ 3 LOGOUT", "wait:RES 3 "});
  ASSERT_EQ(logout.exitCode, 0) << logout.out << install.Log();
  EXPECT_NE(logout.out.find("MSG RES 3 OK"), std::string::npos) << logout.out;
  ASSERT_TRUE(install.WaitLog("Portal view cookies cleared")) << install.Log();
  EXPECT_EQ(portal.liveSessions(), 0);
  const int loginsAfterLogout = portal.logins();

  // A request that needs the portal session now fails clearly instead of using a dead one.
  auto after = RunNode("ws_steps.js", {port, "send:REQ 4 LOAD_COLLEAGUES", "wait:RES 4 "});
  EXPECT_EQ(after.exitCode, 0) << after.out;
  EXPECT_NE(after.out.find("MSG RES 4 ERROR"), std::string::npos) << after.out;

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(portal.liveSessions(), 0);
  EXPECT_EQ(portal.logins(), loginsAfterLogout) << "a renewal logged in again after LOGOUT";
  const std::string log = install.Log();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the log";
  expectInOrder(log, {"Main loop", "Main Timer_Kalmi_Login Ok", "Portal view cookies cleared", "vor WebSocket_Server::Free",
                      "nach WebSocket_Server::Free"});
}

// The portal behind a front end that offers HTTP/2, as most are: the program logs in, and the
// colleagues, recent calls and the phone book reach the page, also when the phone book is
// Latin-1 and the start page holds a stray byte (a WebSocket client fails the connection on a
// text frame that is not UTF-8).
TEST(SoftphonePortalTest, LoginAndLoadsThroughAnHttp2FrontEnd) {
  KALMI_REQUIRE_PREREQUISITE(haveDisplay(), "an X display (Xvfb)");
  KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
  testsupport::TempDir caDir;
  std::string error;
  auto ca = testsupport::TestCertificateAuthority::create(caDir.path(), &error);
  KALMI_REQUIRE_PREREQUISITE(ca.has_value(), "openssl for the test CA: " + error);
  portaltest::FakePortal portal(*ca);
  portal.setUser(kUser, kPassword);
  std::string phoneBook = portaltest::Page("phonebook.csv");
  phoneBook.replace(phoneBook.find("\"Mobil\""), 7, "\"Mobil\xE9\"");
  portal.setPhoneBook(phoneBook);
  std::string start = portaltest::Page("start.html");
  start.replace(start.find("Jan\\u0022"), 3, "J\xFF" "an");
  portal.setStartPage(start);
  auto front = testsupport::Http2FrontEnd::start(*ca, portal.server().port(), &error);
  KALMI_REQUIRE_PREREQUISITE(front != nullptr, "nginx as an HTTP/2 front end: " + error);

  SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\n");
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
  ASSERT_TRUE(install.WriteSetting("User", "PBX", front->baseUrl()));
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const std::string port = std::to_string(install.Port());
  auto steps = RunNode("ws_steps.js", {port, "send:REQ 1 LOGIN " + kUser + " " + kPassword + " 1", "wait:RES 1 ",
                                       "wait:EVT COLLEAGUES [", "send:REQ 2 LOAD_RECENT_CALLS", "wait:RES 2 ",
                                       "send:REQ 3 LOAD_EXTERNAL_CONTACTS", "wait:RES 3 "});
  ASSERT_EQ(steps.exitCode, 0) << steps.out << install.Log();
  EXPECT_NE(steps.out.find("MSG RES 1 OK"), std::string::npos) << steps.out;
  EXPECT_NE(steps.out.find("MSG EVT COLLEAGUES [{"), std::string::npos) << steps.out;
  EXPECT_NE(steps.out.find("MSG RES 2 OK [{"), std::string::npos) << steps.out;
  EXPECT_NE(steps.out.find("MSG RES 3 OK [{"), std::string::npos) << steps.out;
  EXPECT_NE(steps.out.find("Mobil\xEF\xBF\xBD"), std::string::npos) << "the odd byte as U+FFFD";
  EXPECT_GE(portal.logins(), 2);  // LOGIN, then LOAD_RECENT_CALLS' own

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(portal.liveSessions(), 0);
}

// The portal from the default page as a user meets it: a provisioning code pasted and its account
// registered at kamailio, a refused portal login told in words, then a login that lists the
// colleagues with their presence, the recent calls and the contacts; a colleague called with a
// click; the logout.
TEST(SoftphonePortalTest, DefaultPageImportsAnAccountAndShowsThePortalLists) {
  KALMI_REQUIRE_PREREQUISITE(haveDisplay(), "an X display (Xvfb)");
  KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
  KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
  testsupport::TempDir dir;
  std::string error;
  auto ca = testsupport::TestCertificateAuthority::create(dir.path(), &error);
  KALMI_REQUIRE_PREREQUISITE(ca.has_value(), "openssl for the test CA: " + error);
  portaltest::FakePortal portal(*ca);
  portal.setUser(kUser, kPassword);
  const std::string sipPassword = "prov-Pw9";
  apptest::Kamailio kamailio(dir / "kamailio", sipPassword, sipstacktest::freePort());
  ASSERT_TRUE(kamailio.ok()) << kamailio.output();
  const std::string domain = "127.0.0.1:" + std::to_string(kamailio.port());

  // The reseller's branding names the portal and the application.
  portaltest::FakeCrm crm(*ca, portaltest::kCrmKey);
  crm.addRecord(12, 34, "{\"id\": \"r1\", \"name\": \"Acme\", \"wexapbxurl\": \"" + portal.baseUrl() +
                            "/\", \"wexaanwendungsname\": \"Acme Phone\", \"wexaresellernumber\": 12, "
                            "\"wexaLogoId\": \"logo1\"}");
  crm.setLogo(200, "image/svg+xml",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"96\" height=\"32\"><rect width=\"96\" "
              "height=\"32\" fill=\"#c03\"/></svg>");
  SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\nCrmHost = " + crm.host() +
                           "\nCrmApiKey = " + portaltest::kCrmKey + "\n");
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
  ASSERT_TRUE(install.WriteSetting("User", "PBX", portal.baseUrl()));
  const int devtools = sipstacktest::freePort();
  auto program = install.Start({{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools)}});
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  PageDriver page(devtools);
  std::string last;

  // The code the provisioning tool shows, pasted: the account is imported and registered.
  const std::string payload = provisioning::EncryptPayload(
      "{\"domain\":\"" + domain + "\",\"account\":\"u200\",\"accountPassword\":\"" + sipPassword +
          "\",\"extension\":\"200\",\"timestamp\":\"1\",\"customer\":\"34\",\"reseller\":\"12\"}",
      "Qa1Ws2Ed3Rf4Tg5Y", "Hu6Jk7Lm8Nb9Vc0X", 128, 1, provisioning::PayloadEncoding::Utf8);
  ASSERT_FALSE(payload.empty());
  ASSERT_NE(page.Eval("document.getElementById('payload').value = '" + payload.substr(0, 20) + "\\n" +
                      payload.substr(20) + "'; document.getElementById('importAccount').click(); 'sent'")
                .find("sent"),
            std::string::npos);
  const char *const regState = "document.getElementById('regState').textContent";
  ASSERT_TRUE(page.WaitFor(regState, "Registered as u200@" + domain, &last)) << last << install.Log();
  EXPECT_GE(kamailio.registrations("u200"), 1u) << kamailio.output();
  EXPECT_EQ(install.Setting("Account", "Account"), "u200");
  EXPECT_TRUE(page.WaitFor("document.getElementById('title').textContent", "Acme Phone", &last)) << last;
  EXPECT_TRUE(page.WaitFor("document.getElementById('logo').naturalWidth", "96", &last)) << "the logo shows: " << last;

  // A refused login is told in words; the right one lists colleagues, recent calls and contacts.
  const char *const portalState = "document.getElementById('portalState').textContent";
  ASSERT_TRUE(page.Click("button[data-tab=portal]"));
  auto login = [&](const std::string &password) {
    return page.Eval("(() => { document.getElementById('portalUser').value = '" + kUser +
                     "'; document.getElementById('portalPassword').value = '" + password +
                     "'; document.getElementById('login').click(); return 'sent'; })()");
  };
  ASSERT_NE(login("falsch").find("sent"), std::string::npos);
  EXPECT_TRUE(page.WaitFor("document.getElementById('notices').textContent",
                           "Portal login failed: the portal refused the user name or password", &last))
      << last;
  EXPECT_TRUE(page.WaitFor(portalState, "Not logged in: the portal refused", &last)) << last;
  ASSERT_NE(login(kPassword).find("sent"), std::string::npos);
  ASSERT_TRUE(page.WaitFor(portalState, "Logged in to the customer portal as eva", &last)) << last;
  const std::string items = "[...document.querySelectorAll('#colleagues li, #recent li, #contacts li')]"
                            ".map((li) => li.parentElement.id + ':' + li.textContent + ':' + li.dataset.number).join(' ; ')";
  ASSERT_TRUE(page.WaitFor(items, "colleagues:Jan O'Brien", &last)) << last;
  EXPECT_TRUE(page.WaitFor(items, "recent:", &last)) << last;
  EXPECT_TRUE(page.WaitFor(items, "contacts:Anna M", &last)) << last;
  last = page.Eval(items);
  EXPECT_NE(last.find("Busy"), std::string::npos) << "the colleague's presence in words: " << last;
  EXPECT_NE(last.find("recent:\xe2\x86\x99"), std::string::npos) << last;  // an incoming call
  EXPECT_TRUE(page.Screenshot("softphone_portal.png"));

  // A click on a colleague calls the colleague's extension.
  ASSERT_TRUE(page.Click("#colleagues li[data-number='201']"));
  EXPECT_TRUE(page.WaitFor("document.querySelector('.call') && document.querySelector('.call').textContent", "201", &last))
      << last;
  EXPECT_TRUE(page.WaitFor("document.querySelector('.call .state').textContent", "Ended (not connected", &last))
      << last;

  ASSERT_TRUE(page.Click("#logout"));
  EXPECT_TRUE(page.WaitFor(portalState, "Not logged in to the customer portal", &last)) << last;
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(install.Log().find(sipPassword), std::string::npos) << "the SIP password reached the log";
}

}  // namespace
