// Reads the settings key and vector from the deployment settings and checks their sizes.
#include "core/settings_secrets.h"

#include "core/log.h"
#include "platform/deployment_settings.h"

namespace {

struct Secrets {
  std::string key;
  std::string iv;
};

// Function-local static: both values are read on the first call only, and the language makes that
// initialisation thread-safe.
const Secrets &secrets() {
  static const Secrets s{platform::deploymentSettings().value("SettingsKey"),
                         platform::deploymentSettings().value("SettingsIV")};
  return s;
}

}  // namespace

const std::string &SettingsKey() { return secrets().key; }
const std::string &SettingsIV() { return secrets().iv; }

bool CheckSettingsSecrets(const std::string &key) {
  const bool keyOk = key.size() == 16;
  const bool ivOk = SettingsIV().size() == 16;
  if (keyOk && ivOk) return true;
  // The key is named first when both are wrong. Only the deployment error text is appended, never
  // the key or vector.
  std::string what = !keyOk ? "the settings key is not 16 single-byte characters"
                            : "the settings vector (SettingsIV) is not 16 bytes";
  if (const auto &err = platform::deploymentSettingsError(); !err.empty()) what += " (" + err + ")";
  WriteLog("Settings file not used: " + what);
  return false;
}
