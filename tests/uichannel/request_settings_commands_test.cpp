// The dispatcher's settings, portal-view, browser and portal-slot commands against a real
// encrypted settings file, which each check decrypts afterwards.
#include "uichannel/request_dispatcher.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/settings_secrets.h"
#include "core/settings_fixture.h"
#include "telephony/audio_devices.h"

namespace {

namespace fs = std::filesystem;
using testsettings::DecryptedLines;
using testsettings::kKey;
using testsettings::SettingsPlace;

// Only the code and data of each posted event are kept. The other two values are ignored by the
// sink.
struct PostedEvent {
  int code;
  int64_t data;
};

class RequestSettingsCommands : public ::testing::Test {
 protected:
  // Records every posted event and starts each test from a file with three known keys in three
  // groups.
  void SetUp() override {
    // The mutex guards m_events because events() and clearEvents() read or reset it from the test
    // body.
    SetCustomEventSink([this](int code, int64_t, int64_t, int64_t data) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back({code, data});
    });
    writeSettings({{"Main", "Reseller", "kalmi"}, {"Audio", "MicVolume", "1.000000"}, {"WebUI", "Language", "de"}});
  }
  // Clears all three hooks. Some tests install lambdas that capture local vectors by reference,
  // and those must not be called after the test ends.
  void TearDown() override {
    SetCustomEventSink({});
    SetOpenUrlOperation({});
    SetPortalRequestHandler({});
  }

  struct Key {
    std::string group, key, value;
  };
  // Opens the settings, writes each key into its group, then saves and asserts that the save
  // succeeded.
  void writeSettings(const std::vector<Key> &keys) {
    ASSERT_TRUE(OpenEncryptedSettings(kKey, IniFile(), 0));
    for (const Key &k : keys) {
      IniSelectGroup(k.group);
      IniWriteString(k.key, k.value);
    }
    bool saved = false;
    CloseEncryptedSettings(kKey, 1, &saved);
    ASSERT_TRUE(saved);
  }

  // The default is one empty argument, not an empty list. The URL test passes {} on purpose to
  // cover a missing argument.
  static std::string request(const std::string &command, std::vector<std::string> arguments = {""}) {
    return HandleRequest(command, arguments);
  }

  // The decrypted file's lines from "[group]" to the next group line.
  std::vector<std::string> group(const std::string &name) {
    std::vector<std::string> lines = DecryptedLines(m_place.ini()), out;
    bool inside = false;
    for (const auto &line : lines) {
      if (!line.empty() && line[0] == '[') inside = line == "[" + name + "]";
      else if (inside) out.push_back(line);
    }
    return out;
  }
  bool hasLine(const std::string &groupName, const std::string &line) {
    const auto lines = group(groupName);
    return std::any_of(lines.begin(), lines.end(), [&line](const std::string &l) {
      // Trailing spaces are trimmed before comparing. So a stored "UseDarkTheme = " matches
      // "UseDarkTheme =": find_last_not_of gives the index of '=' and substr keeps up to it.
      return l.substr(0, l.find_last_not_of(' ') + 1) == line;
    });
  }
  // The raw encrypted bytes, used to prove that a refused request wrote nothing.
  std::string fileBytes() { return testsettings::ReadBytes(m_place.ini()); }

  // Makes every save fail: the settings file's place is taken by a folder (opening still
  // works and shows empty settings).
  void makeSavesFail() {
    fs::remove(m_place.ini());
    fs::create_directory(m_place.ini());
  }

  void clearEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  std::vector<PostedEvent> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

  SettingsPlace m_place;
  std::mutex m_mutex;  // guards m_events
  std::vector<PostedEvent> m_events;
};

TEST_F(RequestSettingsCommands, VolumesAreStoredWithSixDecimalsOrRefused) {
  struct Case {
    const char *name;
    const char *command;
    const char *argument;
    const char *answer;
    const char *stored;  // line in [Audio], nullptr: file unchanged
  };
  // Accepted values are stored with six decimals. "abc" is accepted and stored as 0.000000, and
  // "-0" keeps its sign. NaN, infinities and values outside [0,2] are refused without touching the
  // file.
  const Case cases[] = {
      {"speaker 1.5", "SET_SPEAKER_VOLUME", "1.5", "OK", "SpeakerVolume = 1.500000"},
      {"headphone 0", "SET_HEADPHONE_VOLUME", "0", "OK", "HeadphoneVolume = 0.000000"},
      {"ringing 2", "SET_RINGING_VOLUME", "2", "OK", "RingingVolume = 2.000000"},
      {"mic minus zero", "SET_MIC_VOLUME", "-0", "OK", "MicVolume = -0.000000"},
      {"mic not a number text", "SET_MIC_VOLUME", "abc", "OK", "MicVolume = 0.000000"},
      {"mic NaN", "SET_MIC_VOLUME", "NaN", "ERROR Volume must be in [0,2]", nullptr},
      {"mic +Infinity", "SET_MIC_VOLUME", "+Infinity", "ERROR Volume must be in [0,2]", nullptr},
      {"mic 3", "SET_MIC_VOLUME", "3", "ERROR Volume must be in [0,2]", nullptr},
      {"mic just above 2", "SET_MIC_VOLUME", "2.0001", "ERROR Volume must be in [0,2]", nullptr},
      {"mic negative", "SET_MIC_VOLUME", "-0.5", "ERROR Volume must be in [0,2]", nullptr},
      {"mic huge", "SET_MIC_VOLUME", "1e999", "ERROR Volume must be in [0,2]", nullptr},
  };
  for (const Case &c : cases) {
    // A snapshot is taken per row, because the accepted rows before it change the file.
    const std::string before = fileBytes();
    EXPECT_EQ(request(c.command, {c.argument}), c.answer) << c.name;
    if (c.stored)
      EXPECT_TRUE(hasLine("Audio", c.stored)) << c.name;
    else
      EXPECT_EQ(fileBytes(), before) << c.name;
  }
  // The log shows the volume with two decimals, so 1.5 appears as " 1.50".
  EXPECT_NE(m_place.log().find(" 1.50\n"), std::string::npos) << "volume logged with two decimals";
}

TEST_F(RequestSettingsCommands, VolumeThatCannotBeSavedAnswersItsFailureText) {
  makeSavesFail();
  // A failed save answers with "Error", not the "ERROR" used by the refusals.
  EXPECT_EQ(request("SET_HEADPHONE_VOLUME", {"1"}), "Error error while trying to set headphone volume");
  EXPECT_EQ(request("SET_SPEAKER_VOLUME", {"1"}), "Error error while trying to set speaker volume");
  EXPECT_EQ(request("SET_MIC_VOLUME", {"1"}), "Error error while trying to set mic volume");
  EXPECT_EQ(request("SET_RINGING_VOLUME", {"1"}), "Error error while trying to set ringing volume");
  SetSettingsPaths(AppDataDir(), "");  // cannot even be opened
  EXPECT_EQ(request("SET_MIC_VOLUME", {"1"}), "Error error while trying to set mic volume");
}

TEST_F(RequestSettingsCommands, DeviceChoicesAreStoredEscapedAndFollowedInMemoryOnlyWhenStored) {
  // The records are seeded with other values, so the checks below show that each stored choice
  // replaces them.
  MicDevice.Set({7, "Old", "Old Mic", 0.25});
  HeadphoneDevice.Set({8, "Old", "Old Phones", 0.5});
  struct Case {
    const char *name;
    const char *command;
    std::string argument;
    const char *stored;  // line in [Audio]
  };
  const Case cases[] = {
      {"mic without volume", "SET_MIC_DEVICE", R"({"id":3,"name":"USB Mic","fullName":"USB Mic Full"})",
       R"(MicDevice = {\"id\":3,\"name\":\"USB Mic\",\"fullName\":\"USB Mic Full\"})"},
      {"headphone array", "SET_HEADPHONE_DEVICE", "[1,2]", "HeadphoneDevice = [1,2]"},
      {"ringing not JSON", "SET_RINGING_DEVICE", "not json", "RingingDevice = not json"},
      {"speaker with a line break", "SET_SPEAKER_DEVICE", "{\"name\":\"a\nb\"}", R"(SpeakerDevice = {\"name\":\"a\nb\"})"},
  };
  for (const Case &c : cases) {
    // Each stored choice posts exactly one Event_SoundDeviceChanged_ByUser.
    clearEvents();
    EXPECT_EQ(request(c.command, {c.argument}), "OK") << c.name;
    EXPECT_TRUE(hasLine("Audio", c.stored)) << c.name;
    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].code, Event_SoundDeviceChanged_ByUser) << c.name;
  }
  const AudioDevice_Structure mic = MicDevice.Get();
  EXPECT_EQ(mic.id, 3);
  EXPECT_EQ(mic.name, "USB Mic");
  EXPECT_EQ(mic.fullName, "USB Mic Full");
  // The record is replaced as a whole. The new JSON has no volume, so the old 0.25 becomes 0.0.
  EXPECT_EQ(mic.volume, 0.0);
  const AudioDevice_Structure phones = HeadphoneDevice.Get();
  // The headphone record, which was given the JSON array, is reset to empty fields rather than
  // keeping the old 8.
  EXPECT_EQ(phones.id, 0) << "an array clears the record";
  EXPECT_EQ(phones.name, "");

  clearEvents();
  EXPECT_EQ(request("SET_MIC_DEVICE", {""}),
            "ERROR error while trying to write field MicDevice in group Audio into ini. No JSON was specified!");
  makeSavesFail();
  const std::string device = R"({"id":9,"name":"New"})";
  // A save that fails leaves the in-memory mic record at 3 and posts nothing, as the next two
  // checks show.
  EXPECT_EQ(request("SET_MIC_DEVICE", {device}),
            "ERROR error while trying to write field MicDevice in group Audio into ini with value " + device);
  EXPECT_EQ(MicDevice.Get().id, 3) << "a choice that was not stored is not taken in memory either";
  EXPECT_TRUE(events().empty()) << "nothing changed, so no page is told";
}

TEST_F(RequestSettingsCommands, FunctionKeysReplaceTheirGroup) {
  writeSettings({{"FunctionKeyArray_label_value", "Old", "1"}});
  // Labels are trimmed (" F1 " is stored as F1), and the old key "Old" is gone, so the group is
  // replaced, not extended.
  EXPECT_EQ(request("SET_FUNCTIONKEYS", {R"([{"label":" F1 ","value":"100"},{"label":"F2","value":"200"}])"}), "OK");
  EXPECT_EQ(group("FunctionKeyArray_label_value"), (std::vector<std::string>{"F1 = 100", "F2 = 200"}));

  const std::string config = request("GET_CONFIG");
  ASSERT_EQ(config.rfind("OK ", 0), 0u) << config;
  const auto json = nlohmann::json::parse(config.substr(3));
  // GET_CONFIG reports the group as a FunctionKey array of label/value objects.
  EXPECT_EQ(json.at("FunctionKey"), nlohmann::json::parse(R"([{"label":"F1","value":"100"},{"label":"F2","value":"200"}])"));

  // "F1" and "f1" count as the same label. Only the last one is kept, with its spelling "f1" and
  // value 2.
  EXPECT_EQ(request("SET_FUNCTIONKEYS", {R"([{"label":"F1","value":"1"},{"label":"f1","value":"2"}])"}), "OK");
  EXPECT_EQ(group("FunctionKeyArray_label_value"), (std::vector<std::string>{"f1 = 2"}))
      << "last of a repeated label, spelt as last written";
  // An empty object empties the group.
  EXPECT_EQ(request("SET_FUNCTIONKEYS", {"{}"}), "OK");
  EXPECT_TRUE(group("FunctionKeyArray_label_value").empty());
}

TEST_F(RequestSettingsCommands, FunctionKeysThatWouldBreakTheFileAreRefusedAndTheOldOnesStay) {
  writeSettings({{"FunctionKeyArray_label_value", "Old", "1"}});
  struct Case {
    const char *name;
    std::string json;
    const char *answer;
  };
  // Each refused list leaves the file unchanged, even when good keys come before the bad one. A
  // list is stored whole or not at all.
  const Case cases[] = {
      {"not JSON", "[{label", "ERROR function key JSON not valid"},
      {"line feed in label", R"([{"label":"F1\nF2","value":"1"}])", "ERROR functionkeys not stored"},
      {"carriage return in value", R"([{"label":"F1","value":"1\r[Main]"}])", "ERROR functionkeys not stored"},
      {"zero byte in value", R"([{"label":"F1","value":"a\u0000b"}])", "ERROR functionkeys not stored"},
      {"leading bracket in label", R"([{"label":"[Main]","value":"1"}])", "ERROR functionkeys not stored"},
      {"equals sign in label", R"([{"label":"a=b","value":"1"}])", "ERROR functionkeys not stored"},
      {"empty label", R"([{"label":"  ","value":"1"}])", "ERROR functionkeys not stored"},
      {"element that is no object", R"([{"label":"F1","value":"1"}, 5])", "ERROR functionkeys not stored"},
      {"good keys before a bad one", R"([{"label":"F1","value":"1"},{"label":";x","value":"2"}])",
       "ERROR functionkeys not stored"},
  };
  const std::string before = fileBytes();
  for (const Case &c : cases) {
    EXPECT_EQ(request("SET_FUNCTIONKEYS", {c.json}), c.answer) << c.name;
    EXPECT_EQ(fileBytes(), before) << c.name;
  }
  // A failed save gives the same answer as a refused list.
  makeSavesFail();
  EXPECT_EQ(request("SET_FUNCTIONKEYS", {R"([{"label":"F1","value":"1"}])"}), "ERROR functionkeys not stored");
}

TEST_F(RequestSettingsCommands, LanguageAndTheme) {
  struct Case {
    const char *name;
    const char *command;
    const char *argument;
    const char *answer;
    const char *stored;
  };
  // The argument must be a JSON string value. A bare number for THEME is accepted but stores an
  // empty value. Valid JSON whose text would break the file answers "not stored".
  const Case cases[] = {
      {"language string", "LANGUAGE", R"("en")", "OK", "Language = en"},
      {"language without quotes", "LANGUAGE", "en", "ERROR language JSON not valid", nullptr},
      {"language empty", "LANGUAGE", "", "ERROR language JSON not valid", nullptr},
      {"language with a line break", "LANGUAGE", R"("en\n[Main]")", "ERROR language not stored", nullptr},
      {"theme number stores empty", "THEME", "1", "OK", "UseDarkTheme ="},
      {"theme string", "THEME", R"("1")", "OK", "UseDarkTheme = 1"},
      {"theme not JSON", "THEME", "dark", "ERROR theme JSON not valid", nullptr},
      {"theme zero byte", "THEME", R"("1\u0000")", "ERROR theme not stored", nullptr},
  };
  for (const Case &c : cases) {
    const std::string before = fileBytes();
    EXPECT_EQ(request(c.command, {c.argument}), c.answer) << c.name;
    if (c.stored)
      EXPECT_TRUE(hasLine("WebUI", c.stored)) << c.name;
    else
      EXPECT_EQ(fileBytes(), before) << c.name;
  }
  // A failing save gives each command its "not stored" answer.
  makeSavesFail();
  EXPECT_EQ(request("LANGUAGE", {R"("fr")"}), "ERROR language not stored");
  EXPECT_EQ(request("THEME", {R"("0")"}), "ERROR theme not stored");
}

TEST_F(RequestSettingsCommands, GetAndSetConfig) {
  // A password with a quote and a backslash must come back unchanged through GET_CONFIG's JSON.
  writeSettings({{"User", "Password", R"(pa"ss\word)"}});
  std::string config = request("GET_CONFIG");
  ASSERT_EQ(config.rfind("OK ", 0), 0u) << config;
  EXPECT_EQ(nlohmann::json::parse(config.substr(3)).at("User").at("Password"), R"(pa"ss\word)");

  const std::string before = fileBytes();
  // Text that is not JSON and JSON that is not an object both answer "Saving ini failed" and write
  // nothing.
  EXPECT_EQ(request("SET_CONFIG", {"not json"}), "ERROR Saving ini failed");
  EXPECT_EQ(request("SET_CONFIG", {"[1]"}), "ERROR Saving ini failed");
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(request("SET_CONFIG", {R"({"WebUI":{"Language":"it"}})"}), "OK");
  // The WebUI group now holds only the new language. The "de" written in SetUp is gone.
  EXPECT_EQ(group("WebUI"), (std::vector<std::string>{"Language = it"}));

  // With the settings file name empty, GET_CONFIG cannot load and says so.
  SetSettingsPaths(AppDataDir(), "");
  EXPECT_EQ(request("GET_CONFIG"), "ERROR Loading ini failed");
}

TEST_F(RequestSettingsCommands, ExternalBrowserStoresAClampedPlacementAndPostsTheView) {
  struct Case {
    const char *name;
    std::string json;
    ExternalBrowser_Structure placement;  // width, height, top, left
    int64_t data;
  };
  const int64_t max = ExternalBrowserMaximum;
  // Height -1 hides the view and posts data 1. Other negative sizes become 0, while top and left
  // keep their sign. Values beyond the range clamp to ±ExternalBrowserMaximum. Fractions are cut
  // toward zero (10.9 becomes 10, -3.5 becomes -3). Strings, null and missing fields become 0.
  const Case cases[] = {
      {"shown", R"({"width":800,"height":600,"top":50,"left":0})", {800, 600, 50, 0}, 0},
      {"hidden", R"({"width":800,"height":-1,"top":50,"left":0})", {800, -1, 50, 0}, 1},
      {"empty object", "{}", {0, 0, 0, 0}, 0},
      {"array", "[1,2]", {0, 0, 0, 0}, 0},
      {"negative sizes", R"({"width":-5,"height":-2,"top":-7,"left":-9})", {0, 0, -7, -9}, 0},
      {"huge sizes", R"({"width":1e300,"height":9223372036854775807,"top":-1e300,"left":18446744073709551615})",
       {max, max, -max, max}, 0},
      {"fractions and strings", R"({"width":10.9,"height":"600","top":-3.5,"left":null})", {10, 0, -3, 0}, 0},
  };
  for (const Case &c : cases) {
    clearEvents();
    EXPECT_EQ(request("EXTERNAL_BROWSER", {c.json}), "OK") << c.name;
    const ExternalBrowser_Structure p = ExternalBrowser();
    EXPECT_EQ(p.width, c.placement.width) << c.name;
    EXPECT_EQ(p.height, c.placement.height) << c.name;
    EXPECT_EQ(p.top, c.placement.top) << c.name;
    EXPECT_EQ(p.left, c.placement.left) << c.name;
    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].code, Event_PortalView) << c.name;
    EXPECT_EQ(posted[0].data, c.data) << c.name;
  }
  // Stores a known placement, so the next check can show that non-JSON text leaves left at 4.
  request("EXTERNAL_BROWSER", {R"({"width":1,"height":2,"top":3,"left":4})"});
  clearEvents();
  // Text that is not JSON is still answered "OK", but it changes nothing and posts no event.
  EXPECT_EQ(request("EXTERNAL_BROWSER", {"{width"}), "OK");
  EXPECT_TRUE(events().empty()) << "text that is not JSON changes nothing";
  EXPECT_EQ(ExternalBrowser().left, 4);
}

TEST_F(RequestSettingsCommands, OpenUrlHandsOnlyWebMailAndPhoneAddressesToTheOpener) {
  std::vector<std::string> opened;
  SetOpenUrlOperation([&opened](const std::string &url) {
    opened.push_back(url);
    return 0;
  });
  struct Case {
    const char *name;
    std::string url;
    const char *answer;
  };
  // Only http and https (any case, and followed by "//"), mailto and tel are handed on. A leading
  // dash, other schemes, bare paths and control characters are refused.
  const Case cases[] = {
      {"https", "https://example.com/a?b=c", "OK"},
      {"http upper case", "HTTP://example.com", "OK"},
      {"mailto", "mailto:someone@example.com", "OK"},
      {"tel", "tel:+49301234", "OK"},
      {"empty", "", "ERROR no url found!"},
      {"option", "--help", "ERROR url not allowed"},
      {"option looking like http", "-http://x", "ERROR url not allowed"},
      {"file", "file:///etc/passwd", "ERROR url not allowed"},
      {"javascript", "javascript:alert(1)", "ERROR url not allowed"},
      {"plain path", "/usr/bin/xterm", "ERROR url not allowed"},
      {"http without slashes", "http:evil", "ERROR url not allowed"},
      {"control character", std::string("https://a\nb"), "ERROR url not allowed"},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    EXPECT_EQ(request("OPEN_URL_IN_DEFAULT_BROWSER", {c.url}), c.answer) << c.name;
    if (std::string(c.answer) == "OK") expected.push_back(c.url);
  }
  EXPECT_EQ(request("OPEN_URL_IN_DEFAULT_BROWSER", {}), "ERROR no url found!") << "no argument at all";
  // The opener received exactly the accepted addresses, in request order.
  EXPECT_EQ(opened, expected);
}

// Without a portal handler, each portal command gives its own failure answer. HISTORY is the one
// that answers "OK []".
TEST_F(RequestSettingsCommands, PortalCommandsAnswerTheirEmptySlotFailureUntilAHandlerIsInstalled) {
  const std::pair<const char *, const char *> fallbacks[] = {
      {"DECRYPTQR", "ERROR Could not decrypt QR code"},
      {"LOGIN", "ERROR Authentication failed"},
      {"LOGOUT", "ERROR logout failed"},
      {"USEREXT", "ERROR Loading extensions failed"},
      {"LOAD_DEVICE_BRANDING", "ERROR Loading device branding failed"},
      {"CONTACTS", "ERROR Loading contacts failed"},
      {"LOAD_COLLEAGUES", "ERROR Loading colleagues failed"},
      {"LOAD_EXTERNAL_CONTACTS", "ERROR Loading external contacts failed"},
      {"HISTORY", "OK []"},
      {"LOAD_RECENT_CALLS", "ERROR Loading Recent Calls, no calls were found"},
  };
  for (const auto &[command, answer] : fallbacks) EXPECT_EQ(request(command), answer) << command;

  std::vector<std::string> seen;
  SetPortalRequestHandler([&seen](const std::string &command, std::vector<std::string> &arguments) {
    seen.push_back(command + ":" + arguments.at(0));
    return std::string("OK handled");
  });
  // Once a handler is installed, all ten commands reach it along with their arguments.
  for (const auto &[command, answer] : fallbacks) EXPECT_EQ(request(command, {"x"}), "OK handled") << command;
  EXPECT_EQ(seen.size(), std::size(fallbacks));
  EXPECT_EQ(seen.front(), "DECRYPTQR:x");
  // GET_CONFIG is still answered by the dispatcher itself.
  EXPECT_EQ(request("GET_CONFIG").rfind("OK {", 0), 0u) << "other commands do not reach the portal handler";
}

TEST_F(RequestSettingsCommands, CommandsOutsideTheTableAndExceptionsAreAnswered) {
  // Command names must match exactly: case, surrounding spaces and extra characters all make a
  // command unknown.
  for (const char *command : {"", "FOO", "get_config", "Get_Config", "GET_CONFIG ", " GET_CONFIG", "GET_CONFIGX"})
    EXPECT_EQ(request(command), "ERROR command not implemented") << "[" << command << "]";
  // An exception thrown while handling a request is caught and answered instead of escaping
  // HandleRequest.
  SetPortalRequestHandler([](const std::string &, std::vector<std::string> &) -> std::string {
    throw std::runtime_error("portal broke");
  });
  EXPECT_EQ(request("LOGIN", {"a", "b"}), "ERROR internal error");
}

}  // namespace
