// The encrypted settings file: open it into a plain working copy, use the INI facility, close.
#pragma once

#include <string>

// The settings folder (ending in "/") and the settings file. Empty until set; any thread.
std::string AppDataDir();
std::string IniFile();
void SetSettingsPaths(const std::string &appDataDir, const std::string &iniFile);

// Sets the paths to their defaults: platform::userDataDir(program) and there program + ".ini",
// and creates the folder for its owner alone (0700). False when the folder cannot be made.
bool InitSettingsPaths();

// Decrypts `file` line by line into a plain working copy held in memory (never on disk) and
// opens it with this thread's INI facility, no group selected. The copy ends with the
// bookkeeping group "Crypt_!Preference!" (keys Original_!Preference!_File = `file` and
// Temp_!Preference!_File = the working copy's name), readable like any other group and never
// written back. Lines of the file that are empty or bookkeeping (holding "!Preference!", or
// lying under such a group line) are left out. A missing file (or a symbolic link, which is
// never followed) opens as empty settings.
//
// A line is read only when it is exact hexadecimal that decrypts to an INI line (ReadStoredLine).
// A file in which no line, or more lines than not, can be read (another key or vector, or not a
// settings file) is not opened: the open fails and logs it, so nothing can be saved over it. A
// file with fewer unreadable lines opens without them, each logged by its number (never its
// content); the first saving close then keeps the file as it was beside it ("<file>.bak", or
// ".bak.2" and on when that name holds something else) before replacing it, and does not save
// when that backup cannot be written.
//
// Returns nonzero when open, 0 when `key` or the configured vector is not 16 bytes (logged
// once, without values), `file` is empty, `flags` is not 0 or the file cannot be read as above.
//
// Locking: from a successful open until the matching CloseEncryptedSettings on the same
// thread, this thread holds the one process-wide settings lock, so opens on other threads wait
// and no two threads' changes overwrite each other. While settings are open, never wait for
// another thread that might open them (deadlock). Opening again on the thread that holds an
// open first drops that open without saving (logged) and keeps the lock. A thread that ends
// with settings open releases the lock, without saving.
int OpenEncryptedSettings(const std::string &key, const std::string &file, int flags);

// As OpenEncryptedSettings, but the working copy starts with the bookkeeping group only, so a
// saving close replaces the whole file with what the caller wrote. The file is read only to
// refuse one that cannot be read and to keep a backup of one with unreadable lines, as above.
int CreateEncryptedSettings(const std::string &key, const std::string &file, int flags);

// Closes this thread's INI facility and working copy. When `save` is nonzero, encrypts every
// line of the working copy that is neither empty nor bookkeeping (as above) with `key` and
// replaces the settings file atomically (mode 0600, its folder made 0700); the file named in
// the bookkeeping group must be the one this thread opened. Any failure (bad key, folder or
// write error, bookkeeping changed) leaves the file as it was and is logged. Releases the
// settings lock. Returns 0 always; `saved`, when given, tells whether the file was written.
int CloseEncryptedSettings(const std::string &key, int save, bool *saved = nullptr);
