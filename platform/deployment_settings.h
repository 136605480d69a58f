// Deployment settings: keys and service addresses chosen per installation, read from a
// file shipped beside the program. Never logged.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One deployment file: lines "Name = value"; blank lines and lines starting with '#' or ';'
// are ignored; names compare exactly. A value starting with "hex:" is given as hexadecimal
// digits and stands for those bytes (for keys and vectors that are not printable text).
class DeploymentSettings {
 public:
  DeploymentSettings() = default;

  // Parses the file. On failure returns nullopt and, when `error` is given, a reason that
  // names the file and line but never a value.
  static std::optional<DeploymentSettings> load(const std::filesystem::path &file,
                                                std::string *error = nullptr);
  static std::optional<DeploymentSettings> parse(std::string_view text, std::string *error = nullptr);

  // $KALMI_DEPLOYMENT_FILE when set, else "deployment.conf" in the program's resource folder.
  static std::filesystem::path defaultPath();

  // The value (hex: decoded), or the empty text when the name is missing.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;

  // A key or vector of exactly 16 bytes, or nullopt when missing or of another length.
  std::optional<std::string> bytes16(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> m_values;
};

// The program's deployment settings, loaded once from DeploymentSettings::defaultPath() on
// first use (thread-safe). A missing or unreadable file gives empty settings; callers that
// need a value check it and fail clearly.
const DeploymentSettings &deploymentSettings();

// Why loading the default file failed, or empty when it loaded.
const std::string &deploymentSettingsError();

}  // namespace platform
