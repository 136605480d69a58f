// MainSettings, AccountSettings, the first-run defaults and the operation table.
#include "core/main_settings.h"

#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/settings_secrets.h"

// Shared by all threads; the Title, Credentials and DeviceBranding accessors below take m_mutex
// and return their values by value, so a caller keeps its own copy while another thread sets a new
// one.
MainSettings_Structure MainSettings;
QRCodeData_Structure AccountSettings;
WebUISettings_Structure WebUISettings;

namespace {

// Written at start-up before other threads run; read by LoadMainSettings on the same thread.
MainSettingsOperations g_portalOperations;

// Runs only from LoadMainSettings while the encrypted settings are open, when Main/Reseller reads
// empty; since it writes Reseller as "kalmi", the next start finds it set and skips this. It
// leaves group WebUI selected, so the caller selects User next.
void writeFirstRunDefaults() {
  IniSelectGroup("Main");
  IniWriteString("Reseller", "kalmi");
  IniWriteString("ResellerVariant", "kalmi");
  IniSelectGroup("User");
  for (const char *key : {"PBX", "Username", "Password"}) IniWriteString(key, "");
  IniSelectGroup("Account");
  for (const char *key : {"Domain", "Account", "AccountPassword", "Extension"}) IniWriteString(key, "");
  IniSelectGroup("Audio");
  for (const char *key : {"HeadphoneDevice", "SpeakerDevice", "MicDevice", "RingingDevice"}) IniWriteString(key, "-1");
  IniSelectGroup("WebUI");
  IniWriteString("Language", "de");
  IniWriteString("UseDarkTheme", "0");
}

}  // namespace

std::string MainSettings_Structure::Title() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_title;
}

void MainSettings_Structure::SetTitle(const std::string &title) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_title = title;
}

Credentials_Structure MainSettings_Structure::Credentials() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_credentials;
}

void MainSettings_Structure::SetCredentials(const Credentials_Structure &credentials) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_credentials = credentials;
}

// `change` runs with m_mutex held, so reading, changing and storing the credentials is one step
// that no SetCredentials from another thread can split.
void MainSettings_Structure::UpdateCredentials(const std::function<void(Credentials_Structure &)> &change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  change(m_credentials);
}

ESPOCRM_DeviceBranding_Structure MainSettings_Structure::DeviceBranding() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deviceBranding;
}

void MainSettings_Structure::SetDeviceBranding(const ESPOCRM_DeviceBranding_Structure &branding) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deviceBranding = branding;
}

// GetExtensions and GetSettingsKey are cleared here because LoadMainSettings fills both with this
// file's functions, whatever the caller passed.
void RegisterPortalOperations(const MainSettingsOperations &operations) {
  g_portalOperations = operations;
  g_portalOperations.GetExtensions = nullptr;
  g_portalOperations.GetSettingsKey = nullptr;
}

// Always returns 0. The title and Operations are set even when the settings do not open; only the
// User and Account values then keep their defaults.
int LoadMainSettings(MainSettings_Structure &settings) {
  const std::string title = "Kalmi Dialcraft";
  settings.SetTitle(title);
  const std::string key = SettingsKey();
  if (OpenEncryptedSettings(key, IniFile(), 0)) {
    IniSelectGroup("Main");
    const std::string reseller = IniReadString("Reseller", "");
    // WebSocketPort is emptied at every start; StorePort writes the new port once the UI server
    // listens.
    IniWriteString("WebSocketPort", "");
    IniWriteString("Title", title);
    if (reseller.empty()) writeFirstRunDefaults();

    IniSelectGroup("User");
    Credentials_Structure credentials;
    credentials.username = IniReadString("Username", "");
    WriteLog("Username: " + credentials.username);
    credentials.password = IniReadString("Password", "");
    credentials.pbx = IniReadString("PBX", "");
    WriteLog("PBX: " + credentials.pbx);
    settings.SetCredentials(credentials);

    IniSelectGroup("Account");
    AccountSettings.domain = IniReadString("Domain", "");
    AccountSettings.account = IniReadString("Account", "");
    AccountSettings.accountPassword = IniReadString("AccountPassword", "");
    AccountSettings.extension = IniReadString("Extension", "");
    AccountSettings.customer = IniReadString("Customer", "");
    AccountSettings.reseller = IniReadString("Reseller", "");
    // Closed with 1 because Title and WebSocketPort were written above; ReadStartupSettings, which
    // only reads, closes with 0.
    CloseEncryptedSettings(key, 1);
  }

  MainSettingsOperations ops = g_portalOperations;
  ops.GetExtensions = GetExtensions;
  ops.GetSettingsKey = GetSettingsKey;
  settings.Operations = std::move(ops);
  return 0;
}

std::string GetSettingsKey() { return SettingsKey(); }

// Always yields exactly one extension, built from AccountSettings with transport "udp", and
// returns 1 even when those fields are empty.
int GetExtensions(std::vector<Extension_Structure> &list) {
  list.clear();
  list.push_back({AccountSettings.domain, AccountSettings.account, AccountSettings.extension,
                  AccountSettings.accountPassword, "udp"});
  return 1;
}
