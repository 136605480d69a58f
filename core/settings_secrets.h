// The key and initialisation vector of the encrypted settings file (deployment settings).
#pragma once

#include <string>

// `SettingsKey` and `SettingsIV` of the deployment settings, read once on first use (thread-safe)
// and constant afterwards. Empty when missing; never logged.
const std::string &SettingsKey();
const std::string &SettingsIV();

// True when `key` and SettingsIV() are exactly 16 bytes each, so that lines can be converted.
// Otherwise logs a line that names the problem but never a value, and
// returns false. Any thread.
bool CheckSettingsSecrets(const std::string &key);
