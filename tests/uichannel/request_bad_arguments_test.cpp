// Requests with bad arguments while the telephony engine is stopped: each is answered with its
// error text, no call list entry, device choice or setting changes, and nothing crashes.
#include "uichannel/request_dispatcher.h"

#include <gtest/gtest.h>

#include "core/settings_fixture.h"
#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "sipstack/status.h"
#include "telephony/audio_devices.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"

namespace {

// One table row. `name` labels a failed check, `command` and `arguments` go to HandleRequest
// unchanged, and `answer` is the exact reply text expected back.
struct Case {
  const char *name;
  const char *command;
  std::vector<std::string> arguments;
  std::string answer;
};

class RequestBadArguments : public ::testing::Test {
 protected:
  // Each run starts with the engine stopped and a settings file really written, so the byte
  // comparison below has a file to compare. Any URL that gets past the dispatcher's checks is
  // caught in m_opened instead of being opened.
  void SetUp() override {
    // Every "down" row assumes a stopped engine. A stack left running by an earlier test would
    // give those rows other answers.
    ASSERT_FALSE(IsSipStackRunning());
    ASSERT_TRUE(OpenEncryptedSettings(testsettings::kKey, IniFile(), 0));
    IniSelectGroup("Audio");
    IniWriteString("MicVolume", "1.000000");
    bool saved = false;
    // The save result comes back through `saved`. Asserting it means the encrypted file exists on
    // disk before its bytes are read as the baseline.
    CloseEncryptedSettings(testsettings::kKey, 1, &saved);
    ASSERT_TRUE(saved);
    // The recorder reports success (0) and only records. The test's last check expects it never to
    // be called.
    SetOpenUrlOperation([this](const std::string &url) {
      m_opened.push_back(url);
      return 0;
    });
  }
  // Clears the operation so the lambda, which captures this fixture, is not kept after the fixture
  // is gone.
  void TearDown() override { SetOpenUrlOperation({}); }

  // Provides the settings file path (ini()) and the log text (log()) that the checks read.
  testsettings::SettingsPlace m_place;
  std::vector<std::string> m_opened;
};

TEST_F(RequestBadArguments, AreAnsweredWithTheirErrorAndChangeNothing) {
  // Built from the stack's own error text, so the expectation follows whatever wording PjErrorText
  // gives for a stopped stack.
  const std::string down = "ERROR " + PjErrorText(sipstack::kErrStackNotRunning);
  const std::string account = "ERROR invalid account id";
  const std::string call = "ERROR invalid call id";
  const std::string buddy = "ERROR invalid buddy id";
  const std::string level = "ERROR Level must be in [0,2]";
  const std::string volume = "ERROR Volume must be in [0,2]";
  const std::string notImplemented = "ERROR command not implemented";
  // The rows also show the order of checks. "CALL , 2001" answers the account error, but "CALL 0
  // 2001" answers `down`, so arguments are checked before the engine state. "ADJLVL 3 XX 5"
  // answers the level error and "ADJLVL 3 rx 1" the type error, so the level is checked before the
  // type. "ADJLVL  RX 1" answers the call error, so the call id comes after both. "call" is
  // refused like "DIAL", so command names match case-sensitively.
  const Case cases[] = {
      // Ids that are empty, not numbers or beyond 32 bits never reach the engine as id 0 or
      // as their low bits (4294967297 would be call 1).
      {"unregister empty", "UNREGISTER", {""}, account},
      {"unregister letters", "UNREGISTER", {"abc"}, account},
      {"unregister huge", "UNREGISTER", {"4294967296"}, account},
      {"call empty account", "CALL", {"", "2001"}, account},
      {"call sign only", "CALL", {"-", "2001"}, account},
      {"hangup empty", "HANGUP", {""}, call},
      {"hangup missing", "HANGUP", {}, call},
      {"hangup letters", "HANGUP", {"x1"}, call},
      {"hangup low bits of call 1", "HANGUP", {"4294967297"}, call},
      {"hangup huge hex", "HANGUP", {"$FFFFFFFFFFFF"}, call},
      {"answer empty", "ANSWER", {""}, call},
      {"reject empty", "REJECT", {""}, call},
      {"hold empty", "HOLD", {""}, call},
      {"unhold letters", "UNHOLD", {"NaN"}, call},
      {"mute empty", "MUTE_ME_IN_CALL", {""}, call},
      {"unmute empty", "UNMUTE_ME_IN_CALL", {""}, call},
      {"mute all empty list", "MUTE_ME_IN_ALL_CALLS", {""}, call},
      {"mute all empty field", "MUTE_ME_IN_ALL_CALLS", {"1,,2"}, call},
      {"unmute all trailing comma", "UNMUTE_ME_IN_ALL_CALLS", {"1,"}, call},
      {"unmute all letters", "UNMUTE_ME_IN_ALL_CALLS", {"1,b"}, call},
      {"delbuddy empty", "DELBUDDY", {""}, buddy},
      {"blind transfer empty call", "BLINDTRANS", {"", "2002", "127.0.0.1"}, call},
      {"attended transfer empty destination", "ATTENDEDTRANS", {"0", ""}, call},
      {"attended transfer empty call", "ATTENDEDTRANS", {"", "1"}, call},
      {"dtmf empty call", "DTMF", {"", "123"}, call},
      {"level type lower case", "ADJLVL", {"3", "rx", "1"}, "ERROR Type must be RX or TX"},
      {"level and type both wrong", "ADJLVL", {"3", "XX", "5"}, level},
      {"level NaN", "ADJLVL", {"0", "RX", "NaN"}, level},
      {"level huge", "ADJLVL", {"0", "TX", "1e999"}, level},
      {"level negative", "ADJLVL", {"0", "TX", "-0.5"}, level},
      {"level just above 2", "ADJLVL", {"0", "TX", "2.0001"}, level},
      {"level right, call id empty", "ADJLVL", {"", "RX", "1"}, call},
      {"volume NaN", "SET_MIC_VOLUME", {"NaN"}, volume},
      {"volume +Infinity", "SET_SPEAKER_VOLUME", {"+Infinity"}, volume},
      {"volume 3", "SET_HEADPHONE_VOLUME", {"3"}, volume},
      {"volume -Infinity", "SET_RINGING_VOLUME", {"-Infinity"}, volume},
      {"device empty", "SET_MIC_DEVICE", {""},
       "ERROR error while trying to write field MicDevice in group Audio into ini. No JSON was specified!"},
      {"function keys not JSON", "SET_FUNCTIONKEYS", {"[{"}, "ERROR function key JSON not valid"},
      {"function key label with line break", "SET_FUNCTIONKEYS", {R"([{"label":"a\nb","value":"1"}])"},
       "ERROR functionkeys not stored"},
      {"language not JSON", "LANGUAGE", {"en"}, "ERROR language JSON not valid"},
      {"theme not JSON", "THEME", {""}, "ERROR theme JSON not valid"},
      {"config not JSON", "SET_CONFIG", {"{"}, "ERROR Saving ini failed"},
      {"url empty", "OPEN_URL_IN_DEFAULT_BROWSER", {""}, "ERROR no url found!"},
      {"url option", "OPEN_URL_IN_DEFAULT_BROWSER", {"--version"}, "ERROR url not allowed"},
      {"url file", "OPEN_URL_IN_DEFAULT_BROWSER", {"file:///bin/sh"}, "ERROR url not allowed"},
      {"lower case command", "call", {"0", "2001"}, notImplemented},
      {"unknown command", "DIAL", {"0", "2001"}, notImplemented},
      {"empty command", "", {""}, notImplemented},
      // Well-formed requests the stopped engine refuses.
      {"register while down", "REGISTER", {"127.0.0.1", "alice", "pw", "udp"}, down},
      {"call while down", "CALL", {"0", "2001"}, down},
      {"hangup while down", "HANGUP", {"0"}, down},
      {"codec list while down", "CODECINFO", {""}, down},
      {"codec priority while down", "CODECPRIO", {"PCMU", "abc"}, down},
      {"devices while down", "AUDIOINFO", {""}, down},
      {"ring tone while down", "STARTRING", {""}, down},
      {"dtmf while down", "DTMF", {"0", "1"}, down},
      {"add buddy while down", "ADDBUDDY", {"2002", "127.0.0.1"}, down},
      {"mute all while down", "MUTE_ME_IN_ALL_CALLS", {"0,1"}, down},
  };
  // Baselines are taken once before any request. Because no row may change anything, they stay
  // valid for every row in turn.
  const AudioDevice_Structure mic = MicDevice.Get();
  const int in = CallsMap.SoundDeviceIn(), out = CallsMap.SoundDeviceOut();
  const std::string settings = testsettings::ReadBytes(m_place.ini());
  for (const Case &c : cases) {
    // The table is const, so each request gets a mutable copy of its arguments, and whatever
    // HandleRequest does to them cannot reach the next row.
    std::vector<std::string> arguments = c.arguments;
    // Streaming c.name makes a failure report say which row broke.
    EXPECT_EQ(HandleRequest(c.command, arguments), c.answer) << c.name;
    EXPECT_EQ(CallsMap.Size(), 0u) << c.name;
    EXPECT_EQ(CallsMap.SoundDeviceIn(), in) << c.name;
    EXPECT_EQ(CallsMap.SoundDeviceOut(), out) << c.name;
    EXPECT_EQ(MicDevice.Get().id, mic.id) << c.name;
    // Compares the encrypted file byte for byte, so a refused request that stored anything at all
    // shows up here.
    EXPECT_EQ(testsettings::ReadBytes(m_place.ini()), settings) << c.name;
  }
  // Checked after all rows: none of the URL rows, nor any other row, reached the opener.
  EXPECT_TRUE(m_opened.empty());
}

// With no call listed, AUDIODEV only records the choice in CallsMap and logs that there was no
// call to apply it to.
TEST_F(RequestBadArguments, SoundDeviceChoiceWithoutCallsIsOnlyStored) {
  // "$A" is read as hexadecimal, so the output device becomes 10, as the check two lines below
  // shows.
  std::vector<std::string> arguments{"3", "$A"};
  EXPECT_EQ(HandleRequest("AUDIODEV", arguments), "OK");
  EXPECT_EQ(CallsMap.SoundDeviceIn(), 3);
  EXPECT_EQ(CallsMap.SoundDeviceOut(), 10);
  EXPECT_NE(m_place.log().find("HandleRequest no call in list"), std::string::npos);
  // Negative ids are stored as given. The end-to-end test treats -1 and -2 as the defaults.
  arguments = {"-1", "-2"};
  EXPECT_EQ(HandleRequest("AUDIODEV", arguments), "OK");
  EXPECT_EQ(CallsMap.SoundDeviceIn(), -1);
  EXPECT_EQ(CallsMap.SoundDeviceOut(), -2);
}

}  // namespace
