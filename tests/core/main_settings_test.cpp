// Main settings: first-run defaults, later starts, the operation table and the guarded records.
#include "core/main_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/settings_json.h"
#include "settings_fixture.h"

using namespace testsettings;
using Lines = std::vector<std::string>;

namespace {

// The decrypted file lines a first start must produce, in file order; the later test edits them by
// index: 6 PBX, 7 Username, 8 Password, 10 Domain, 11 Account, 12 AccountPassword, 13 Extension,
// and 14 is "[Audio]", where keys added to [Account] land.
const Lines kFirstRun = {
    "[Main]",    "WebSocketPort = ", "Title = Kalmi Dialcraft", "Reseller = kalmi", "ResellerVariant = kalmi",
    "[User]",    "PBX = ",           "Username = ",             "Password = ",
    "[Account]", "Domain = ",        "Account = ",              "AccountPassword = ", "Extension = ",
    "[Audio]",   "HeadphoneDevice = -1", "SpeakerDevice = -1",  "MicDevice = -1",     "RingingDevice = -1",
    "[WebUI]",   "Language = de",    "UseDarkTheme = 0",
};

class MainSettingsTest : public ::testing::Test {
 protected:
  // AccountSettings and the registered portal operations are globals that LoadMainSettings reads,
  // so each test resets both; otherwise the portal operations registered in
  // OperationTableHoldsWhatExists would reach the tests that run after it.
  void SetUp() override {
    AccountSettings = {};
    RegisterPortalOperations({});
  }
  // Gives the settings file, the log and the directory the tests inspect through ini(), log() and
  // dir().
  SettingsPlace place;
  MainSettings_Structure settings;

  // Writes group/key/value triples straight into the encrypted settings with kKey, between a first
  // and a later LoadMainSettings; a failed open ends only this helper, through ASSERT_NE, not the
  // test.
  void writeKeys(const std::vector<std::tuple<const char *, const char *, const char *>> &keys) {
    ASSERT_NE(OpenEncryptedSettings(kKey, place.ini(), 0), 0);
    for (const auto &[group, key, value] : keys) {
      IniSelectGroup(group);
      IniWriteString(key, value);
    }
    CloseEncryptedSettings(kKey, 1);
  }
};

}  // namespace

TEST_F(MainSettingsTest, FirstStartWritesTheDefaultsInOrder) {
  EXPECT_EQ(LoadMainSettings(settings), 0);
  EXPECT_EQ(DecryptedLines(place.ini()), kFirstRun);
  EXPECT_EQ(settings.Title(), "Kalmi Dialcraft");
  const Credentials_Structure c = settings.Credentials();
  EXPECT_EQ(c.pbx + c.username + c.password, "");
  EXPECT_EQ(AccountSettings.domain + AccountSettings.account + AccountSettings.customer, "");
  const std::string log = place.log();
  // The log line ends right after "Username: ", so a login that is still empty is logged all the
  // same.
  EXPECT_NE(log.find(" Username: \n"), std::string::npos) << log;
  EXPECT_NE(log.find(" PBX: \n"), std::string::npos) << log;
}

TEST_F(MainSettingsTest, LaterStartsReadTheStoredLoginAndAccount) {
  LoadMainSettings(settings);
  // The port is stored as 12345 but expected back empty, and Customer and Reseller are keys the
  // first run never wrote; the password holds '=', a blank and quotes to show the value survives
  // whole.
  writeKeys({{"Main", "WebSocketPort", "12345"},
             {"User", "Username", "jo"},
             {"User", "Password", "s3cr=t \"pw\""},
             {"User", "PBX", "https://portal.example"},
             {"Account", "Domain", "sip.example"},
             {"Account", "Account", "acc1"},
             {"Account", "AccountPassword", "sip-pw"},
             {"Account", "Extension", "204"},
             {"Account", "Customer", "42"},
             {"Account", "Reseller", "7"}});
  // Set before the second load and checked after it, which shows the load leaves the timestamp
  // alone.
  AccountSettings.timestamp = "keep";
  LoadMainSettings(settings);

  Lines expected = kFirstRun;
  expected[7] = "Username = jo";
  expected[8] = "Password = s3cr=t \"pw\"";
  expected[6] = "PBX = https://portal.example";
  expected[10] = "Domain = sip.example";
  expected[11] = "Account = acc1";
  expected[12] = "AccountPassword = sip-pw";
  expected[13] = "Extension = 204";
  // Inserting at 14 puts the two new [Account] keys after Extension and before "[Audio]", in the
  // order they were written.
  expected.insert(expected.begin() + 14, {"Customer = 42", "Reseller = 7"});
  EXPECT_EQ(DecryptedLines(place.ini()), expected) << "no defaults again; the port emptied in place";

  const Credentials_Structure c = settings.Credentials();
  EXPECT_EQ(c.username, "jo");
  EXPECT_EQ(c.password, "s3cr=t \"pw\"");
  EXPECT_EQ(c.pbx, "https://portal.example");
  EXPECT_EQ(AccountSettings.domain, "sip.example");
  EXPECT_EQ(AccountSettings.accountPassword, "sip-pw");
  EXPECT_EQ(AccountSettings.customer, "42");
  EXPECT_EQ(AccountSettings.reseller, "7");
  EXPECT_EQ(AccountSettings.timestamp, "keep");
  const std::string log = place.log();
  EXPECT_NE(log.find(" Username: jo\n"), std::string::npos);
  EXPECT_NE(log.find(" PBX: https://portal.example\n"), std::string::npos);
  // "s3cr" is part of the stored password; the log holds the user name and PBX but none of the
  // password.
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << "the password is never logged";
}

// The imported JSON leaves a file with only [User] Username; the next load treats the missing
// reseller as a first run, so Username is emptied in place, PBX and Password follow it, and
// "[Main]" only comes after them.
TEST_F(MainSettingsTest, ImportWithoutResellerBringsTheDefaultsBack) {
  LoadMainSettings(settings);
  // ImportSettingsJson answers 1 when it took the text.
  ASSERT_EQ(ImportSettingsJson(R"({"User":{"Username":"left"}})"), 1);
  LoadMainSettings(settings);
  Lines expected = {"[User]", "Username = ", "PBX = ", "Password = "};
  const Lines lines = DecryptedLines(place.ini());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), expected);
  EXPECT_EQ(lines[4], "[Main]");
  EXPECT_EQ(settings.Credentials().username, "") << "the first-run values empty the login again";
}

// The second path is empty and the first points to a directory that was never created, so the
// settings cannot be opened; the load still returns 0 and fills in the title and the operation
// table.
TEST_F(MainSettingsTest, UnopenableSettingsStillFillTheTable) {
  SetSettingsPaths((place.dir() / "app/").string(), "");
  settings.SetCredentials({"x", "y", "z"});
  EXPECT_EQ(LoadMainSettings(settings), 0);
  EXPECT_EQ(settings.Title(), "Kalmi Dialcraft");
  // Credentials hold pbx, username and password in that order, so "y" is the username set just
  // before the load, which the load did not touch.
  EXPECT_EQ(settings.Credentials().username, "y") << "nothing read";
  EXPECT_TRUE(settings.Operations.GetExtensions);
  EXPECT_TRUE(settings.Operations.GetSettingsKey);
}

TEST_F(MainSettingsTest, OperationTableHoldsWhatExists) {
  LoadMainSettings(settings);
  const MainSettingsOperations &ops = settings.Operations;
  ASSERT_TRUE(ops.GetSettingsKey);
  EXPECT_EQ(ops.GetSettingsKey(), kKey);
  EXPECT_EQ(GetSettingsKey(), kKey);
  ASSERT_TRUE(ops.GetExtensions);
  // SetUp registered an empty portal table, so only the core's own GetSettingsKey and
  // GetExtensions are filled in.
  EXPECT_FALSE(ops.DecryptQRCode || ops.SaveLoginSettings || ops.ClearLoginSettings || ops.LoadContacts ||
               ops.LoadColleagueContacts || ops.LoadContactsCsv || ops.LoadHistory || ops.LoadRecentCalls ||
               ops.LoadDeviceBranding)
      << "portal operations stay empty until that part is built";

  MainSettingsOperations portal;
  portal.DecryptQRCode = [](const std::string &, const Credentials_Structure &) { return 1; };
  // The core keeps its own settings key: a portal GetSettingsKey is not taken, while its
  // DecryptQRCode is.
  portal.GetSettingsKey = [] { return std::string("not taken"); };
  RegisterPortalOperations(portal);
  LoadMainSettings(settings);
  ASSERT_TRUE(settings.Operations.DecryptQRCode);
  EXPECT_EQ(settings.Operations.DecryptQRCode("x", {}), 1);
  EXPECT_EQ(settings.Operations.GetSettingsKey(), kKey);
}

TEST_F(MainSettingsTest, GetExtensionsAfterLogout) {
  // Only the domain and the third field, which GetExtensions hands out as the password, are set;
  // the account and all other fields are empty, as after a logout.
  AccountSettings = {"sip.example", "", "pw", "", "", "", ""};
  std::vector<Extension_Structure> list(3);
  // The three entries in the list are replaced by exactly one, built from AccountSettings with udp
  // transport.
  EXPECT_EQ(GetExtensions(list), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].domain, "sip.example");
  EXPECT_EQ(list[0].account, "");
  EXPECT_EQ(list[0].extension, "");
  EXPECT_EQ(list[0].password, "pw");
  EXPECT_EQ(list[0].transport, "udp");
}

TEST(MainSettingsRecord, ReadersSeeWholeRecordsWhileAnotherThreadReplacesThem) {
  MainSettings_Structure settings;
  // Record a has much longer pbx and password than b, so a copy that overlaps a write and mixes
  // fields from both would fail the check below.
  const Credentials_Structure a{"https://a.example/" + std::string(100, 'a'), "alice", std::string(200, 'A')};
  const Credentials_Structure b{"https://b.example", "bob", "B"};
  settings.SetCredentials(a);
  settings.SetTitle("A");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      settings.SetCredentials(i % 2 ? a : b);
      settings.SetTitle(i % 2 ? "A" : "Branded title B");
      // Sets username from pbx, so the record still matches a or b, but only if readers never see
      // the update half done.
      settings.UpdateCredentials([](Credentials_Structure &c) { c.username = c.pbx == "https://b.example" ? "bob" : "alice"; });
      ESPOCRM_DeviceBranding_Structure branding;
      branding.wexaanwendungsname = i % 2 ? "X" : "Y";
      settings.SetDeviceBranding(branding);
    }
    stop = true;
  });
  int reads = 0;
  // Reads go on until the writer has finished, and at least once even if the writer ended before
  // the first read.
  while (!stop || reads == 0) {
    const Credentials_Structure c = settings.Credentials();
    const bool whole = (c.pbx == a.pbx && c.username == a.username && c.password == a.password) ||
                       (c.pbx == b.pbx && c.username == b.username && c.password == b.password);
    ASSERT_TRUE(whole) << c.pbx << " " << c.username;
    const std::string title = settings.Title();
    ASSERT_TRUE(title == "A" || title == "Branded title B") << title;
    const std::string name = settings.DeviceBranding().wexaanwendungsname;
    // An empty name is allowed because a read can come before the writer's first
    // SetDeviceBranding.
    ASSERT_TRUE(name.empty() || name == "X" || name == "Y");
    ++reads;
  }
  writer.join();
}
