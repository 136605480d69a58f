// Files the tool writes for "Copy as File" and "Save as File".
#include "provisioning/card_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace provisioning {

namespace fs = std::filesystem;

namespace {

constexpr const char *kRunPrefix = "run-";
constexpr const char *kLockName = ".lock";

// Loops over partial writes and retries EINTR. A zero or any other error returns false, and the
// bytes already written stay.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `dir` exists (made 0700 when missing), is a real directory owned by this user, mode 0700.
bool ensureOwnDirectory(const fs::path &dir) {
  std::error_code ec;
  // Parents are made with default modes and their errors are ignored. Only `dir` itself is checked
  // below.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // lstat does not follow a link, so a symbolic link at `dir` fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // A wrong mode is corrected with chmod rather than refused.
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

// True when the run folder `dir` belongs to no running instance: its lock file is missing or
// can be locked.
bool isStale(const fs::path &dir) {
  // Any failure to open, not only a missing file, counts as stale. O_NOFOLLOW makes a link at the
  // lock name fail.
  const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  // A running instance holds the lock, so LOCK_NB fails at once. When locking succeeds, close
  // releases it straight away.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void removeStaleRuns(const fs::path &parent) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto &entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    // Only real run- directories are considered. Paths are collected first so the directory is not
    // changed while it is being iterated.
    if (name.rfind(kRunPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (isStale(entry.path())) stale.push_back(entry.path());
  }
  for (const fs::path &dir : stale) fs::remove_all(dir, ec);  // never follows links inside
}

}  // namespace

fs::path CopyFileFolder::defaultParent() {
  // Only absolute values are used. An empty or relative variable falls through, and a missing HOME
  // falls back to /tmp.
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return fs::path(runtime) / "kalmi-provisioning";
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return fs::path(cache) / "kalmi-provisioning";
  const char *home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "kalmi-provisioning";
}

std::optional<CopyFileFolder> CopyFileFolder::create(const fs::path &parent) {
  if (!ensureOwnDirectory(parent)) return std::nullopt;
  // Runs before mkdtemp, so this run's folder, which is not yet locked, is never judged stale.
  removeStaleRuns(parent);
  std::string pattern = (parent / (std::string(kRunPrefix) + "XXXXXX")).string();
  // mkdtemp fills in the XXXXXX inside pattern and creates the folder with mode 0700.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path dir(pattern);
  const int lockFd = ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (lockFd >= 0) ::close(lockFd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return std::nullopt;
  }
  // The object now owns lockFd. The lock lasts until remove() closes it.
  return CopyFileFolder(dir, lockFd);
}

CopyFileFolder::CopyFileFolder(CopyFileFolder &&other) noexcept
    : m_path(std::move(other.m_path)), m_lockFd(other.m_lockFd) {
  // The moved-from object is emptied so that its destructor deletes nothing.
  other.m_path.clear();
  other.m_lockFd = -1;
}

CopyFileFolder &CopyFileFolder::operator=(CopyFileFolder &&other) noexcept {
  if (this != &other) {
    // This object's own folder is deleted before it takes over the other.
    remove();
    m_path = std::move(other.m_path);
    m_lockFd = other.m_lockFd;
    other.m_path.clear();
    other.m_lockFd = -1;
  }
  return *this;
}

CopyFileFolder::~CopyFileFolder() { remove(); }

std::optional<fs::path> CopyFileFolder::write(std::string_view fileName, std::string_view bytes) {
  // The lock file's name is refused so that a write cannot replace it.
  if (m_path.empty() || fileName.empty() || fileName == "." || fileName == ".." || fileName == kLockName ||
      fileName.find('/') != std::string_view::npos || fileName.find('\0') != std::string_view::npos)
    return std::nullopt;
  const fs::path target = m_path / std::string(fileName);
  ::unlink(target.c_str());
  // unlink clears an old file or link of that name. With O_EXCL, anything that reappears makes
  // open fail instead of being reused.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool ok = writeAll(fd, bytes);
  // A failed close also counts as failure, and the partial file is removed.
  if (::close(fd) != 0 || !ok) {
    ::unlink(target.c_str());
    return std::nullopt;
  }
  return target;
}

void CopyFileFolder::remove() {
  if (!m_path.empty()) {
    std::error_code ec;
    // The folder goes before the lock is closed, so no other run sees it unlocked while it still
    // exists.
    fs::remove_all(m_path, ec);
    m_path.clear();
  }
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
}

bool WriteSavedFile(const fs::path &path, std::string_view bytes) {
  // O_TRUNC overwrites an existing file in place and keeps its mode. 0644, less the umask, applies
  // only to a new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes);
  return ::close(fd) == 0 && ok;
}

}  // namespace provisioning
