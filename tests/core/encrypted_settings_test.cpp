// The encrypted settings file: round trips, the in-memory working copy, file safety and locking.
#include "core/encrypted_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/crypt_line.h"
#include "core/ini_file.h"
#include "core/main_settings.h"
#include "core/settings_json.h"
#include "platform/private_file.h"
#include "settings_fixture.h"

namespace fs = std::filesystem;
using namespace testsettings;
using Lines = std::vector<std::string>;

namespace {

class EncryptedSettings : public ::testing::Test {
 protected:
  SettingsPlace place;

  // Files in the settings folder, so a test can see that no clear-text copy lies there.
  std::vector<std::string> folderFiles() const {
    std::vector<std::string> names;
    // Lists only the app folder, where place.ini() lies.
    for (const auto &e : fs::directory_iterator(place.dir() / "app")) names.push_back(e.path().filename().string());
    return names;
  }

  int openSettings() { return OpenEncryptedSettings(kKey, place.ini(), 0); }
  void write(const char *group, const char *key, const std::string &value) {
    IniSelectGroup(group);
    // EXPECT rather than ASSERT, so one failed write still lets the test go on.
    EXPECT_TRUE(IniWriteString(key, value)) << key;
  }
  std::string read(const char *group, const char *key) {
    IniSelectGroup(group);
    // "<default>" marks a missing key, which stays distinct from a stored empty value.
    return IniReadString(key, "<default>");
  }
};

mode_t modeOf(const fs::path &p) {
  // lstat, so a symbolic link reports its own mode rather than its target's; only the permission
  // bits are kept.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Opens on another thread and reports whether that succeeded within two seconds.
bool otherThreadCanOpen(const std::string &ini) {
  // The promise is shared with the detached thread, so a thread still blocked on the lock can
  // outlive this function and still set its value.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  std::thread([done, ini] {
    const int ok = OpenEncryptedSettings(kKey, ini, 0);
    CloseEncryptedSettings(kKey, 0);
    done->set_value(ok != 0);
  }).detach();
  // An open still blocked after two seconds counts as false; the detached thread keeps waiting on
  // its own.
  return result.wait_for(std::chrono::seconds(2)) == std::future_status::ready && result.get();
}

}  // namespace

TEST_F(EncryptedSettings, RoundTripKeepsValuesAndWritesTheLayout) {
  ASSERT_NE(CreateEncryptedSettings(kKey, place.ini(), 0), 0);
  write("Main", "Reseller", "kalmi");
  write("User", "Password", "p\"a\\ss;=word");
  write("User", "Name", "Grüße 5 €");
  // An empty group name puts the key before any [group] line, so "loose = 1" heads the file below.
  write("", "loose", "1");
  EXPECT_EQ(folderFiles(), Lines{}) << "no working copy on disk";
  CloseEncryptedSettings(kKey, 1);

  // Groups keep their order of first use and keys their order within a group; quotes, backslashes,
  // ';' and '=' in values come back verbatim.
  EXPECT_EQ(DecryptedLines(place.ini()),
            (Lines{"loose = 1", "[Main]", "Reseller = kalmi", "[User]", "Password = p\"a\\ss;=word", "Name = Grüße 5 €"}));
  // 0600 for the file and 0700 for the folder: only the owner can read them.
  EXPECT_EQ(modeOf(place.ini()), 0600u);
  EXPECT_EQ(modeOf(place.dir() / "app"), 0700u);
  EXPECT_EQ(folderFiles(), Lines{"dialcraft.ini"});

  ASSERT_NE(openSettings(), 0);
  // Group and key names match regardless of case.
  EXPECT_EQ(read("main", "RESELLER"), "kalmi");
  EXPECT_EQ(read("User", "Password"), "p\"a\\ss;=word");
  EXPECT_EQ(read("User", "Name"), "Grüße 5 €");
  EXPECT_EQ(read("", "loose"), "1");
  EXPECT_EQ(read("Crypt_!Preference!", "Original_!Preference!_File"), place.ini());
  const std::string temp = read("Crypt_!Preference!", "Temp_!Preference!_File");
  // A name of the form dialcraft_, 8 digits, 6 digits, 4 digits and .ini in the app folder.
  EXPECT_TRUE(std::regex_match(temp, std::regex(".*/app/dialcraft_\\d{8}_\\d{6}_\\d{4}\\.ini"))) << temp;
  EXPECT_FALSE(fs::exists(temp)) << "the working copy is held in memory";
  write("User", "Password", "new");
  CloseEncryptedSettings(kKey, 1);
  // Index 4 is the Password line: loose, [Main], Reseller, [User], Password.
  EXPECT_EQ(DecryptedLines(place.ini())[4], "Password = new");
}

// Closing with 0 discards the changes and leaves no copy and no open state behind.
TEST_F(EncryptedSettings, CloseWithoutSavingLeavesTheFileByteForByte) {
  WriteEncrypted(place.ini(), {"[Main]", "Reseller = kalmi"});
  const std::string before = ReadBytes(place.ini());
  ASSERT_NE(openSettings(), 0);
  write("Main", "Reseller", "changed");
  write("Other", "k", "v");
  CloseEncryptedSettings(kKey, 0);
  EXPECT_EQ(ReadBytes(place.ini()), before);
  EXPECT_EQ(folderFiles(), Lines{"dialcraft.ini"});
  EXPECT_FALSE(IniIsOpen());
}

TEST_F(EncryptedSettings, FilesOfEarlierRunsOpen) {
  // Built with the openssl command: lower-case digits, an empty line, a line of another key and
  // a line with bad padding, no byte order mark, LF and CR line ends.
  auto cipher = [](const std::string &plain, const std::string &key = kKey) {
    // Same padding as padded() in the line tests, with the hex then lowered to match files of
    // earlier runs.
    std::string b = plain + '\0';
    b += std::string(16 - b.size() % 16, static_cast<char>(16 - b.size() % 16));
    std::string hex = HexLine(OpensslEncrypt(b, key));
    for (char &c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  };
  // A key of 16 'f' characters, not kKey, so this line decrypts to garbage.
  const std::string foreign = cipher("Secret = other", "ffffffffffffffff");
  const std::string damaged = HexLine(OpensslEncrypt(std::string("Damaged = yes\0ZZ", 16)));
  // The line ends mix "\n\n" (an empty line), a lone '\r' and "\r\n".
  const std::string file = cipher("[Main]") + "\n\n" + cipher("Reseller = kalmi") + "\r" + foreign + "\r\n" + damaged +
                           "\r\n" + cipher("[User]") + "\r\n" + cipher("Username = J\xF6rg");  // one byte per character
  ASSERT_TRUE(platform::replacePrivateFile(place.ini(), file));

  ASSERT_NE(openSettings(), 0);
  EXPECT_EQ(read("Main", "Reseller"), "kalmi");
  EXPECT_EQ(read("Main", "Damaged"), "<default>") << "a line with bad padding is not trusted";
  EXPECT_EQ(read("User", "Username"), "Jörg");
  CloseEncryptedSettings(kKey, 1);

  const Lines lines = DecryptedLines(place.ini());
  EXPECT_EQ(lines, (Lines{"[Main]", "Reseller = kalmi", "[User]", "Username = Jörg"}))
      << "the empty line is dropped, the unreadable ones are left out";
  // Lines were dropped, so the original bytes are kept as .bak before the save.
  EXPECT_EQ(ReadBytes(place.ini() + ".bak"), file) << "the file with unreadable lines is kept";
  const std::string bytes = ReadBytes(place.ini());
  // The search starts after the 3-byte mark; any a–f found after it would be a lower-case digit.
  EXPECT_EQ(bytes.find_first_of("abcdef", 3), std::string::npos) << "written digits are upper case";
}

// A file written with another key or vector, or no settings file at all, never opens, and
// nothing the program does afterwards saves over it.
TEST_F(EncryptedSettings, FileOfAnotherKeyOrVectorIsNeverSavedOver) {
  const Lines stored{"[Main]", "Reseller = kalmi", "Title = Kalmi Dialcraft", "[User]", "Username = alice",
                     "Password = a long secret password", "[Account]", "AccountPassword = another secret"};
  auto fileOf = [&](const std::string &key, const std::string &ivHex) {
    std::string bytes = "\xEF\xBB\xBF";
    for (const std::string &line : stored) {
      std::string plain = line + '\0';
      plain += std::string(16 - plain.size() % 16, static_cast<char>(16 - plain.size() % 16));
      bytes += HexLine(OpensslEncrypt(plain, key, ivHex)) + "\r\n";
    }
    return bytes;
  };
  // Three lines with one good: the second loses its first three characters and the third uses
  // another key, so 2 of 3 cannot be read.
  std::string mostlyDamaged = "\xEF\xBB\xBF" + CryptLine("[Main]", 1, kKey) + "\r\n";
  mostlyDamaged += CryptLine("Reseller = kalmi", 1, kKey).substr(3) + "\r\n";  // cut short
  mostlyDamaged += CryptLine("Password = x", 1, "0123456789abcdef") + "\r\n";
  struct Case {
    const char *name;
    std::string bytes;
  };
  // OtherVector differs only in the vector and fails like another key, giving "8 of 8" just as
  // OtherKey does.
  const Case cases[] = {
      {"OtherKey", fileOf("0123456789abcdef", kIvHex)},
      {"OtherVector", fileOf(kKey, "00112233445566778899aabbccddeeff")},
      {"PlainIniText", "\xEF\xBB\xBF[Main]\r\nReseller = kalmi\r\n"},
      {"MostLinesUnreadable", mostlyDamaged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::replacePrivateFile(place.ini(), c.bytes));
    MainSettings_Structure settings;
    LoadMainSettings(settings);  // the start-up path, which saves
    // After a refused file, writing, importing, opening and creating all fail, and the file keeps
    // its bytes.
    EXPECT_EQ(WriteIniJson("Audio", "MicDevice", "-1"),
              "ERROR error while trying to write field MicDevice in group Audio into ini with value -1");
    EXPECT_EQ(ImportSettingsJson(R"({"Main":{"Reseller":"x"}})"), 0) << "not even an import replaces it";
    EXPECT_EQ(openSettings(), 0);
    EXPECT_EQ(CreateEncryptedSettings(kKey, place.ini(), 0), 0);
    EXPECT_FALSE(IniIsOpen());
    CloseEncryptedSettings(kKey, 1);
    // Checked through a different file name, so the helper never opens the refused file itself.
    EXPECT_TRUE(otherThreadCanOpen(place.dir() / "app" / "elsewhere.ini")) << "the lock was released";
    EXPECT_EQ(ReadBytes(place.ini()), c.bytes);
    EXPECT_EQ(folderFiles(), Lines{"dialcraft.ini"}) << "no backup either: nothing was saved";
  }
  const std::string log = place.log();
  EXPECT_NE(log.find("Settings file not used: 8 of 8 lines cannot be read with the configured settings key and "
                     "vector; the file is left as it is: " + place.ini()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Settings file not used: 2 of 3 lines cannot be read"), std::string::npos) << log;
  // A refused file is logged as a count only.
  EXPECT_EQ(log.find("line 1 cannot be read"), std::string::npos) << "a refused file is not listed line by line";
}

// One damaged line: the rest opens, the line is logged by number only, the first save keeps the
// original beside the file and writes no damage back.
TEST_F(EncryptedSettings, DamagedLineIsLeftOutLoggedAndBackedUp) {
  const Lines stored{"[Main]", "Reseller = kalmi", "[User]", "Password = hunter2-secret", "Username = alice"};
  // Four ways to spoil one hex line: drop the last 3 characters (a blank and a pair), put X at
  // position 6, switch the last digit between '0' and another digit, or widen the blank after the
  // first pair to two.
  auto damageOf = [](std::string line, const char *how) {
    const std::string kind(how);
    if (kind == "CutShort") return line.substr(0, line.size() - 3);
    if (kind == "BrokenPair") return line.replace(6, 1, "X");
    if (kind == "LastByteChanged") return line.replace(line.size() - 1, 1, line.back() == '0' ? "1" : "0");
    return line.replace(2, 1, "  ");  // a doubled blank
  };
  for (const char *how : {"CutShort", "BrokenPair", "LastByteChanged", "DoubledBlank"}) {
    SCOPED_TRACE(how);
    SettingsPlace here;
    std::string original = "\xEF\xBB\xBF";
    std::string damagedLine;
    for (size_t i = 0; i < stored.size(); ++i) {
      std::string line = CryptLine(stored[i], 1, kKey);
      if (i == 3) line = damagedLine = damageOf(line, how);
      original += line + "\r\n";
    }
    ASSERT_TRUE(platform::replacePrivateFile(here.ini(), original));

    ASSERT_NE(OpenEncryptedSettings(kKey, here.ini(), 0), 0);
    IniSelectGroup("User");
    EXPECT_EQ(IniReadString("Username", "<default>"), "alice");
    // The damaged line reads as missing, not as garbage.
    EXPECT_EQ(IniReadString("Password", "<default>"), "<default>");
    IniSelectGroup("Main");
    EXPECT_EQ(IniReadString("Reseller", "<default>"), "kalmi");
    EXPECT_TRUE(IniWriteString("Title", "Kalmi Dialcraft"));
    CloseEncryptedSettings(kKey, 1);

    // The first save keeps the original as .bak and writes back only the readable lines plus the
    // new Title.
    EXPECT_EQ(ReadBytes(here.ini() + ".bak"), original);
    EXPECT_EQ(DecryptedLines(here.ini()), (Lines{"[Main]", "Reseller = kalmi", "Title = Kalmi Dialcraft", "[User]",
                                                 "Username = alice"}));
    const std::string log = here.log();
    EXPECT_NE(log.find("Settings file line 4 cannot be read; it is left out"), std::string::npos) << log;
    EXPECT_NE(log.find("kept as " + here.ini() + ".bak before saving"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << "never the content";
    EXPECT_EQ(log.find(damagedLine.substr(0, 20)), std::string::npos) << "not even the cipher text";

    // The saved file is whole again: the next save keeps no second backup.
    ASSERT_NE(OpenEncryptedSettings(kKey, here.ini(), 0), 0);
    IniSelectGroup("User");
    EXPECT_TRUE(IniWriteString("Password", "new"));
    CloseEncryptedSettings(kKey, 1);
    EXPECT_FALSE(fs::exists(here.ini() + ".bak.2"));
    EXPECT_EQ(ReadBytes(here.ini() + ".bak"), original);
  }
}

// A backup name that holds something else is never overwritten; a save that cannot keep its
// backup does not happen.
TEST_F(EncryptedSettings, BackupNeverOverwritesAndIsRequiredForTheSave) {
  // Two good lines plus "AB CD", too short to be a block.
  const std::string damaged = "\xEF\xBB\xBF" + CryptLine("[Main]", 1, kKey) + "\r\n" +
                              CryptLine("Reseller = kalmi", 1, kKey) + "\r\nAB CD\r\n";
  ASSERT_TRUE(platform::replacePrivateFile(place.ini(), damaged));
  ASSERT_TRUE(platform::replacePrivateFile(place.ini() + ".bak", "an older backup"));
  ASSERT_NE(openSettings(), 0);
  CloseEncryptedSettings(kKey, 1);
  // An existing .bak with other content is left alone; the backup goes to .bak.2 instead.
  EXPECT_EQ(ReadBytes(place.ini() + ".bak"), "an older backup");
  EXPECT_EQ(ReadBytes(place.ini() + ".bak.2"), damaged);
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Main]", "Reseller = kalmi"}));

  // No descriptor is left for the backup (root is held to this too): no backup, so no save.
  ASSERT_TRUE(platform::replacePrivateFile(place.ini(), damaged));
  fs::remove(place.ini() + ".bak.2");
  ASSERT_NE(openSettings(), 0);
  write("Main", "Reseller", "changed");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // dup(0) returns the lowest free descriptor. Closing it and setting the soft limit to that
  // number leaves no descriptor free for any new open.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  bool saved = true;
  // The third argument reports whether the save happened.
  CloseEncryptedSettings(kKey, 1, &saved);
  // The limit is restored before the checks, so later file reads in the test can open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(saved);
  // With no backup possible, the file keeps its damaged bytes and the change is not written.
  EXPECT_EQ(ReadBytes(place.ini()), damaged);
  EXPECT_FALSE(fs::exists(place.ini() + ".bak.2"));
}

TEST_F(EncryptedSettings, MissingFileAndEmptyFile) {
  // A missing file opens as empty; saving it then writes only the 3-byte mark.
  ASSERT_NE(openSettings(), 0);
  EXPECT_EQ(read("Main", "Reseller"), "<default>");
  CloseEncryptedSettings(kKey, 1);
  EXPECT_EQ(ReadBytes(place.ini()), "\xEF\xBB\xBF") << "nothing to store: the mark alone";
  ASSERT_NE(openSettings(), 0);
  // Reopened, the empty file shows nothing but the bookkeeping group.
  EXPECT_EQ(IniGroups(), Lines{"Crypt_!Preference!"});
  CloseEncryptedSettings(kKey, 0);
}

TEST_F(EncryptedSettings, BookkeepingIsNeverWrittenBack) {
  WriteEncrypted(place.ini(), {"[Main]", "Reseller = kalmi"});
  ASSERT_NE(openSettings(), 0);
  write("Main", "Key!Preference!", "v");
  write("Main", "Password", "a!Preference!b");
  write("Main", "Keep", "1");
  write("Crypt_!Preference!", "Extra", "x");
  write("Group!Preference!", "Moved", "must not join [Main]");
  CloseEncryptedSettings(kKey, 1);
  // Keys, values and groups containing "!Preference!", and the Crypt_!Preference! group itself,
  // are left out of the saved file.
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Main]", "Reseller = kalmi", "Keep = 1"}));

  ASSERT_NE(openSettings(), 0);
  // Pointing the bookkeeping path elsewhere makes the whole save fail, so Keep stays 1 and no
  // other file appears.
  write("Crypt_!Preference!", "Original_!Preference!_File", (place.dir() / "elsewhere.ini").string());
  write("Main", "Keep", "2");
  bool saved = true;
  CloseEncryptedSettings(kKey, 1, &saved);
  EXPECT_FALSE(saved) << "a changed bookkeeping path is refused";
  EXPECT_FALSE(fs::exists(place.dir() / "elsewhere.ini"));
  EXPECT_EQ(DecryptedLines(place.ini()).back(), "Keep = 1");
  EXPECT_NE(place.log().find("Settings not saved: the bookkeeping"), std::string::npos);
}

TEST_F(EncryptedSettings, BookkeepingLinesInTheFileCannotRedirectTheSave) {
  const std::string elsewhere = (place.dir() / "elsewhere.ini").string();
  // Bookkeeping lines stored in the file are replaced by the real values on open, and their other
  // keys are dropped.
  WriteEncrypted(place.ini(), {"[Crypt_!Preference!]", "Original_!Preference!_File = " + elsewhere, "Hidden = 1",
                               "[Main]", "Reseller = kalmi"});
  ASSERT_NE(openSettings(), 0);
  EXPECT_EQ(read("Crypt_!Preference!", "Original_!Preference!_File"), place.ini());
  EXPECT_EQ(read("Crypt_!Preference!", "Hidden"), "<default>");
  write("Main", "Keep", "1");
  bool saved = false;
  CloseEncryptedSettings(kKey, 1, &saved);
  EXPECT_TRUE(saved);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Main]", "Reseller = kalmi", "Keep = 1"}));
}

TEST_F(EncryptedSettings, SymbolicLinkIsNeitherReadNorWrittenThrough) {
  const fs::path victim = place.dir() / "victim.ini";
  WriteEncrypted(victim, {"[Main]", "Reseller = kalmi"});
  const std::string victimBytes = ReadBytes(victim);
  // place.ini() becomes a link to a valid settings file; open reads nothing through it, and save
  // replaces the link with a regular file.
  fs::create_symlink(victim, place.ini());
  ASSERT_NE(openSettings(), 0);
  EXPECT_EQ(read("Main", "Reseller"), "<default>");
  write("Main", "Reseller", "mine");
  CloseEncryptedSettings(kKey, 1);
  EXPECT_EQ(ReadBytes(victim), victimBytes);
  EXPECT_FALSE(fs::is_symlink(place.ini()));
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Main]", "Reseller = mine"}));
}

TEST_F(EncryptedSettings, BadKeyOrArgumentsNeverOpenOrSave) {
  WriteEncrypted(place.ini(), {"[Main]", "Reseller = kalmi"});
  const std::string before = ReadBytes(place.ini());
  const std::string shortKey = "Short-key-15chr";
  // Refused: a 15-byte key, a 17-byte key, an empty path and mode 2.
  EXPECT_EQ(OpenEncryptedSettings(shortKey, place.ini(), 0), 0);
  EXPECT_EQ(CreateEncryptedSettings(kKey + "x", place.ini(), 0), 0);
  EXPECT_EQ(OpenEncryptedSettings(kKey, "", 0), 0);
  EXPECT_EQ(OpenEncryptedSettings(kKey, place.ini(), 2), 0);
  EXPECT_FALSE(IniIsOpen());
  // Close returns 0 when nothing is open.
  EXPECT_EQ(CloseEncryptedSettings(kKey, 1), 0) << "closing what is not open does nothing";

  ASSERT_NE(openSettings(), 0);
  write("Main", "Reseller", "changed");
  bool saved = true;
  // A valid open followed by a close with a short key is not saved, and the lock is still
  // released.
  CloseEncryptedSettings(shortKey, 1, &saved);
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadBytes(place.ini()), before) << "never a file of empty lines";
  const std::string log = place.log();
  EXPECT_NE(log.find("Settings file not used: the settings key is not 16 single-byte characters"), std::string::npos);
  EXPECT_EQ(log.find(shortKey), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_TRUE(otherThreadCanOpen(place.ini())) << "the lock was released";
}

TEST_F(EncryptedSettings, OpeningAgainOnOneThreadDropsTheEarlierOpen) {
  ASSERT_NE(openSettings(), 0);
  write("Main", "First", "1");
  // A second open on the same thread drops the first one's unsaved change (First) and logs it.
  ASSERT_NE(openSettings(), 0) << "no deadlock on the thread's own lock";
  write("Main", "Second", "2");
  CloseEncryptedSettings(kKey, 1);
  EXPECT_EQ(DecryptedLines(place.ini()), (Lines{"[Main]", "Second = 2"}));
  EXPECT_NE(place.log().find("Settings opened again before they were closed"), std::string::npos);
  EXPECT_TRUE(otherThreadCanOpen(place.ini()));
}

TEST_F(EncryptedSettings, ThreadEndingWithSettingsOpenReleasesTheLock) {
  // The thread ends without closing; the lock is released anyway and nothing is saved.
  std::thread([this] {
    ASSERT_NE(openSettings(), 0);
    write("Main", "Lost", "1");
  }).join();
  EXPECT_TRUE(otherThreadCanOpen(place.ini()));
  EXPECT_FALSE(fs::exists(place.ini())) << "nothing saved";
}

TEST_F(EncryptedSettings, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 2, kWrites = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens, writes one key and saves 15 times; all 15 keys of both groups must
    // survive, so each open has to see the other thread's saves.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_NE(OpenEncryptedSettings(kKey, place.ini(), 0), 0);
        IniSelectGroup("T" + std::to_string(t));
        IniWriteString("k" + std::to_string(i), std::to_string(i));
        CloseEncryptedSettings(kKey, 1);
      }
    });
  }
  for (auto &th : threads) th.join();
  ASSERT_NE(openSettings(), 0);
  for (int t = 0; t < kThreads; ++t) {
    IniSelectGroup("T" + std::to_string(t));
    EXPECT_EQ(IniKeys().size(), static_cast<size_t>(kWrites)) << t;
  }
  CloseEncryptedSettings(kKey, 0);
}

TEST_F(EncryptedSettings, DefaultPathsFollowTheUserDataFolder) {
  ASSERT_TRUE(InitSettingsPaths());
  // The folder and the .ini inside it both take the name core_encrypted_settings_test under
  // place.dir(), and the folder gets mode 0700.
  const fs::path dir = place.dir() / "core_encrypted_settings_test";
  EXPECT_EQ(AppDataDir(), dir.string() + "/");
  EXPECT_EQ(IniFile(), (dir / "core_encrypted_settings_test.ini").string());
  EXPECT_EQ(modeOf(dir), 0700u);
}
