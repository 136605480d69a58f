// Settings as JSON: export and import forms, hostile values, WriteIniJson and SetAudioSetting.
#include "core/settings_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "settings_fixture.h"

using namespace testsettings;
using Lines = std::vector<std::string>;

namespace {

class SettingsJson : public ::testing::Test {
 protected:
  SettingsPlace place;
};

}  // namespace

TEST_F(SettingsJson, ExportForm) {
  struct Case {
    const char *name;
    Lines lines;
    std::string json;
  };
  const Case cases[] = {
      {"Empty", {}, "{}"},
      {"TwoGroups", {"[Main]", "Reseller = kalmi", "[WebUI]", "Language = de"}, R"({"Main":{"Reseller":"kalmi"},"WebUI":{"Language":"de"}})"},
      {"LooseKeysFirstAndEmptyGroup", {"loose = 1", "[A]", "[B]", "k = v"}, R"({"loose":"1","A":{},"B":{"k":"v"}})"},
      {"FunctionKeys",
       {"[FunctionKeyArray_label_value]", "F1 = 100", "Büro = 200"},
       R"({"FunctionKey":[{"label":"F1","value":"100"},{"label":"Büro","value":"200"}]})"},
      {"EmptyArrayGroup", {"[KeysARRAY_a_b]"}, R"({"Keys":[]})"},
      {"QuoteBackslashControl", {"[User]", "Password = a\"b\\c\td\x01", "Na\"me = Grüße €"},
       R"({"User":{"Password":"a\"b\\c\td\u0001","Na\"me":"Grüße €"}})"},
      {"DeviceKeyStoredEscaped", {"[Audio]", R"(MicDevice = {\"id\":3,\"name\":\"USB\"})", "ringingdevice = -1"},
       R"({"Audio":{"MicDevice":"{\"id\":3,\"name\":\"USB\"}","ringingdevice":"-1"}})"},
      {"DeviceKeyStoredPlain", {"[Audio]", R"(SpeakerDevice = {"id":3})"}, R"({"Audio":{"SpeakerDevice":"{\"id\":3}"}})"},
      {"DeviceKeyBellEscape", {"[Audio]", R"(HeadphoneDevice = a\ab)"}, R"({"Audio":{"HeadphoneDevice":"a\\ab"}})"},
      {"EscapedTextOutsideDeviceKeys", {"[User]", R"(Password = \"x\")"}, R"({"User":{"Password":"\\\"x\\\""}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteEncrypted(place.ini(), c.lines);
    const std::string json = GetSettingsJson();
    EXPECT_EQ(json, c.json);
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
}

TEST_F(SettingsJson, ImportForm) {
  struct Case {
    const char *name;
    std::string json;
    Lines lines;
  };
  const Case cases[] = {
      {"EmptyObject", "{}", {}},
      {"EmptyGroupObjectWritesNoGroup", R"({"A":{},"B":{"k":"v"}})", {"[B]", "k = v"}},
      {"NumberGivesEmptyText", R"({"Main":{"Reseller":"kalmi","Port":8080}})", {"[Main]", "Reseller = kalmi", "Port = "}},
      {"ArraysAreNotImported", R"({"FunctionKey":[{"label":"F1","value":"100"}]})", {"FunctionKey = "}},
      {"LooseKeysAndOtherTypes", R"({"s":"x","n":null,"b":true,"Main":{"o":{"deep":"1"}}})", {"s = x", "n = ", "b = ", "[Main]", "o = "}},
      {"BookkeepingSkipped", R"({"cRYPT_!pREFERENCE!":{"Original_!Preference!_File":"/tmp/x"},"Main":{"a":"1"}})", {"[Main]", "a = 1"}},
      {"HostileText", R"({"User":{"Password":"q\"b\\s;x=y [z]","Name":"Gr\u00fc\u00dfe \u20ac"}})",
       {"[User]", "Password = q\"b\\s;x=y [z]", "Name = Grüße €"}},
      {"PreferenceTextNotStored", R"({"User":{"Password":"a!Preference!b","Keep":"1"},"X!Preference!":{"k":"v"}})", {"[User]", "Keep = 1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteEncrypted(place.ini(), {"[Old]", "gone = 1"});
    EXPECT_EQ(ImportSettingsJson(c.json), 1);
    EXPECT_EQ(DecryptedLines(place.ini()), c.lines);
  }
}

TEST_F(SettingsJson, RejectedImportLeavesTheFileByteForByte) {
  WriteEncrypted(place.ini(), {"[Main]", "Reseller = kalmi"});
  const std::string before = ReadBytes(place.ini());
  const char *rejected[] = {
      "[1,2]",
      "not json",
      R"("text")",
      R"({"Main":{"a":"1"})",
      R"({"User":{"Password":"line\nbreak"}})",
      R"({"User":{"Password":"carriage\rreturn"}})",
      R"({"User":{"Password":"zero\u0000byte"}})",
      R"({"Main":{"a=b":"x"}})",
      R"({"Main":{"[x":"1"}})",
      R"({"G]":{"a":"1"}})",
      R"({"a":"1","b\nc":"2"})",
  };
  for (const char *json : rejected) {
    EXPECT_EQ(ImportSettingsJson(json), 0) << json;
    EXPECT_EQ(ReadBytes(place.ini()), before) << json;
  }
  EXPECT_EQ(ImportSettingsJson(std::string("{\"a\":\"1\"}\0{\"b\":1}", 17)), 0) << "text after a zero byte";
  EXPECT_EQ(ReadBytes(place.ini()), before);
  EXPECT_EQ(place.log().find("line"), std::string::npos) << "values are not logged";
}

TEST_F(SettingsJson, ImportThenExportGivesTheSameJson) {
  const std::string json =
      R"({"loose":"1","Main":{"Reseller":"kalmi","Title":"Kalmi Dialcraft"},)"
      R"("User":{"Password":"q\"b\\s\tx/y","Name":"Grüße €","Empty":""},)"
      R"("Audio":{"MicDevice":"{\"id\":3,\"name\":\"USB\",\"fullName\":\"USB\",\"volume\":0.5}","HeadphoneDevice":"-1"}})";
  ASSERT_EQ(ImportSettingsJson(json), 1);
  EXPECT_EQ(GetSettingsJson(), json);
}

TEST_F(SettingsJson, DeviceTextWrittenByWriteIniJsonExportsAsItsJson) {
  const std::string device = R"({"id":3,"name":"USB","fullName":"USB \"A\\B\"","volume":0.5})";
  ASSERT_EQ(WriteIniJson("Audio", "MicDevice", device), "OK");
  EXPECT_EQ(DecryptedLines(place.ini()),
            (Lines{"[Audio]", R"(MicDevice = {\"id\":3,\"name\":\"USB\",\"fullName\":\"USB \\\"A\\\\B\\\"\",\"volume\":0.5})"}));
  const std::string exported = GetSettingsJson();
  EXPECT_NE(exported.find(R"("MicDevice":"{\"id\":3,\"name\":\"USB\")"), std::string::npos) << exported;
  EXPECT_EQ(nlohmann::json::parse(exported)["Audio"]["MicDevice"], device);

  ASSERT_EQ(ImportSettingsJson(exported), 1);
  EXPECT_EQ(GetSettingsJson(), exported) << "an import of the export exports the same";
}

TEST_F(SettingsJson, WriteIniJsonChecksInOrderAndEscapes) {
  struct Case {
    std::string group, key, json, expected;
  };
  const Case cases[] = {
      {"", "", "", "ERROR error while trying to write into ini. No group was specified!"},
      {"", "MicDevice", "{}", "ERROR error while trying to write into ini. No group was specified!"},
      {"Audio", "", "", "ERROR error while trying to write to group Audio into ini. No field was specified!"},
      {"Audio", "MicDevice", "", "ERROR error while trying to write field MicDevice in group Audio into ini. No JSON was specified!"},
      {"Audio", "MicDevice", "\a\b\t\n\v\f\r\"\\/x", "OK"},
  };
  for (const Case &c : cases) EXPECT_EQ(WriteIniJson(c.group, c.key, c.json), c.expected) << c.group << "/" << c.key;
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Audio]", R"(MicDevice = \a\b\t\n\v\f\r\"\\/x)"}));
  const std::string stored = ReadBytes(place.ini());
  EXPECT_EQ(WriteIniJson("Bad]", "k", "{}"), "ERROR error while trying to write field k in group Bad] into ini with value {}");
  EXPECT_EQ(WriteIniJson("Audio", "a=b", "{}"), "ERROR error while trying to write field a=b in group Audio into ini with value {}");
  EXPECT_EQ(ReadBytes(place.ini()), stored) << "a refused write saves nothing";

  const std::string ini = place.ini();
  SetSettingsPaths((place.dir() / "app/").string(), "");
  EXPECT_EQ(WriteIniJson("Audio", "MicDevice", R"({"id":1})"),
            R"(ERROR error while trying to write field MicDevice in group Audio into ini with value {"id":1})");
  EXPECT_EQ(GetSettingsJson(), "");
  SetSettingsPaths((place.dir() / "app/").string(), ini);
}

TEST_F(SettingsJson, SetAudioSettingPostsTheDeviceEventOnlyAfterStoring) {
  std::vector<int> posted;
  SetCustomEventSink([&posted](int code, int64_t, int64_t, int64_t) { posted.push_back(code); });
  EXPECT_EQ(SetAudioSetting("SpeakerDevice", R"({"id":2})", 1), "OK");
  EXPECT_EQ(SetAudioSetting("RingingDevice", R"({"id":4})", 0), "OK");
  EXPECT_EQ(SetAudioSetting("MicDevice", "", 1),
            "ERROR error while trying to write field MicDevice in group Audio into ini. No JSON was specified!");
  SetCustomEventSink(nullptr);
  EXPECT_EQ(posted, std::vector<int>{Event_SoundDeviceChanged_ByUser});
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Audio]", R"(SpeakerDevice = {\"id\":2})", R"(RingingDevice = {\"id\":4})"}));
  EXPECT_EQ(SetAudioSetting("SpeakerDevice", "-1", 1), "OK") << "no sink: stored all the same";
}
