// The settings as one JSON object (export and import), and storing JSON texts under a key.
#pragma once

#include <string>
#include <string_view>

// Opens the settings (SettingsKey(), IniFile()), returns SettingsToJson() and closes without
// saving; the empty text when the settings cannot be opened. Any thread (takes the settings lock).
std::string GetSettingsJson();

// The settings open on this thread as one compact JSON object: first the keys outside any
// group, then each group in file order (the bookkeeping group "Crypt_!Preference!" left out); a
// group whose name contains "array" (any case) becomes an array of {field2: key, field3: value}
// objects named by the group name up to "array", its fields split at "_". Every name and value
// is written as a valid JSON string, escaped as needed; the four Audio device keys, which are
// stored already escaped, are copied as they stand whenever their text is valid JSON string
// content. The result is always valid JSON.
std::string SettingsToJson();

// Replaces the whole settings file by the content of `json` (SettingsFromJson into a fresh
// working copy, saved). Returns 1 when the file was replaced; 0 when the text was refused or
// the file could not be written, and then the file is byte for byte as it was.
int ImportSettingsJson(const std::string &json);

// Writes the import form of `json` into the settings open on this thread: members holding an
// object become groups of their keys, other members keys outside any group; a string's text
// (escapes resolved) is stored, any other value as the empty text; members named
// "Crypt_!Preference!" (any case) are skipped. Returns 1 when `json` is a JSON object whose
// every name and value could be stored; 0 for text that is not a JSON object or holds a
// name or value that the file cannot keep (a line break, a zero byte, "=" or a leading "["
// or ";" in a key name, "]" in a group name); what was written up to then stays in the open
// copy, so callers close without saving.
int SettingsFromJson(const std::string &json);

// The backslash escapes under which JSON texts are stored (BEL \a, BS \b, TAB \t, LF \n, VT \v,
// FF \f, CR \r, \" and \\); everything else unchanged.
std::string EscapeForIni(std::string_view json);

// Stores `json`, backslash-escaped (BEL \a, BS \b, TAB \t, LF \n, VT \v, FF \f, CR \r, \" and
// \\), under `group`/`key` and saves. Returns "OK" or the error text of the first failed check:
// empty group, empty key, empty JSON, settings not opened or not saved.
std::string WriteIniJson(const std::string &group, const std::string &key, const std::string &json);

// WriteIniJson("Audio", key, json); on "OK" with notify nonzero posts
// Event_SoundDeviceChanged_ByUser. Returns WriteIniJson's text.
std::string SetAudioSetting(const std::string &key, const std::string &json, int notify);
