// Kalmi Dialcraft: program entry.
#include <cstdio>

#include "core/log.h"
#include "platform/app_paths.h"

int main() {
  SetLogFile(DefaultLogFilePath(platform::programName()));
  WriteLog("AppDir: " + platform::executablePath().parent_path().string());
  std::fputs("Kalmi Dialcraft: the program's start-up is not built yet; the build and the settings "
             "foundation are in place.\n",
             stdout);
  return 0;
}
