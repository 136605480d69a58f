// The running program with the customer portal: a UI client logs in through the program and gets
// the pollers' events, the hourly renewal (shortened by the deployment file) logs the shared
// session out and in again at the portal, and LOGOUT ends the session there. The portal is a
// fake HTTPS portal whose certificate comes from a test CA that only the deployment file trusts.
// The default page does the same for a user, and imports a provisioned account.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <regex>
#include <thread>

#include "portal/fake_portal.h"
#include "provisioning/provisioning_payload.h"
#include "sip_peers.h"
#include "sipstack/peer_process.h"
#include "softphone_process.h"
#include "support/http2_front_end.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "support/silent_dns.h"
#include "support/stalling_relay.h"
#include "x11_tools.h"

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

// The program's prerequisites, a test CA and the fake portal with the test's user.
class SoftphonePortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(haveDisplay(), "an X display (Xvfb)");
    KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
    std::string error;
    ca = testsupport::TestCertificateAuthority::create(caDir.path(), &error);
    KALMI_REQUIRE_PREREQUISITE(ca.has_value(), "openssl for the test CA: " + error);
    fakePortal = std::make_unique<portaltest::FakePortal>(*ca);
    fakePortal->setUser(kUser, kPassword);
  }

  testsupport::TempDir caDir;
  std::optional<testsupport::TestCertificateAuthority> ca;
  std::unique_ptr<portaltest::FakePortal> fakePortal;
};

TEST_F(SoftphonePortalTest, LoginEventsRenewalAndLogoutAtTheFakePortal) {
  portaltest::FakePortal &portal = *fakePortal;
  SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\nPortalRenewalPeriodMs = 2000\n");
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
  ASSERT_TRUE(install.WriteSetting("User", "PBX", portal.baseUrl()));
  auto program = install.Start();
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
  const std::string port = install.UiEndpoint();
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

// The portal by a name whose lookups stop getting answers (a captive network, a VPN that went
// away) while the portal session is logged in: SIGTERM still ends the program within seconds, and
// the shutdown logout, which must look the name up again, keeps its limit. (Before, the logout
// waited for the resolver and the program ended after the lookup's own time-out.)
TEST_F(SoftphonePortalTest, SigtermWhileNameLookupsHangEndsWithinSeconds) {
  testsupport::TempDir dnsDir;
  testsupport::SilentDns dns(dnsDir.path());
  KALMI_REQUIRE_PREREQUISITE(dns.usable(), dns.why());
  ASSERT_TRUE(dns.setHosts({"portal.kalmi.test"}));
  portaltest::FakePortal &portal = *fakePortal;
  const std::string base = "https://portal.kalmi.test:" + std::to_string(portal.server().port());
  SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\n");
  ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
  ASSERT_TRUE(install.WriteSetting("User", "PBX", base));
  auto program = install.Start({}, "program.out", [&dns](const std::vector<std::string> &argv) { return dns.wrap(argv); });
  ASSERT_TRUE(install.WaitLog("Client 1 connected")) << program->output() << install.Log();
  auto login = RunNode("ws_steps.js", {install.UiEndpoint(), "send:REQ 1 LOGIN " + kUser + " " + kPassword + " 1",
                                       "wait:RES 1 ", "wait:EVT COLLEAGUES ["});
  ASSERT_EQ(login.exitCode, 0) << login.out << install.Log();
  ASSERT_NE(login.out.find("MSG RES 1 OK"), std::string::npos) << login.out;

  ASSERT_TRUE(dns.setHosts({}));  // from now on every lookup of the portal's name hangs
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  // It ends within about 2 s (the figure: the logout's 1.5 s and the shutdown); the bound leaves
  // room for a loaded machine, far below the lookup's own time-out that the old code waited for.
  const int status = program->waitExit(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[ figure ] ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << "not ended within 10 s\n" << install.Log();
  if (status == -1) program->waitExit(std::chrono::seconds(60));
  const std::string log = install.Log();
  expectInOrder(log, {"SIGTERM: closing", "LOGOUT", "Logout failed", "Logout took: "});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex("Logout took: (\\d+)ms"))) << log;
  EXPECT_LT(std::stoi(match[1]), 3000) << "the shutdown logout outlived its limit";
}

// The portal behind a front end that offers HTTP/2, as most are: the program logs in, and the
// colleagues, recent calls and the phone book reach the page, also when the phone book is
// Latin-1 and the start page holds a stray byte (a WebSocket client fails the connection on a
// text frame that is not UTF-8).
TEST_F(SoftphonePortalTest, LoginAndLoadsThroughAnHttp2FrontEnd) {
  portaltest::FakePortal &portal = *fakePortal;
  std::string error;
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
  const std::string port = install.UiEndpoint();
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
// registered at kamailio, the reseller's light colours with readable buttons, a refused portal
// login told in words, then a login that lists the colleagues (the user left out) with their
// presence, the recent calls and the contacts without overflowing sideways; a colleague called
// from the keyboard; the logout.
TEST(SoftphoneDefaultPageTest, ImportsAnAccountAndShowsThePortalLists) {
  KALMI_REQUIRE_PREREQUISITE(apptest::HaveXvfb(), "Xvfb");
  KALMI_REQUIRE_PREREQUISITE(haveNode(), "node with the ws module");
  KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"kamailio", "-v"}).exitCode == 0, "kamailio");
  apptest::OwnDisplay display;  // keys are typed and the focus ring is looked at
  ASSERT_TRUE(display.started());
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

  // The reseller's branding names the portal and the application and brings light colours.
  portaltest::FakeCrm crm(*ca, portaltest::kCrmKey);
  crm.addRecord(12, 34, "{\"id\": \"r1\", \"name\": \"Acme\", \"wexapbxurl\": \"" + portal.baseUrl() +
                            "/\", \"wexaanwendungsname\": \"Acme Phone\", \"wexaresellernumber\": 12, "
                            "\"wexaLogoId\": \"logo1\", \"wexafarbehell\": \"#FFF4E0\", \"wexafarbedunkel\": \"#F2D9A6\"}");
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
  // Text on the branded buttons keeps 4.5:1 against their colour; the active tab's line and the
  // focus ring keep 3:1 against the white panel.
  ASSERT_TRUE(page.WaitFor("getComputedStyle(document.getElementById('register')).backgroundColor", "255, 244, 224", &last))
      << last;
  const unsigned long window = apptest::WaitForVisibleWindow(install.program().filename().string());
  ASSERT_TRUE(apptest::PressKeys(window, "shift"));  // the window takes the keyboard focus
  // The page learns of the window's focus a little after X gives it; a field focused before that
  // is the active element without matching :focus.
  ASSERT_TRUE(page.WaitFor("document.hasFocus()", "true", &last)) << last;
  ASSERT_TRUE(page.WaitFor("document.getElementById('domain').focus(), document.getElementById('domain').matches(':focus')",
                           "true", &last))
      << last;
  const std::string contrast = page.Eval(R"((() => {
    const lum = (colour) => { const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((v) => { v = v / 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const style = (el) => getComputedStyle(el), white = 'rgb(255, 255, 255)', out = [];
    for (const id of ['register', 'login']) {
      const s = style(document.getElementById(id)), r = ratio(s.color, s.backgroundColor);
      out.push(id + (r >= 4.5 ? ' ok ' : ' UNREADABLE ') + r.toFixed(2));
    }
    const tab = style(document.querySelector('#tabs button.active')).borderBottomColor;
    if (!document.getElementById('domain').matches(':focus')) out.push('focus UNFOCUSED');
    const ring = style(document.getElementById('domain')).outlineColor;
    out.push('tab' + (ratio(tab, white) >= 3 ? ' ok ' : ' INVISIBLE ') + ratio(tab, white).toFixed(2));
    out.push('focus' + (ratio(ring, white) >= 3 ? ' ok ' : ' INVISIBLE ') + ratio(ring, white).toFixed(2));
    return out.join(', ');
  })())");
  EXPECT_EQ(contrast.find_first_of("UI"), std::string::npos) << contrast;
  std::cout << "contrast with the branding's colours: " << contrast;
  EXPECT_TRUE(page.Screenshot("softphone_branded.png"));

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
  // Every order in which the colleague list shows Jan and Lena is noted.
  ASSERT_NE(page.Eval("window.colleagueOrders = new Set(); new MutationObserver(() => { const names = [...document"
                      ".querySelectorAll('#colleagues .name')].map((n) => n.textContent).join(','); if (/Jan/.test(names) &&"
                      " /Lena/.test(names)) colleagueOrders.add(names.indexOf('Jan') < names.indexOf('Lena') ? 'Jan first' :"
                      " 'Lena first'); }).observe(document.getElementById('colleagues'), {childList: true}); 1")
                .find("1"),
            std::string::npos);
  ASSERT_NE(login(kPassword).find("sent"), std::string::npos);
  ASSERT_TRUE(page.WaitFor(portalState, "Logged in to the customer portal as eva", &last)) << last;
  const std::string items = "[...document.querySelectorAll('#colleagues li, #recent li, #contacts li')]"
                            ".map((li) => li.parentElement.id + ':' + li.textContent + ':' + li.dataset.number).join(' ; ')";
  ASSERT_TRUE(page.WaitFor(items, "colleagues:Jan O'Brien", &last)) << last;
  EXPECT_TRUE(page.WaitFor(items, "recent:", &last)) << last;
  EXPECT_TRUE(page.WaitFor(items, "contacts:Anna M", &last)) << last;
  last = page.Eval(items);
  EXPECT_NE(last.find("Busy"), std::string::npos) << "the colleague's presence in words: " << last;
  // The user (Eva, extension 200) is not among the colleagues, also after the poller's update.
  EXPECT_TRUE(page.WaitFor("document.getElementById('log').textContent", "EVT COLLEAGUES", &last, std::chrono::seconds(20)));
  last = page.Eval(items);
  EXPECT_EQ(last.find("colleagues:Eva"), std::string::npos) << last;
  // The first list may come from the login's load or from the poller woken by the login; which
  // one does not matter, as long as the rows keep the order they were first shown in.
  EXPECT_EQ(page.Eval("colleagueOrders.size"), "1\n") << "the list keeps its order: " << page.Eval("[...colleagueOrders].join(' / ')");
  // At 1024x768 nothing in the lists overflows sideways, also with the focus in the search.
  ASSERT_EQ(testsupport::runCommand({"xdotool", "windowsize", "--sync", std::to_string(window), "1024", "768"}).exitCode, 0);
  ASSERT_TRUE(page.WaitFor("innerWidth", "1024", &last)) << last;
  ASSERT_NE(page.Eval("document.getElementById('contactFilter').focus(); 1").find("1"), std::string::npos);
  EXPECT_EQ(page.Eval("['side', 'portalArea', 'contacts', 'colleagues'].map((id) => document.getElementById(id))"
                      ".filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollLeft > 0).map((el) => el.id).join(',')"
                      " + '|' + document.getElementById('side').scrollLeft"),
            "\"|0\"\n");
  EXPECT_NE(last.find("recent:\xe2\x86\x99"), std::string::npos) << last;  // an incoming call
  EXPECT_TRUE(page.Screenshot("softphone_portal.png"));

  // A colleague's row is reached with Tab and called with Enter.
  ASSERT_NE(page.Eval("document.querySelector('#colleagues li[data-number=\"201\"]').focus(); 1").find("1"), std::string::npos);
  EXPECT_EQ(page.Eval("document.activeElement.dataset.number"), "\"201\"\n");
  ASSERT_TRUE(apptest::PressKeys(window, "Return"));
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

// How a stalled portal looks from the program: the TLS handshake of a new connection never
// completes, or the handshake completes and the request is never answered.
enum class Stall { Tls, Answer };

// The three ways a user ends the program.
enum class Ending { Quit, CloseButton, Sigterm };

bool endProgram(Ending ending, sipstacktest::PeerProcess &program, unsigned long window) {
  switch (ending) {
    case Ending::Quit:
      return apptest::PressKeys(window, "ctrl+q");
    case Ending::CloseButton:
      return apptest::RequestWindowClose(window);
    case Ending::Sigterm:
      return ::kill(program.pid(), SIGTERM) == 0;
  }
  return false;
}

// Logged in, with both pollers, a portal command and the final logout caught by a portal that
// stopped answering: Quit, the close button and SIGTERM each end the program within seconds,
// with the whole shutdown in its log. A second start during that shutdown waits and then runs.
TEST_F(SoftphonePortalTest, AStalledPortalDoesNotHoldUpTheEnd) {
  KALMI_REQUIRE_PREREQUISITE(testsupport::runCommand({"xdotool", "version"}).exitCode == 0, "xdotool");
  portaltest::FakePortal &portal = *fakePortal;
  // Answers nothing, over a completed TLS handshake.
  testsupport::HttpsTestServer silent(*ca);
  silent.get("/.*", silent.stallingHandler());
  silent.post("/.*", silent.stallingHandler());
  ASSERT_TRUE(silent.start());

  struct Case {
    const char *name;
    Stall stall;
    Ending ending;
    bool secondStart;
  };
  const Case cases[] = {
      {"Quit, no TLS", Stall::Tls, Ending::Quit, false},
      {"Quit, no answer", Stall::Answer, Ending::Quit, false},
      {"close button, no TLS", Stall::Tls, Ending::CloseButton, false},
      {"close button, no answer", Stall::Answer, Ending::CloseButton, false},
      {"SIGTERM, no TLS", Stall::Tls, Ending::Sigterm, false},
      {"SIGTERM, no answer, second start", Stall::Answer, Ending::Sigterm, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StallingRelay relay(std::stoi(portal.baseUrl().substr(portal.baseUrl().rfind(':') + 1)));
    ASSERT_NE(relay.port(), 0);
    const std::string base = "https://localhost:" + std::to_string(relay.port());
    SoftphoneInstall install("ExtraCaBundle = " + ca->caFile().string() + "\n");
    ASSERT_TRUE(install.WriteSetting("Main", "Reseller", "kalmi"));
    ASSERT_TRUE(install.WriteSetting("User", "PBX", base));
    auto program = install.Start();
    ASSERT_TRUE(install.WaitLog("Client 1 connected")) << install.Log();
    const unsigned long window = apptest::WaitForVisibleWindow(install.program().filename().string());
    ASSERT_NE(window, 0u);
    const std::string port = install.UiEndpoint();
    auto login = RunNode("ws_steps.js", {port, "send:REQ 1 LOGIN " + kUser + " " + kPassword + " 1", "wait:RES 1 ",
                                         "wait:EVT COLLEAGUES ["});
    ASSERT_EQ(login.exitCode, 0) << login.out << install.Log();
    ASSERT_NE(login.out.find("MSG RES 1 OK"), std::string::npos) << login.out;

    if (c.stall == Stall::Tls) relay.stall();
    else relay.redirect(silent.port());
    const size_t stalledFrom = install.Log().size();
    // A portal command that the stalled portal catches too; the client leaves when asked to.
    sipstacktest::PeerProcess command({"node", std::string(KALMI_SOURCE_DIR) + "/tests/core/app/ws_steps.js", port,
                                       "send:REQ 2 LOAD_COLLEAGUES", "wait:EVT DISCONNECT"},
                                      install.dir() / "command.out");
    // Both pollers and the command are inside requests the portal never ends.
    auto caught = [&] {
      const std::string log = install.Log();
      const std::string since = log.size() > stalledFrom ? log.substr(stalledFrom) : std::string();
      for (const char *line : {"ThreadColleagues Get", "ThreadRecentCalls Get", "REQ 2 LOAD_COLLEAGUES"})
        if (since.find(line) == std::string::npos) return false;
      return true;
    };
    for (int i = 0; i < 600 && !caught(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(caught()) << install.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the requests are under way

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(endProgram(c.ending, *program, window));
    std::unique_ptr<sipstacktest::PeerProcess> second;
    if (c.secondStart) second = install.Start({}, "second.out");
    const int status = program->waitExit(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << install.Log();
    // The bound is 5 s (the final logout gets 1.5 s, the rest is quick), asserted with room for a
    // loaded machine; the old code took 12 s to a minute.
    EXPECT_LT(took, std::chrono::seconds(8)) << install.Log();
    std::printf("[ figure ] %s: ended %lld ms after the request\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(command.waitExit(std::chrono::seconds(30)), 0) << command.output();

    if (second) {
      // The second start waited for the lock instead of giving up, and runs on its own (its log
      // replaces the first's).
      bool running = false;
      for (int i = 0; i < 1200 && !running; ++i) {
        const std::string now = install.Log();
        running = now.find("Client 1 connected") != std::string::npos && now.find("STOPPED") == std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(running) << second->output() << install.Log();
      EXPECT_EQ(second->output().find("already running"), std::string::npos) << second->output();
      ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
      EXPECT_EQ(second->waitExit(std::chrono::seconds(60)), 0);
      continue;
    }
    const std::string log = install.Log();
    for (const char *poller : {"ThreadColleagues exit", "ThreadRecentCalls exit"})
      expectInOrder(log, {"QuitRequested = 1", poller, "vor WebSocket_Server::Free"});
    expectInOrder(log, {"QuitRequested = 1", "vor WebSocket_Server::Free", "nach WebSocket_Server::Free", "LOGOUT",
                        "Logout took: "});
    EXPECT_EQ(log.find("Killthread"), std::string::npos) << "the pollers' reads were not aborted\n" << log;
    const std::string stopped = "\r\n\r\nSTOPPED\r\n\n";
    ASSERT_GE(log.size(), stopped.size());
    EXPECT_EQ(log.substr(log.size() - stopped.size()), stopped) << log;
  }
}

}  // namespace
