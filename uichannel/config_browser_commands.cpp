// Branches for the settings as JSON, function keys, language, theme, the portal view and the browser.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "core/settings_json.h"
#include "uichannel/request_commands.h"
#include "uichannel/request_dispatcher.h"

namespace {

const char *const FunctionKeyGroup = "FunctionKeyArray_label_value";

std::optional<nlohmann::json> parseJson(const std::string &text) {
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  return root;
}

// A member's text, or "" when it is missing or not a string.
std::string memberText(const nlohmann::json &object, const char *name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member's integer, truncated toward zero and clamped to +-ExternalBrowserMaximum; 0 when it
// is missing or not a number.
int64_t memberCoordinate(const nlohmann::json &object, const char *name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0;
  const double limit = double(ExternalBrowserMaximum);
  if (it->is_number_integer()) {
    const auto value = it->is_number_unsigned() ? std::min<uint64_t>(it->get<uint64_t>(), ExternalBrowserMaximum)
                                                : std::clamp<int64_t>(it->get<int64_t>(), -ExternalBrowserMaximum,
                                                                      ExternalBrowserMaximum);
    return int64_t(value);
  }
  const double value = it->get<double>();
  if (std::isnan(value)) return 0;
  return int64_t(std::clamp(std::trunc(value), -limit, limit));
}

std::string trimBlanks(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct FunctionKey_Structure {
  std::string label;
  std::string value;
};

// The root as a list of function keys: one per array element (an element that is no object
// gives empty fields); a root that is no array gives an empty list.
std::vector<FunctionKey_Structure> readFunctionKeys(const nlohmann::json &root) {
  std::vector<FunctionKey_Structure> keys;
  if (!root.is_array()) return keys;
  for (const auto &element : root) {
    FunctionKey_Structure key;
    if (element.is_object()) {
      key.label = memberText(element, "label");
      key.value = memberText(element, "value");
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Whether every key can be stored as a settings line that reads back the same (no empty label,
// no line break, zero byte, "=" or leading "[" or ";" in a label, no line break or zero byte in
// a value): checked on a scratch document by the settings file's own rules.
bool functionKeysStorable(const std::vector<FunctionKey_Structure> &keys) {
  IniDocument scratch;
  scratch.selectGroup(FunctionKeyGroup);
  return std::all_of(keys.begin(), keys.end(),
                     [&scratch](const FunctionKey_Structure &key) { return scratch.write(trimBlanks(key.label), key.value); });
}

bool allowedUrlScheme(const std::string &url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (const char *scheme : {"http://", "https://", "mailto:", "tel:"})
    if (lower.rfind(scheme, 0) == 0) return true;
  return false;
}

bool holdsControlCharacter(const std::string &text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

bool WriteSettings(const std::function<bool()> &write) {
  const std::string key = GetSettingsKey();
  if (!OpenEncryptedSettings(key, IniFile(), 0)) return false;
  const bool written = write();
  bool saved = false;
  CloseEncryptedSettings(key, written ? 1 : 0, &saved);
  return written && saved;
}

std::string GetConfigBranch(const std::string &, RequestArguments &) {
  const std::string json = GetSettingsJson();
  return json.empty() ? "ERROR Loading ini failed" : "OK " + json;
}

std::string SetConfigBranch(const std::string &, RequestArguments &arguments) {
  return ImportSettingsJson(Argument(arguments, 0)) == 1 ? "OK" : "ERROR Saving ini failed";
}

std::string FunctionKeysBranch(const std::string &, RequestArguments &arguments) {
  const std::string &a0 = Argument(arguments, 0);
  WriteLog(a0);
  const std::optional<nlohmann::json> root = parseJson(a0);
  if (!root) return "ERROR function key JSON not valid";
  const std::vector<FunctionKey_Structure> keys = readFunctionKeys(*root);
  // Refused before the group is touched, so the stored keys stay as they were.
  if (!functionKeysStorable(keys)) return "ERROR functionkeys not stored";
  const bool stored = WriteSettings([&keys] {
    IniRemoveGroup(FunctionKeyGroup);
    IniSelectGroup(FunctionKeyGroup);
    bool all = true;
    for (const auto &key : keys) all = IniWriteString(trimBlanks(key.label), key.value) && all;
    // An empty list still leaves the (empty) group behind, as a later read expects.
    return all;
  });
  return stored ? "OK" : "ERROR functionkeys not stored";
}

std::string WebUiSettingBranch(const std::string &command, RequestArguments &arguments) {
  const bool language = command == "LANGUAGE";
  const std::string &a0 = Argument(arguments, 0);
  WriteLog(a0);
  const std::optional<nlohmann::json> root = parseJson(a0);
  if (!root) return language ? "ERROR language JSON not valid" : "ERROR theme JSON not valid";
  const std::string value = root->is_string() ? root->get<std::string>() : std::string();
  const bool stored = WriteSettings([&] {
    IniSelectGroup("WebUI");
    return IniWriteString(language ? "Language" : "UseDarkTheme", value);
  });
  if (stored) return "OK";
  return language ? "ERROR language not stored" : "ERROR theme not stored";
}

std::string ExternalBrowserBranch(const std::string &, RequestArguments &arguments) {
  const std::string &a0 = Argument(arguments, 0);
  WriteLog(a0);
  const std::optional<nlohmann::json> root = parseJson(a0);
  if (!root) return "OK";
  ExternalBrowser_Structure placement;
  if (root->is_object()) {
    placement.width = std::max<int64_t>(0, memberCoordinate(*root, "width"));
    placement.height = memberCoordinate(*root, "height");
    placement.top = memberCoordinate(*root, "top");
    placement.left = memberCoordinate(*root, "left");
  }
  const bool hide = placement.height == -1;
  if (!hide) placement.height = std::max<int64_t>(0, placement.height);
  StoreExternalBrowser(placement);
  if (!PostCustomEvent(Event_PortalView, 0, 0, hide ? 1 : 0)) WriteLog("Event_PortalView not posted: no main loop");
  return "OK";
}

std::string OpenUrlBranch(const std::string &, RequestArguments &arguments) {
  const std::string &url = Argument(arguments, 0);
  WriteLog(url);
  if (url.empty()) return "ERROR no url found!";
  // Only addresses a browser or a mail or phone program should get; never an option for the
  // opener ("-..."), never a file or a program.
  if (!allowedUrlScheme(url) || holdsControlCharacter(url)) return "ERROR url not allowed";
  CallOpenUrlOperation(url);
  return "OK";
}
