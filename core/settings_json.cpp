// Conversion between the INI settings and their JSON form.
#include "core/settings_json.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/settings_secrets.h"
#include "core/text_encoding.h"

namespace {

// Bookkeeping group of the encrypted file: it is never exported and never written on import.
constexpr std::string_view kCryptGroup = "Crypt_!Preference!";

// Appends `text` as a JSON string: the usual escapes, other control characters as \u00xx,
// bytes that are not UTF-8 as the \u00xx of their ISO 8859-1 reading; "/" and other
// characters stay.
void appendJsonString(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + len <= text.size() && IsValidUtf8(text.substr(i, len))) {
        out += text.substr(i, len);
        i += len - 1;
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  out += '"';
}

bool isDeviceKey(std::string_view group, std::string_view key) {
  // Both names are compared after FoldCase, so "Audio"/"MicDevice" match in any letter case.
  static const std::array<std::string, 4> kKeys{"micdevice", "headphonedevice", "speakerdevice", "ringingdevice"};
  if (FoldCase(group) != "audio") return false;
  const std::string k = FoldCase(key);
  for (const auto &d : kKeys) {
    if (k == d) return true;
  }
  return false;
}

void appendValue(std::string &out, std::string_view group, std::string_view key, const std::string &value) {
  // The JSON reader takes a zero byte for the end of its input, so such text is never copied.
  if (isDeviceKey(group, key) && value.find('\0') == std::string::npos && nlohmann::json::accept("\"" + value + "\"")) {
    out += '"' + value + '"';  // stored escaped already: keep the form start-up reads back
  } else {
    appendJsonString(out, value);
  }
}

// Each pair ends with a comma. In the keyless first section, that comma separates its last key
// from the next group.
void appendKeys(std::string &out, const IniDocument::Section &section) {
  for (const auto &[name, value] : section.keys) {
    appendJsonString(out, name);
    out += ':';
    appendValue(out, section.name, name, value);
    out += ',';
  }
}

// Removes every trailing comma. An empty group keeps its "{", so it comes out as {}.
void removeTrailingCommas(std::string &out) {
  while (!out.empty() && out.back() == ',') out.pop_back();
}

// Splits the group name at "_" into up to three fields; missing fields stay empty. For example,
// "FooArray_num_text" with arrayPos 3 gives the array "Foo" of {"num":key,"text":value} objects.
void appendArrayGroup(std::string &out, const IniDocument::Section &section, size_t arrayPos) {
  std::array<std::string, 3> fields;
  size_t start = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    const size_t end = section.name.find('_', start);
    fields[f] = section.name.substr(start, end == std::string::npos ? end : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  appendJsonString(out, section.name.substr(0, arrayPos));
  out += ":[";
  for (const auto &[name, value] : section.keys) {
    out += '{';
    appendJsonString(out, fields[1]);
    out += ':';
    appendJsonString(out, name);
    out += ',';
    appendJsonString(out, fields[2]);
    out += ':';
    appendJsonString(out, value);
    out += "},";
  }
  removeTrailingCommas(out);
  out += "],";
}

// Escapes the same characters that UnescapeStoredText reverses. A zero byte or any other control
// byte passes through unchanged.
std::string escapeForIni(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  for (char c : json) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeForIni(std::string_view json) { return escapeForIni(json); }

std::string GetSettingsJson() {
  if (!OpenEncryptedSettings(SettingsKey(), IniFile(), 0)) return {};
  std::string json = SettingsToJson();
  CloseEncryptedSettings(SettingsKey(), 0);
  return json;
}

std::string SettingsToJson() {
  std::string out = "{";
  const auto sections = IniSections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto &section = sections[i];
    if (i == 0) {  // the keys outside any group
      appendKeys(out, section);
      continue;
    }
    // This check skips only an exact-case match, whereas SettingsFromJson compares folded names.
    if (section.name == kCryptGroup) continue;
    // FoldCase keeps the byte length, so the position found in the folded name also indexes the
    // original name.
    if (const size_t pos = FoldCase(section.name).find("array"); pos != std::string::npos) {
      appendArrayGroup(out, section, pos);
      continue;
    }
    appendJsonString(out, section.name);
    out += ":{";
    appendKeys(out, section);
    removeTrailingCommas(out);
    out += "},";
  }
  // Drops the comma after the last member; a file with no keys and no groups gives {}.
  removeTrailingCommas(out);
  out += '}';
  return out;
}

int SettingsFromJson(const std::string &json) {
  // The JSON reader would stop at a zero byte and ignore what follows it.
  if (json.find('\0') != std::string::npos) return 0;
  const auto root = nlohmann::ordered_json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return 0;
  const std::string cryptGroup = FoldCase(kCryptGroup);
  const auto text = [](const nlohmann::ordered_json &v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  bool stored = true;
  for (const auto &[name, value] : root.items()) {
    if (FoldCase(name) == cryptGroup) continue;
    if (value.is_object()) {
      IniSelectGroup(name);
      // The write comes before "&& stored", so the remaining keys are still written after a
      // failure, and the first false sticks.
      for (const auto &[key, item] : value.items()) stored = IniWriteString(key, text(item)) && stored;
    } else {
      // The keyless group is selected again for each such member, because an earlier object member
      // may have switched groups.
      IniSelectGroup("");
      stored = IniWriteString(name, text(value)) && stored;
    }
  }
  if (!stored) WriteLog("Settings import refused: a name or value cannot be kept in the settings file");
  return stored ? 1 : 0;
}

int ImportSettingsJson(const std::string &json) {
  // Create starts an empty working copy, so the import replaces the file rather than merging into
  // it. The parse result is passed to Close as its save flag, and success also needs saved to come
  // back true.
  if (!CreateEncryptedSettings(SettingsKey(), IniFile(), 0)) return 0;
  const int result = SettingsFromJson(json);
  bool saved = false;
  CloseEncryptedSettings(SettingsKey(), result, &saved);
  return result == 1 && saved ? 1 : 0;
}

std::string WriteIniJson(const std::string &group, const std::string &key, const std::string &json) {
  if (group.empty()) return "ERROR error while trying to write into ini. No group was specified!";
  if (key.empty()) return "ERROR error while trying to write to group " + group + " into ini. No field was specified!";
  if (json.empty()) {
    return "ERROR error while trying to write field " + key + " in group " + group + " into ini. No JSON was specified!";
  }
  // Built up front, so the open and save failures report the same text, which includes the raw
  // JSON.
  const std::string failed = "ERROR error while trying to write field " + key + " in group " + group + " into ini with value " + json;
  if (!OpenEncryptedSettings(SettingsKey(), IniFile(), 0)) return failed;
  IniSelectGroup(group);
  // Escaping keeps line breaks and quotes of the JSON inside the one stored value.
  const bool written = IniWriteString(key, escapeForIni(json));
  bool saved = false;
  CloseEncryptedSettings(SettingsKey(), written ? 1 : 0, &saved);
  // A failed write passes 0 to Close, so saved stays false and the failure text is returned.
  return saved ? "OK" : failed;
}

std::string SetAudioSetting(const std::string &key, const std::string &json, int notify) {
  std::string result = WriteIniJson("Audio", key, json);
  // Posts only after a successful save with notify nonzero; a failed post is only logged and does
  // not change the returned text.
  if (result == "OK" && notify != 0 && !PostCustomEvent(Event_SoundDeviceChanged_ByUser)) {
    WriteLog("Event_SoundDeviceChanged_ByUser not posted: no main loop");
  }
  return result;
}
