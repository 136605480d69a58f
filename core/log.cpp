// WriteLog: append one time-stamped line under LogMutex, to a file kept open between lines.
#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/app_paths.h"
#include "platform/private_file.h"

std::string LogFile;
std::mutex LogMutex;

namespace {

// The open log file, kept between lines (an open and close per line cost more than the line's
// write), and the file it is; -1 while none is open. Guarded by LogMutex.
int LogFd = -1;
dev_t LogDevice = 0;
ino_t LogInode = 0;
// The run's first open empties whatever file of ours it finds: the log holds this run only.
bool LogTruncatePending = false;

void closeLogFd() {
  if (LogFd >= 0) ::close(LogFd);
  LogFd = -1;
}

// The descriptor to write the next line to: the one kept open while LogFile's path still names
// its file; else the path opened afresh, so that a log deleted, renamed or replaced meanwhile is
// created again (as when every line opened it) and a link planted at the path is not written
// through. -1 when it cannot be opened. LogMutex held.
int logFd() {
  struct stat named {};
  const bool exists = ::lstat(LogFile.c_str(), &named) == 0;
  if (LogFd >= 0 && exists && named.st_dev == LogDevice && named.st_ino == LogInode) return LogFd;
  closeLogFd();
  LogFd = platform::openPrivateAppend(LogFile);
  struct stat opened {};
  if (LogFd >= 0 && ::fstat(LogFd, &opened) != 0) closeLogFd();
  if (LogFd >= 0 && LogTruncatePending) {
    if (::ftruncate(LogFd, 0) != 0) closeLogFd();
    else LogTruncatePending = false;
  }
  if (LogFd >= 0) {
    LogDevice = opened.st_dev;
    LogInode = opened.st_ino;
  }
  return LogFd;
}

}  // namespace

void SetLogFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(LogMutex);
  closeLogFd();
  LogFile = path;
  LogTruncatePending = !path.empty();
  if (!path.empty()) ::unlink(path.c_str());
}

std::string DefaultLogFilePath(const std::string &programName, std::string *why) {
  const std::optional<std::filesystem::path> folder = platform::userRuntimeDir(programName, why);
  return folder ? (*folder / (programName + ".log")).string() : std::string();
}

namespace {

std::string stampedLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);

  std::string line;
  line.reserve(text.size() + 10);
  line += stamp;
  line += text;
  line += '\n';
  return line;
}

// Writes one whole line to the log file. LogMutex held.
void appendLine(const std::string &line) {
  if (LogFile.empty()) return;
  const int fd = logFd();
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteLog(std::string_view text) {
  const std::string line = stampedLine(text);
  std::lock_guard<std::mutex> lock(LogMutex);
  appendLine(line);
}

void WriteLastLog(std::string_view text) {
  const std::string line = stampedLine(text);
  std::lock_guard<std::mutex> lock(LogMutex);
  if (LogFile.empty()) return;
  appendLine(line);
  closeLogFd();
  LogFile.clear();
}
