// Deployment file parsing and owner-only file access.
#include "platform/deployment_settings.h"
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/app_paths.h"
#include "support/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(DeploymentSettings, ParsesValuesCommentsAndHex) {
  std::string err;
  auto s = DeploymentSettings::parse(
      "# comment\n; other\n\nSettingsKey = abcdefghijklmnop \nSettingsIV=hex:000102030405060708090A0B0C0D0E0F\n"
      "Empty =\nUrl = https://x.example/a=b\n",
      &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->value("SettingsKey"), "abcdefghijklmnop");
  EXPECT_EQ(s->bytes16("SettingsKey"), "abcdefghijklmnop");
  auto iv = s->bytes16("SettingsIV");
  ASSERT_TRUE(iv);
  EXPECT_EQ((*iv)[15], '\x0F');
  EXPECT_TRUE(s->has("Empty"));
  EXPECT_EQ(s->value("Empty"), "");
  EXPECT_EQ(s->value("Url"), "https://x.example/a=b");
  EXPECT_FALSE(s->has("settingskey"));
  EXPECT_FALSE(s->bytes16("Url"));
}

TEST(DeploymentSettings, ErrorsNameTheLineButNotTheValue) {
  std::string err;
  EXPECT_FALSE(DeploymentSettings::parse("A = 1\nthis line is broken\n", &err));
  EXPECT_NE(err.find("line 2"), std::string::npos);
  EXPECT_FALSE(DeploymentSettings::parse("Key = hex:zz12secret\n", &err));
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_FALSE(DeploymentSettings::load("/nonexistent/deployment.conf", &err));
}

TEST(DeploymentSettings, ShippedFilesHoldEveryKey) {
  for (auto [file, keys] :
       {std::pair{"config/dialcraft/deployment.conf",
                  std::vector<std::string>{"SettingsKey", "SettingsIV", "PayloadKey", "PayloadIv", "CrmHost",
                                           "CrmApiKey", "DefaultPortalUrl", "ExtraCaBundle"}},
        std::pair{"config/provisioning/deployment.conf",
                  std::vector<std::string>{"PayloadKey", "PayloadIv", "ProvisioningPortalBase",
                                           "PayloadSipDomain", "ExtraCaBundle"}}}) {
    std::string err;
    auto s = DeploymentSettings::load(fs::path(KALMI_SOURCE_DIR) / file, &err);
    ASSERT_TRUE(s) << err;
    for (const auto &k : keys) EXPECT_TRUE(s->has(k)) << file << " " << k;
    for (const char *k : {"SettingsKey", "SettingsIV", "PayloadKey", "PayloadIv"}) {
      if (s->has(k)) {
        EXPECT_TRUE(s->bytes16(k)) << k;
      }
    }
  }
}

TEST(PrivateFile, AppendCreatesOwnerOnlyFileAndRefusesLinks) {
  testsupport::TempDir dir;
  auto file = dir / "a.log";
  ASSERT_TRUE(appendPrivateFile(file, "one\n"));
  ASSERT_TRUE(appendPrivateFile(file, "two\n"));
  EXPECT_EQ(readFileNoFollow(file), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto target = dir / "target";
  ASSERT_TRUE(appendPrivateFile(target, "keep"));
  auto link = dir / "link.log";
  fs::create_symlink(target, link);
  EXPECT_FALSE(appendPrivateFile(link, "evil"));
  EXPECT_FALSE(readFileNoFollow(link));
  EXPECT_EQ(readFileNoFollow(target), "keep");
}

TEST(PrivateFile, ReplaceSwapsContentWhole) {
  testsupport::TempDir dir;
  auto file = dir / "s.ini";
  ASSERT_TRUE(replacePrivateFile(file, "first"));
  ASSERT_TRUE(replacePrivateFile(file, "second"));
  EXPECT_EQ(readFileNoFollow(file), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(replacePrivateFile(dir / "missing-folder" / "x", "y"));
}

TEST(AppPaths, UserDataDirFollowsXdgAndIsPrivate) {
  testsupport::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto data = userDataDir("kalmi-test");
  EXPECT_EQ(data, dir.path() / "kalmi-test" / "");
  ASSERT_TRUE(ensurePrivateDir(data));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "kalmi-test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(programName(), "platform_files_test");
}
