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
  // Lines starting with # or ; and blank lines are skipped, and spaces around keys and values are
  // trimmed. Only the first '=' splits a line, so Url keeps "a=b". A "hex:" prefix marks a value
  // given as hex.
  auto s = DeploymentSettings::parse(
      "# comment\n; other\n\nSettingsKey = abcdefghijklmnop \nSettingsIV=hex:000102030405060708090A0B0C0D0E0F\n"
      "Empty =\nUrl = https://x.example/a=b\n",
      &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->value("SettingsKey"), "abcdefghijklmnop");
  // A 16-character plain value is returned by bytes16 as its raw bytes.
  EXPECT_EQ(s->bytes16("SettingsKey"), "abcdefghijklmnop");
  auto iv = s->bytes16("SettingsIV");
  ASSERT_TRUE(iv);
  // The hex form decodes to 16 bytes, so index 15 is the last one, 0x0F.
  EXPECT_EQ((*iv)[15], '\x0F');
  EXPECT_TRUE(s->has("Empty"));
  EXPECT_EQ(s->value("Empty"), "");
  EXPECT_EQ(s->value("Url"), "https://x.example/a=b");
  // Key lookup is case-sensitive.
  EXPECT_FALSE(s->has("settingskey"));
  // The 21-character Url is neither 16 bytes nor hex, so bytes16 gives nothing.
  EXPECT_FALSE(s->bytes16("Url"));
}

TEST(DeploymentSettings, ErrorsNameTheLineButNotTheValue) {
  std::string err;
  EXPECT_FALSE(DeploymentSettings::parse("A = 1\nthis line is broken\n", &err));
  // Line numbers in errors count from 1; the broken line is the second.
  EXPECT_NE(err.find("line 2"), std::string::npos);
  EXPECT_FALSE(DeploymentSettings::parse("Key = hex:zz12secret\n", &err));
  // Bad hex is reported without echoing the value, so "secret" must not appear in the error.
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
    // The shipped files are read from the source tree named by KALMI_SOURCE_DIR. Each listed key
    // must be present, and any of the four key/IV entries that is present must decode to exactly
    // 16 bytes.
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
  // Only the owner may read and write the created file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto target = dir / "target";
  ASSERT_TRUE(appendPrivateFile(target, "keep"));
  auto link = dir / "link.log";
  fs::create_symlink(target, link);
  // Appending through a symbolic link is refused, and the next lines show reading through it is
  // refused too, while the target keeps its content.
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
  // After two replacements the folder holds only the file itself, with no leftover companion file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing parent folder makes the replace fail; it is not created.
  EXPECT_FALSE(replacePrivateFile(dir / "missing-folder" / "x", "y"));
}

TEST(AppPaths, UserDataDirFollowsXdgAndIsPrivate) {
  testsupport::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto data = userDataDir("kalmi-test");
  // The trailing "" gives the expected path a final separator, the form userDataDir returns.
  EXPECT_EQ(data, dir.path() / "kalmi-test" / "");
  ASSERT_TRUE(ensurePrivateDir(data));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "kalmi-test").c_str(), &st), 0);
  // ensurePrivateDir leaves the folder accessible only to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // programName gives the name of the running test executable.
  EXPECT_EQ(programName(), "platform_files_test");
}

// The folder of the run's private files: $XDG_RUNTIME_DIR when it is this user's and not writable
// by others, else <base>/<program>-<uid>, made 0700 or refused when someone else could use it.
TEST(AppPaths, UserRuntimeDirIsTheUsersAloneOrRefused) {
  // The uid completes the expected fallback name <base>/prog-<uid>.
  const std::string uid = std::to_string(::geteuid());
  enum class Expect { Xdg, Fallback, Refused };
  struct Case {
    const char *name;
    const char *xdgMode;       // nullptr: XDG_RUNTIME_DIR unset; "relative": a relative path
    mode_t xdgPerms;           // of the XDG folder
    bool xdgOfOther;           // the XDG folder belongs to nobody
    const char *fallbackKind;  // what stands at <base>/<program>-<uid> before: none, dir, link, file
    mode_t fallbackPerms;
    bool fallbackOfOther;
    Expect expect;
  };
  // Cases that give a file to uid and gid 65534 need chown, which only root may do here.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"xdg of the user", "abs", 0700, false, "none", 0, false, Expect::Xdg},
      {"xdg readable by others", "abs", 0755, false, "none", 0, false, Expect::Xdg},
      {"xdg writable by others", "abs", 0777, false, "none", 0, false, Expect::Fallback},
      {"xdg of another user", "abs", 0700, true, "none", 0, false, Expect::Fallback},
      {"xdg unset", nullptr, 0, false, "none", 0, false, Expect::Fallback},
      {"xdg relative", "relative", 0, false, "none", 0, false, Expect::Fallback},
      {"fallback kept from before", nullptr, 0, false, "dir", 0700, false, Expect::Fallback},
      {"fallback readable by others", nullptr, 0, false, "dir", 0750, false, Expect::Refused},
      {"fallback of another user", nullptr, 0, false, "dir", 0700, true, Expect::Refused},
      {"fallback is a link to a private folder", nullptr, 0, false, "link", 0700, false, Expect::Refused},
      {"fallback is a file", nullptr, 0, false, "file", 0600, false, Expect::Refused},
  };
  // The variable is saved because each case sets or clears it; the value is restored after the
  // loop.
  const char *saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.xdgOfOther || c.fallbackOfOther) && !root) continue;  // chown needs root
    testsupport::TempDir dir;
    // base is passed to userRuntimeDir as its third argument, so the fallback lands inside the
    // temporary folder.
    const fs::path xdg = dir / "xdg", base = dir / "base", fallback = base / ("prog-" + uid);
    fs::create_directories(base);
    if (c.xdgMode == nullptr) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else if (std::string(c.xdgMode) == "relative") {
      ::setenv("XDG_RUNTIME_DIR", "xdg", 1);
    } else {
      fs::create_directory(xdg);
      // 0755 is still accepted for XDG, but 0777 makes the folder writable by others and sends the
      // lookup to the fallback.
      ASSERT_EQ(::chmod(xdg.c_str(), c.xdgPerms), 0);
      if (c.xdgOfOther) ASSERT_EQ(::chown(xdg.c_str(), 65534, 65534), 0);
      ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    }
    const std::string kind = c.fallbackKind;
    if (kind == "dir") fs::create_directory(fallback);
    if (kind == "link") {
      fs::create_directory(dir / "private");
      ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
      // The link's target is itself 0700, so a refusal shows that the fallback must be a real
      // directory, not any link.
      fs::create_directory_symlink(dir / "private", fallback);
    }
    if (kind == "file") ASSERT_TRUE(appendPrivateFile(fallback, "x"));
    // Permissions are set only for the dir kind; the link case set them on its target, and the
    // file case got them from appendPrivateFile.
    if (kind == "dir") ASSERT_EQ(::chmod(fallback.c_str(), c.fallbackPerms), 0);
    // lchown changes the owner of the entry itself, not of whatever a link points to.
    if (c.fallbackOfOther) ASSERT_EQ(::lchown(fallback.c_str(), 65534, 65534), 0);

    std::string why;
    const auto got = userRuntimeDir("prog", &why, base);
    switch (c.expect) {
      case Expect::Xdg:
        EXPECT_EQ(got, xdg);
        break;
      case Expect::Fallback: {
        EXPECT_EQ(got, fallback) << why;
        struct stat st {};
        // lstat rather than stat, so a symbolic link to a folder would not pass as a directory.
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        break;
      }
      case Expect::Refused:
        EXPECT_EQ(got, std::nullopt);
        // rfind(..., 0) == 0 checks that the reason starts with the fallback path followed by a
        // space.
        EXPECT_EQ(why.rfind(fallback.string() + " ", 0), 0u) << why;
        break;
    }
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// The append that the log uses never waits on a FIFO and never writes through a second name.
TEST(PrivateFile, AppendRefusesFifosAndHardLinks) {
  testsupport::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open for writing would wait for a reader, so the call must return -1 at once.
  EXPECT_EQ(openPrivateAppend(fifo), -1) << "a FIFO without a reader must not block the open";
  const auto victim = dir / "victim", link = dir / "link";
  ASSERT_TRUE(appendPrivateFile(victim, "keep"));
  fs::create_hard_link(victim, link);
  // The victim now has a second name; appending through that name is refused and "keep" stays
  // unchanged.
  EXPECT_FALSE(appendPrivateFile(link, "evil"));
  EXPECT_EQ(readFileNoFollow(victim), "keep");
}
