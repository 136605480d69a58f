// Stored device texts: every name reads back unchanged, earlier files still read, and a text that
// does not read gives the default device.
#include "core/runtime/stored_device_text.h"

#include <gtest/gtest.h>

#include "core/settings_json.h"

namespace {

AudioDevice_Structure device(int64_t id, std::string name, std::string fullName, double volume) {
  AudioDevice_Structure d;
  d.id = id;
  d.name = std::move(name);
  d.fullName = std::move(fullName);
  d.volume = volume;
  return d;
}

// Volumes are compared with EXPECT_DOUBLE_EQ, which allows a few units of rounding.
void expectDevice(const AudioDevice_Structure &got, const AudioDevice_Structure &want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.fullName, want.fullName);
  EXPECT_DOUBLE_EQ(got.volume, want.volume);
}

TEST(StoredDeviceText, EveryNameRoundTrips) {
  // The names hold quotes, backslashes, every C control escape and non-ASCII UTF-8; -2 is a
  // default headphone entry that must also come back unchanged.
  const AudioDevice_Structure devices[] = {
      device(2, "Built-in", "Built-in Microphone", 0.75),
      device(3, "My \"Mic\"", "Studio \"A\" Input", 0.5),
      device(4, "C:\\path\\mic", "back\\slash \\\" mix", 1.0),
      device(5, "tab\there", "line\nbreak\rand\fform\vvt\abel\bbs", 0.25),
      device(6, "Kopfhörer ✓", "USB-Audio – Gerät", 2.0),
      device(-2, "Default", "Default", 1.0),
  };
  for (const auto &d : devices) {
    SCOPED_TRACE(d.name);
    std::string stored = StoredDeviceSettingText(d);
    // Control characters such as "\n" must leave the stored text escaped, because the text has to
    // fit on one settings line.
    EXPECT_EQ(stored.find('\n'), std::string::npos);  // one settings line
    // The default id -1 is never used here, since every stored text must parse.
    expectDevice(ParseStoredDeviceText(stored, -1), d);
  }
}

TEST(StoredDeviceText, StoredForm) {
  // The stored form is JSON with each quote escaped as \" for the settings file, and its members
  // in the order id, fullName, name, volume.
  EXPECT_EQ(StoredDeviceSettingText(device(2, "Built-in", "Built-in Microphone", 0.75)),
            R"({\"id\":2,\"fullName\":\"Built-in Microphone\",\"name\":\"Built-in\",\"volume\":0.75})");
}

struct ReadCase {
  const char *name;
  std::string stored;
  int64_t defaultId;
  AudioDevice_Structure expected;
};

TEST(StoredDeviceText, ReadTable) {
  const AudioDevice_Structure defaultMic = device(-1, "Default", "Default", 1.0);
  const AudioDevice_Structure defaultHeadphone = device(-2, "Default", "Default", 1.0);
  // A text that does not parse gives a device with the caller's default id, "Default" as both
  // names and volume 1.0; a text that parses keeps only the members it has, so id 9 comes back
  // with empty names and volume 0.
  const ReadCase cases[] = {
      {"empty", "", -1, defaultMic},
      {"minus one", "-1", -2, defaultHeadphone},
      {"earlier file, quotes escaped", R"({\"id\":3,\"fullName\":\"USB\",\"name\":\"USB\",\"volume\":0.50})", -1,
       device(3, "USB", "USB", 0.5)},
      {"earlier file, doubled backslash in a name", R"({\"id\":1,\"fullName\":\"C:\\x\",\"name\":\"n\",\"volume\":1.00})",
       -1, device(1, "n", "C:\\x", 1.0)},
      {"earlier file, quote inside a name did not parse then", R"({\"id\":7,\"fullName\":\"x\"y\",\"name\":\"n\",\"volume\":1.00})",
       -2, defaultHeadphone},
      {"not JSON", "garbage", -1, defaultMic},
      {"truncated", R"({\"id\":3,\"name)", -2, defaultHeadphone},
      {"missing members stay empty", R"({\"id\":9})", -1, device(9, "", "", 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectDevice(ParseStoredDeviceText(c.stored, c.defaultId), c.expected);
  }
}

TEST(StoredDeviceText, EscapeAndUnescapeAreInverse) {
  std::string all;
  // Every character from 1 to 127, followed by a trailing backslash, must come back unchanged
  // after escaping and then unescaping.
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  all += "\\";
  EXPECT_EQ(UnescapeStoredText(EscapeForIni(all)), all);
  EXPECT_EQ(EscapeForIni("a\"b\\c\td"), "a\\\"b\\\\c\\td");
  // An unknown escape such as \x and a lone trailing backslash are kept as they are.
  EXPECT_EQ(UnescapeStoredText("keep \\x and trailing \\"), "keep \\x and trailing \\");
}

}  // namespace
