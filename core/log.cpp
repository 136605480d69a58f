// WriteLog: open, append one time-stamped line, close, under LogMutex.
#include "core/log.h"

#include <unistd.h>

#include <ctime>

#include "platform/private_file.h"

std::string LogFile;
std::mutex LogMutex;

void SetLogFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(LogMutex);
  LogFile = path;
  if (!path.empty()) ::unlink(path.c_str());
}

std::string DefaultLogFilePath(const std::string &programName) { return "/tmp/" + programName + ".log"; }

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

}  // namespace

void WriteLog(std::string_view text) {
  const std::string line = stampedLine(text);
  std::lock_guard<std::mutex> lock(LogMutex);
  if (LogFile.empty()) return;
  platform::appendPrivateFile(LogFile, line);
}

void WriteLastLog(std::string_view text) {
  const std::string line = stampedLine(text);
  std::lock_guard<std::mutex> lock(LogMutex);
  if (LogFile.empty()) return;
  platform::appendPrivateFile(LogFile, line);
  LogFile.clear();
}
