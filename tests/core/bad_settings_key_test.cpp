// A deployment whose settings key or vector has the wrong size never touches the settings file.
#include "core/settings_secrets.h"

#include <gtest/gtest.h>

#include "core/encrypted_settings.h"
#include "core/main_settings.h"
#include "core/settings_json.h"
#include "platform/private_file.h"
#include "settings_fixture.h"

using namespace testsettings;

TEST(BadSettingsKey, NothingIsOpenedOrWrittenAndTheKeyIsNotLogged) {
  // 15 characters, one short of the 16 single-byte characters the log message asks for; the vector
  // below is only 4 hex bytes, so both secrets are wrong.
  const std::string badKey = "Fifteen-chars!!";
  UseDeploymentText("SettingsKey = " + badKey + "\nSettingsIV = hex:00112233\n");
  SettingsPlace place;
  // A file with a byte order mark and a line that is not cipher text; its bytes are kept so that
  // any write to it shows.
  ASSERT_TRUE(platform::replacePrivateFile(place.ini(), "\xEF\xBB\xBF" "AA BB\r\n"));
  const std::string before = ReadBytes(place.ini());

  MainSettings_Structure settings;
  EXPECT_EQ(LoadMainSettings(settings), 0);
  EXPECT_TRUE(settings.Operations.GetSettingsKey) << "the table is filled all the same";
  EXPECT_EQ(GetSettingsJson(), "");
  EXPECT_EQ(ImportSettingsJson("{}"), 0);
  EXPECT_EQ(WriteIniJson("Audio", "MicDevice", "-1"),
            "ERROR error while trying to write field MicDevice in group Audio into ini with value -1");
  EXPECT_EQ(ReadBytes(place.ini()), before);

  const std::string log = place.log();
  EXPECT_NE(log.find("Settings file not used: the settings key is not 16 single-byte characters"), std::string::npos) << log;
  // The log names the fault without the key text.
  EXPECT_EQ(log.find(badKey), std::string::npos);
  // kKey alone is valid, so this refusal can only come from the 4-byte vector still in the
  // deployment.
  EXPECT_FALSE(CheckSettingsSecrets(kKey)) << "a good key with a bad vector is refused too";
  EXPECT_NE(place.log().find("the settings vector (SettingsIV) is not 16 bytes"), std::string::npos);
}
