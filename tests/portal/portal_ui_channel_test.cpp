// The portal commands through the real UI server: a raw WebSocket client sends the requests the
// page sends, the portal worker answers them by request id, the fake portal and CRM serve.
#include "portal/portal_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings_fixture.h"
#include "core/text_encoding.h"
#include "portal/date_mask.h"
#include "portal/fake_portal.h"
#include "portal/portal_loaders.h"
#include "portal/portal_session.h"
#include "provisioning/provisioning_payload.h"
#include "uichannel/request_dispatcher.h"
#include "uichannel/ui_protocol.h"
#include "uichannel/ws_test_client.h"

namespace {

using portaltest::TestWorld;

class PortalUiChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestWorld().portal);
    portal().setUser("eva", "g3heim&sicher");
    // Each test sets this itself, because an earlier test may have left the start page held back,
    // and TestWorld's fake portal is shared across tests.
    portal().stallStartPage(false);
    // Ending every portal session first lets later checks such as liveSessions() == 0 count only
    // the sessions this test opened.
    portal().endAllSessions();
    TestWorld().crm->clearRecords();
    // This CRM record has reseller 12 and customer 34, the same numbers the QR payload in the
    // first test carries. Its PBX URL points at the fake portal with a trailing slash.
    TestWorld().crm->addRecord(
        12, 34,
        "{\"id\": \"r1\", \"name\": \"Acme\", \"wexapbxurl\": \"" + portal().baseUrl() +
            "/\", \"wexaanwendungsname\": \"Acme Phone\", \"wexaresellernumber\": 12, \"wexacustomernumber\": 34}");
    // Fixing "today" at 2021-03-11 14:00 makes the recent-calls and history answers from the fake
    // portal come out the same on every run.
    SetPortalTodayForTests(portal::ReadDate("2021-03-11 14:00", "%yyyy-%mm-%dd %hh:%ii"));
    // Each test gets a fresh settings place, which is later read back through ini() and log(). The
    // global settings and session are then reset, so nothing carries over from the previous test.
    m_place = std::make_unique<testsettings::SettingsPlace>();
    AccountSettings = {};
    MainSettings.SetCredentials({});
    MainSettings.SetDeviceBranding({});
    SetGlobalSession({});
    RegisterPortalOperationSlots();
    LoadMainSettings(MainSettings);

    UiChannelHooks hooks;
    // The hooks are filled in first and installed second, and the portal worker starts before the
    // server opens. This way the first request that arrives already finds its handler.
    InstallRequestHandler(hooks);
    SetUiChannelHooks(hooks);
    StartPortalCommands();
    // Port 0 on the loopback address lets the server pick a free port, which Port() reads back for
    // the client.
    m_server = WebSocket_Server::Open(0, WsEventHandler, 1 << 20, 1, "127.0.0.1");
    ASSERT_TRUE(m_server);
    m_client = std::make_unique<wstest::RawClient>(WebSocket_Server::Port(*m_server), false, 60000);
    // upgrade() performs the WebSocket handshake, and every send and readFrame relies on it having
    // succeeded.
    ASSERT_TRUE(m_client->upgrade());
  }
  void TearDown() override {
    // Releasing any held-back portal request comes first, so the worker is not left waiting on the
    // fake portal while StopPortalCommands shuts it down.
    portal().server().releaseStalled();
    m_client.reset();
    StopPortalCommands();
    WebSocket_Server::Free(m_server);
    SetUiChannelHooks({});
    // Passing 0 undoes the fixed date set in SetUp.
    SetPortalTodayForTests(0);
  }
  portaltest::FakePortal &portal() { return *TestWorld().portal; }

  // 0x81 is a final text frame: the FIN bit plus the text opcode.
  void send(const std::string &text) { ASSERT_TRUE(m_client->send(wstest::clientFrame(0x81, text))); }
  // The next response frame's text after "RES <id> ".
  std::string answer(const std::string &id) {
    const auto frame = m_client->readFrame();
    EXPECT_TRUE(frame.ok);
    const std::string prefix = "RES " + id + " ";
    // rfind(prefix, 0) == 0 is a starts-with test. On a mismatch the whole payload is returned, so
    // the caller's own check shows what actually came back.
    EXPECT_EQ(frame.payload.rfind(prefix, 0), 0u) << frame.payload.substr(0, 200);
    return frame.payload.rfind(prefix, 0) == 0 ? frame.payload.substr(prefix.size()) : frame.payload;
  }
  std::string request(const std::string &id, const std::string &text) {
    send("REQ " + id + " " + text);
    return answer(id);
  }
  static nlohmann::json okJson(const std::string &answer) {
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer.substr(0, 200);
    // Parsing runs with exceptions off, so text that is not JSON yields a discarded value instead
    // of throwing. A bare "OK" parses as "null".
    return nlohmann::json::parse(answer.size() > 3 ? answer.substr(3) : "null", nullptr, false);
  }

  std::unique_ptr<testsettings::SettingsPlace> m_place;
  std::shared_ptr<WsServer> m_server;
  std::unique_ptr<wstest::RawClient> m_client;
};

TEST_F(PortalUiChannelTest, ImportBrandingLoginLoadsAndLogout) {
  const std::string payload = provisioning::EncryptPayload(
      "{\"domain\":\"sip.kalmi.test\",\"account\":\"u200\",\"accountPassword\":\"sip-pw\",\"extension\":\"200\","
      "\"timestamp\":\"1\",\"customer\":\"34\",\"reseller\":\"12\"}",
      portaltest::kPayloadKey, portaltest::kPayloadIv, 128, 1, provisioning::PayloadEncoding::Utf8);
  // The QR payload fills in no portal login: pbx, username and password stay empty. Its SIP
  // account does show up in USEREXT below.
  auto creds = okJson(request("1", "DECRYPTQR " + payload));
  EXPECT_EQ(creds, nlohmann::json({{"pbx", ""}, {"username", ""}, {"password", ""}}));
  auto ext = okJson(request("2", "USEREXT"));
  ASSERT_TRUE(ext.is_array());
  EXPECT_EQ(ext[0]["account"], "u200");
  EXPECT_EQ(ext[0]["password"], "sip-pw");
  EXPECT_EQ(ext[0]["transport"], "udp");
  // The text decodes as base64 but is not an encrypted payload, so the command is answered with an
  // error, not an exception.
  EXPECT_EQ(request("3", "DECRYPTQR bm90IGEgcGF5bG9hZA=="), "ERROR Could not decrypt QR code");

  auto branding = okJson(request("4", "LOAD_DEVICE_BRANDING"));
  // The record's URL ends in "/", but the loaded branding compares equal to baseUrl() without it.
  EXPECT_EQ(branding["wexapbxurl"], portal().baseUrl());
  EXPECT_EQ(branding["wexaresellernumber"], 12);

  EXPECT_EQ(request("5", "LOGIN eva falsch 1"), "ERROR Authentication failed");
  EXPECT_EQ(request("6", "LOGIN eva g3heim&sicher 1"), "OK");
  // A successful login takes the window title from the CRM record's wexaanwendungsname and writes
  // the password and PBX into the encrypted ini.
  EXPECT_EQ(MainSettings.Title(), "Acme Phone");
  auto lines = testsettings::DecryptedLines(m_place->ini());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Password = g3heim&sicher"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PBX = " + portal().baseUrl()), lines.end());
  const std::string shared = GlobalSessionCopy().sessionid;

  EXPECT_EQ(okJson(request("7", "LOAD_COLLEAGUES")).size(), 3u);
  EXPECT_EQ(okJson(request("8", "CONTACTS")).size(), 7u);
  EXPECT_EQ(okJson(request("9", "LOAD_EXTERNAL_CONTACTS")).size(), 4u);
  auto recent = okJson(request("10", "LOAD_RECENT_CALLS"));
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]["callee"], "sip-200-eva");
  // HISTORY takes milliseconds, so the seconds from ReadDate are multiplied by 1000. That day
  // holds one call, at 14:35. "HISTORY 1500" is 1.5 s after the epoch and holds none.
  const int64_t march5 = portal::ReadDate("2021-03-05 12:00", "%yyyy-%mm-%dd %hh:%ii") * 1000;
  auto day = okJson(request("11", "HISTORY " + std::to_string(march5)));
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]["datetime"], "2021-03-05 14:35");
  EXPECT_EQ(request("12", "HISTORY 1500"), "OK []");
  // Every load above reused the session opened by LOGIN.
  EXPECT_TRUE(portal().sessionLive(shared)) << "no load ended the shared session";

  EXPECT_EQ(request("13", "LOGOUT"), "OK");
  EXPECT_FALSE(portal().sessionLive(shared)) << "LOGOUT ends the portal session";
  EXPECT_EQ(portal().liveSessions(), 0);
  lines = testsettings::DecryptedLines(m_place->ini());
  // LOGOUT clears the stored password and account, while the SIP domain from the QR payload stays,
  // as the USEREXT answer shows.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Password = "), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Account = "), lines.end());
  ext = okJson(request("14", "USEREXT"));
  EXPECT_EQ(ext[0]["account"], "");
  EXPECT_EQ(ext[0]["domain"], "sip.kalmi.test");
  EXPECT_EQ(request("15", "LOAD_COLLEAGUES"), "ERROR Loading colleagues failed");
  EXPECT_EQ(m_place->log().find("g3heim"), std::string::npos) << "no password in the log";
}

// Texts that are not UTF-8 (a Latin-1 phone book, a stray byte in the start page) reach the page
// as valid UTF-8, and the connection stays: a browser fails it on an invalid text frame.
TEST_F(PortalUiChannelTest, TextThatIsNotUtf8ReachesThePageAsValidUtf8) {
  std::string phoneBook = portaltest::Page("phonebook.csv");
  // Each replacement keeps the string the same length except for the inserted byte. None of these
  // bytes is valid UTF-8 on its own.
  phoneBook.replace(phoneBook.find("\"Mobil\""), 7, "\"Mobil\xE9\"");     // a Latin-1 header field
  phoneBook.replace(phoneBook.find("030 1"), 5, "030\xA0" "1");          // a Latin-1 blank in a number
  portal().setPhoneBook(phoneBook);
  std::string start = portaltest::Page("start.html");
  start.replace(start.find("Jan\\u0022"), 3, "J\xFF" "an");                  // a stray byte in a name
  portal().setStartPage(start);
  MainSettings.SetCredentials({portal().baseUrl(), "", ""});
  ASSERT_EQ(request("1", "LOGIN eva g3heim&sicher 1"), "OK");

  for (const std::string &command : {"LOAD_EXTERNAL_CONTACTS", "CONTACTS", "LOAD_COLLEAGUES"}) {
    // The loop reuses id 2 and reads the raw frame, so the UTF-8 check sees exactly what went over
    // the wire.
    send("REQ 2 " + command);
    const auto frame = m_client->readFrame();
    ASSERT_TRUE(frame.ok) << command;
    EXPECT_TRUE(IsValidUtf8(frame.payload)) << command;
    // For "RES 2 OK [...]", find(' ', 4) finds the space at index 5, which skips the "RES <id> "
    // prefix.
    const auto list = okJson(frame.payload.substr(frame.payload.find(' ', 4) + 1));
    ASSERT_TRUE(list.is_array()) << command;
    EXPECT_NE(list.dump().find("\xEF\xBF\xBD"), std::string::npos) << command << ": the odd byte became U+FFFD";
  }
  // The frame writer itself refuses a text that is not UTF-8, and the connection goes on.
  const WsClientId client = 1;
  EXPECT_EQ(WebSocket_Server::SendText(m_server.get(), client, "bad \xC3 text"), 0);
  EXPECT_EQ(request("3", "LOGOUT"), "OK");
  // The fake portal outlives this test, so its original pages are put back.
  portal().setPhoneBook(portaltest::Page("phonebook.csv"));
  portal().setStartPage(portaltest::Page("start.html"));
}

TEST_F(PortalUiChannelTest, HangupAndUserExtAreAnsweredWhileThePortalStalls) {
  // With credentials already stored, LOAD_COLLEAGUES has to log in itself, and that login reaches
  // the held-back start page.
  MainSettings.SetCredentials({portal().baseUrl(), "eva", "g3heim&sicher"});
  portal().stallStartPage(true);
  send("REQ 20 LOAD_COLLEAGUES");
  // If no request stalls, the lambda adds the requests the fake portal saw and the head of the log
  // to the failure message.
  ASSERT_TRUE(portal().server().waitForStalled(1)) << [&] {
    std::string seen;
    for (const auto &r : portal().server().requests()) seen += r.method + " " + r.path + "\n";
    return seen + m_place->log().substr(0, 3000);
  }();
  send("REQ 21 HANGUP 5");
  // HANGUP is answered while request 20 is still waiting, so its answer is the first frame to
  // arrive.
  const auto first = m_client->readFrame();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.payload.rfind("RES 21 ", 0), 0u) << first.payload;
  // USEREXT reads only settings: it is answered at once, not queued behind the stalled portal.
  send("REQ 22 USEREXT");
  const auto extensions = m_client->readFrame();
  ASSERT_TRUE(extensions.ok);
  EXPECT_EQ(extensions.payload.rfind("RES 22 OK [", 0), 0u) << extensions.payload;
  portal().server().releaseStalled();
  const auto second = m_client->readFrame();
  ASSERT_TRUE(second.ok);
  // Request 20 is answered only after the portal is released, and last.
  EXPECT_EQ(second.payload.rfind("RES 20 ", 0), 0u) << second.payload.substr(0, 100);
}

}  // namespace
