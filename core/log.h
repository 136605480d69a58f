// The softphone's log: one plain-text file for the current run, one line per entry.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

// Path of the log file; empty until start-up calls SetLogFile. Guarded by LogMutex.
extern std::string LogFile;
// Serialises every write of the log file (held for each whole line).
extern std::mutex LogMutex;

// Sets LogFile to `path` and deletes whatever is at that path, so the previous run's lines
// are gone before this run writes its first. Any thread; normally start-up only.
void SetLogFile(const std::string &path);

// The log's path in the folder that only this user may reach: $XDG_RUNTIME_DIR/<program>.log, else
// /tmp/<program>-<uid>/<program>.log (see platform::userRuntimeDir). Empty when no such folder
// can be had; `*why` (when given) then says why.
std::string DefaultLogFilePath(const std::string &programName, std::string *why = nullptr);

// Appends "HH:MM:SS " + text + LF to LogFile (local time). The file stays open between lines
// while it keeps its name; deleted or replaced, it is opened afresh. It is created 0600 and
// emptied at the run's first open; a symbolic link, a FIFO or other non-regular file, another
// user's file or a file with a second name (hard link) at the path is never written through nor
// waited on, and such a line is dropped. Never reports failure. Any thread; takes only LogMutex.
// Callers never pass passwords, cookies, session ids, CSRF tokens or decrypted payloads.
void WriteLog(std::string_view text);

// Appends `text` like WriteLog as the run's last line: lines that threads left behind at the
// end of the program write afterwards are dropped. Any thread.
void WriteLastLog(std::string_view text);
