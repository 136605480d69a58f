/*
 * Converts a chosen sound device between its record and the escaped JSON text kept in the settings
 * file. ParseStoredDeviceText undoes the settings escapes with UnescapeStoredText and reads the
 * JSON with readDevice. If that fails, it retries with only the quote escapes removed, and after
 * that it falls back to defaultDevice. StoredDeviceSettingText escapes the device's JSON text with
 * EscapeForIni, which UnescapeStoredText reverses.
 */
#include "core/runtime/stored_device_text.h"

#include <nlohmann/json.hpp>

#include "core/settings_json.h"

namespace {

// The record is reset before it is filled, so a missing or wrongly typed member keeps its default.
// Any JSON object returns true, even one holding none of the four members.
bool readDevice(const std::string &json, AudioDevice_Structure &device) {
  nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return false;
  device = AudioDevice_Structure{};
  if (auto it = root.find("id"); it != root.end() && it->is_number()) device.id = it->get<int64_t>();
  if (auto it = root.find("name"); it != root.end() && it->is_string()) device.name = it->get<std::string>();
  if (auto it = root.find("fullName"); it != root.end() && it->is_string()) device.fullName = it->get<std::string>();
  if (auto it = root.find("volume"); it != root.end() && it->is_number()) device.volume = it->get<double>();
  return true;
}

AudioDevice_Structure defaultDevice(int64_t id) {
  AudioDevice_Structure device;
  device.id = id;
  device.name = "Default";
  device.fullName = "Default";
  device.volume = 1.0;
  return device;
}

}  // namespace

std::string UnescapeStoredText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[i + 1];
    char c = 0;
    switch (next) {
      case 'a': c = '\a'; break;
      case 'b': c = '\b'; break;
      case 't': c = '\t'; break;
      case 'n': c = '\n'; break;
      case 'v': c = '\v'; break;
      case 'f': c = '\f'; break;
      case 'r': c = '\r'; break;
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
    }
    // An unknown escape keeps its backslash and does not skip, so the next pass copies the letter:
    // "\x" stays "\x".
    if (c == 0) {
      out += '\\';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string StoredDeviceSettingText(const AudioDevice_Structure &device) {
  return EscapeForIni(StoredAudioDeviceText(device));
}

AudioDevice_Structure ParseStoredDeviceText(const std::string &stored, int64_t defaultId) {
  if (stored.empty() || stored == "-1") return defaultDevice(defaultId);
  AudioDevice_Structure device;
  if (readDevice(UnescapeStoredText(stored), device)) return device;
  // Earlier versions undid only the quote escapes (and wrote names without JSON escaping).
  std::string legacy;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Drops only each backslash that stands before a quote; "\\" stays two backslashes.
    if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == '"') continue;
    legacy += stored[i];
  }
  if (readDevice(legacy, device)) return device;
  return defaultDevice(defaultId);
}
