// Opening, creating and closing the encrypted settings file with an in-memory working copy.
#include "core/encrypted_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/crypt_line.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/settings_secrets.h"
#include "platform/app_paths.h"
#include "platform/private_file.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCryptGroup = "Crypt_!Preference!";
constexpr std::string_view kOriginalKey = "Original_!Preference!_File";
constexpr std::string_view kTempKey = "Temp_!Preference!_File";
constexpr std::string_view kMarker = "!Preference!";

// Guards the two paths below.
std::mutex g_pathsMutex;
std::string g_appDataDir;
std::string g_iniFile;

// Held by one thread from a successful open to its close (see the header).
std::mutex g_settingsLock;

// This thread's open settings: what it opened and the working copy the INI facility edits.
struct OpenSettings {
  std::unique_lock<std::mutex> lock;
  std::string file;
  std::string tempName;
  std::shared_ptr<std::string> workingCopy;
  // The file as it was opened, while it held lines that could not be read: kept as a backup
  // before the first save replaces it.
  std::optional<std::string> originalToKeep;
};
thread_local std::optional<OpenSettings> t_settings;

// Splits at LF, CR or CR LF; the line ends are not part of the lines.
template <typename Fn>
void forEachLine(std::string_view text, Fn &&fn) {
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (crlf ? 2 : 1));
  }
}

// Decides which plain lines belong in the settings file: not empty lines, not bookkeeping
// (any line holding the marker), and none of the keys under a group line holding the marker,
// which would otherwise join the group before it once that line is dropped.
class StoredLineFilter {
 public:
  bool keep(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    const bool marked = line.find(kMarker) != std::string_view::npos;
    if (first != std::string_view::npos && line[first] == '[') m_inBookkeepingGroup = marked;
    return !line.empty() && !marked && !m_inBookkeepingGroup;
  }

 private:
  bool m_inBookkeepingGroup = false;
};

std::string workingCopyName(const std::string &file) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S_", &local);
  thread_local std::mt19937 rng{std::random_device{}()};
  const int number = std::uniform_int_distribution<int>(1000, 9999)(rng);
  std::string folder = AppDataDir();
  if (folder.empty()) folder = std::filesystem::path(file).parent_path().string() + "/";
  return folder + std::filesystem::path(file).stem().string() + stamp + std::to_string(number) + ".ini";
}

// A line of the INI layout: a group, a comment or a key. Anything else in a stored line is the
// sign of a wrong vector, which garbles only a line's first block.
bool isIniLine(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return true;
  return text[first] == '[' || text[first] == ';' || text.find('=') != std::string_view::npos;
}

// An existing settings file as read with one key.
struct StoredFile {
  std::string bytes;                    // the file as it is on disk; empty when there is none
  std::string plain;                    // its readable lines, each + CR LF, bookkeeping left out
  size_t readable = 0;                  // lines that read back, bookkeeping included
  std::vector<size_t> unreadableLines;  // numbers (from 1) of the lines that do not

  // A file written with another key or vector reads as nothing or nearly nothing; opening it
  // would let the next save destroy it.
  bool usable() const { return unreadableLines.empty() || (readable > 0 && unreadableLines.size() <= readable); }
};

StoredFile readStoredFile(const std::string &file, const std::string &key) {
  StoredFile stored;
  auto bytes = platform::readFileNoFollow(file);
  if (!bytes) return stored;
  stored.bytes = std::move(*bytes);
  std::string_view text(stored.bytes);
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // Bookkeeping lines cannot come from this program's files; skipping them keeps the
  // bookkeeping group below the only one, so its paths cannot be redirected.
  StoredLineFilter filter;
  size_t number = 0;
  forEachLine(text, [&](std::string_view line) {
    ++number;
    if (line.empty()) return;
    std::optional<std::string> decrypted = ReadStoredLine(line, key);
    if (!decrypted || !isIniLine(*decrypted)) {
      stored.unreadableLines.push_back(number);
      return;
    }
    ++stored.readable;
    if (!filter.keep(*decrypted)) return;
    stored.plain += *decrypted;
    stored.plain += "\r\n";
  });
  return stored;
}

// Keeps `bytes` beside `file` as "<file>.bak" (or ".bak.2" and on when that holds something
// else), created new for its owner alone and never following a link. The backup's name, or
// nullopt when none could be written.
std::optional<std::string> keepBackup(const std::string &file, std::string_view bytes) {
  for (int n = 1; n < 100; ++n) {
    const std::string name = file + ".bak" + (n == 1 ? std::string() : "." + std::to_string(n));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return std::nullopt;
      if (platform::readFileNoFollow(name) == std::optional<std::string>(bytes)) return name;
      continue;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) return name;
    ::unlink(name.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

// Ends this thread's open settings without saving and releases the lock.
void dropOpenSettings() {
  if (!t_settings) return;
  IniClose();
  t_settings.reset();
}

int openSettings(const std::string &key, const std::string &file, int flags, bool readFile) {
  if (!CheckSettingsSecrets(key) || file.empty() || flags != 0) return 0;
  if (t_settings) {
    WriteLog("Settings opened again before they were closed; the earlier changes are dropped");
    IniClose();
    t_settings->workingCopy.reset();
    t_settings->originalToKeep.reset();
  } else {
    t_settings.emplace(OpenSettings{std::unique_lock<std::mutex>(g_settingsLock), {}, {}, {}, {}});
  }

  // Even a create that replaces everything must not save over a file it cannot read.
  StoredFile stored = readStoredFile(file, key);
  if (!stored.usable()) {
    WriteLog("Settings file not used: " + std::to_string(stored.unreadableLines.size()) + " of " +
             std::to_string(stored.unreadableLines.size() + stored.readable) +
             " lines cannot be read with the configured settings key and vector; the file is left as it is: " + file);
    dropOpenSettings();
    return 0;
  }
  for (size_t number : stored.unreadableLines) {
    WriteLog("Settings file line " + std::to_string(number) + " cannot be read; it is left out");
  }
  OpenSettings &open = *t_settings;
  if (!stored.unreadableLines.empty()) open.originalToKeep = std::move(stored.bytes);
  const std::string plain = readFile ? std::move(stored.plain) : std::string();
  open.file = file;
  open.tempName = workingCopyName(file);
  open.workingCopy = std::make_shared<std::string>();
  *open.workingCopy = std::string(kBom) + plain + "[" + std::string(kCryptGroup) + "]\r\n" +
                      std::string(kOriginalKey) + " = " + file + "\r\n" + std::string(kTempKey) + " = " + open.tempName;
  if (!IniOpen(open.workingCopy, flags)) {
    dropOpenSettings();
    return 0;
  }
  return 1;
}

std::optional<std::string> encryptWorkingCopy(std::string_view copy, const std::string &key) {
  if (copy.substr(0, kBom.size()) == kBom) copy.remove_prefix(kBom.size());
  std::string out(kBom);
  bool ok = true;
  StoredLineFilter filter;
  forEachLine(copy, [&](std::string_view line) {
    if (!filter.keep(line) || !ok) return;
    std::string cipher = CryptLine(line, 1, key);
    if (cipher.empty()) ok = false;
    out += cipher;
    out += "\r\n";
  });
  if (!ok) return std::nullopt;
  return out;
}

bool saveSettings(const std::string &key) {
  OpenSettings &open = *t_settings;
  if (!CheckSettingsSecrets(key)) return false;
  auto bytes = encryptWorkingCopy(*open.workingCopy, key);
  if (!bytes) {
    WriteLog("Settings not saved: a line could not be encrypted");
    return false;
  }
  const std::filesystem::path folder = std::filesystem::path(open.file).parent_path();
  if (!platform::ensurePrivateDir(folder)) {
    WriteLog("Settings not saved: the settings folder is not a private folder of this user: " + folder.string());
    return false;
  }
  if (open.originalToKeep) {
    const auto backup = keepBackup(open.file, *open.originalToKeep);
    if (!backup) {
      WriteLog("Settings not saved: the file holds lines that cannot be read and no backup of it could be written");
      return false;
    }
    WriteLog("Settings file with unreadable lines kept as " + *backup + " before saving");
  }
  if (!platform::replacePrivateFile(open.file, *bytes)) {
    WriteLog("Settings not saved: could not write " + open.file);
    return false;
  }
  open.originalToKeep.reset();
  return true;
}

}  // namespace

std::string AppDataDir() {
  std::lock_guard<std::mutex> lock(g_pathsMutex);
  return g_appDataDir;
}

std::string IniFile() {
  std::lock_guard<std::mutex> lock(g_pathsMutex);
  return g_iniFile;
}

void SetSettingsPaths(const std::string &appDataDir, const std::string &iniFile) {
  std::lock_guard<std::mutex> lock(g_pathsMutex);
  g_appDataDir = appDataDir;
  g_iniFile = iniFile;
}

bool InitSettingsPaths() {
  const std::string program = platform::programName();
  const std::string dir = platform::userDataDir(program).string();
  SetSettingsPaths(dir, dir + program + ".ini");
  return platform::ensurePrivateDir(dir);
}

int OpenEncryptedSettings(const std::string &key, const std::string &file, int flags) {
  return openSettings(key, file, flags, true);
}

int CreateEncryptedSettings(const std::string &key, const std::string &file, int flags) {
  return openSettings(key, file, flags, false);
}

int CloseEncryptedSettings(const std::string &key, int save, bool *saved) {
  if (saved) *saved = false;
  IniSelectGroup(kCryptGroup);
  const std::string original = IniReadString(kOriginalKey, "");
  const std::string temp = IniReadString(kTempKey, "");
  IniClose();
  if (original.empty() || !t_settings) {
    dropOpenSettings();
    return 0;
  }
  if (original != t_settings->file || temp != t_settings->tempName) {
    WriteLog("Settings not saved: the bookkeeping of the open settings was changed");
  } else if (save != 0) {
    const bool ok = saveSettings(key);
    if (saved) *saved = ok;
  }
  dropOpenSettings();
  return 0;
}
