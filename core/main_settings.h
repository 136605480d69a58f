// The softphone's central settings records, their first-run defaults and the operation table.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "portal/device_branding_record.h"

// Records of the portal integration that only travel through the operation table here.
struct Contact_Structure;
struct History_Structure;

// The customer portal's base address and the user's portal login.
struct Credentials_Structure {
  std::string pbx;
  std::string username;
  std::string password;
};

// A SIP account as the provisioning payload carries it; also the layout of AccountSettings.
struct QRCodeData_Structure {
  std::string domain;
  std::string account;
  std::string accountPassword;
  std::string extension;
  std::string timestamp;  // never stored in the settings file
  std::string customer;   // decimal text
  std::string reseller;   // decimal text
};

// One element of the USEREXT answer.
struct Extension_Structure {
  std::string domain;
  std::string account;
  std::string extension;
  std::string password;
  std::string transport;
};

// Window geometry and user-interface choices read at start-up.
struct WebUISettings_Structure {
  int64_t XPos = 0;
  int64_t YPos = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Language;
  std::string UseDarkTheme;
  int NetworkMode = 0;  // bit 0x10000000: the UI server listens on IPv6
};

// The operations that requests call through MainSettings. An empty slot means that the
// subsystem providing it is not part of this build: callers test the slot and answer an error
// instead of calling it. Credentials are passed as copies taken with MainSettings.Credentials();
// LoadDeviceBranding fills the given record, and its caller stores it with SetDeviceBranding.
struct MainSettingsOperations {
  std::function<int(const std::string &payload, const Credentials_Structure &credentials)> DecryptQRCode;
  std::function<int(const Credentials_Structure &credentials, int remember)> SaveLoginSettings;
  std::function<int()> ClearLoginSettings;
  std::function<int(std::vector<Extension_Structure> &list)> GetExtensions;
  std::function<int(std::vector<Contact_Structure> &list, const Credentials_Structure &credentials)> LoadContacts;
  std::function<int(std::vector<Contact_Structure> &list, const Credentials_Structure &credentials)> LoadColleagueContacts;
  std::function<int(std::vector<Contact_Structure> &list, const Credentials_Structure &credentials)> LoadContactsCsv;
  std::function<int(std::vector<History_Structure> &list, int64_t date, const Credentials_Structure &credentials,
                    const std::string &unused)>
      LoadHistory;
  std::function<int(std::vector<History_Structure> &list, const Credentials_Structure &credentials)> LoadRecentCalls;
  std::function<std::string()> GetSettingsKey;
  std::function<int(int64_t resellerNumber, int64_t customerNumber, ESPOCRM_DeviceBranding_Structure &branding)>
      LoadDeviceBranding;
};

// The product title, the portal credentials and the branding record, read and replaced from
// several threads (UI requests, pollers, main thread): one mutex guards all three, and readers
// get copies, so nobody sees a half-replaced text. `Operations` is filled once by
// LoadMainSettings before other threads start and only read afterwards.
class MainSettings_Structure {
 public:
  std::string Title() const;
  void SetTitle(const std::string &title);

  Credentials_Structure Credentials() const;
  void SetCredentials(const Credentials_Structure &credentials);
  // Changes some fields in one step, under the lock (`change` must not block or call back).
  void UpdateCredentials(const std::function<void(Credentials_Structure &)> &change);

  ESPOCRM_DeviceBranding_Structure DeviceBranding() const;
  void SetDeviceBranding(const ESPOCRM_DeviceBranding_Structure &branding);

  MainSettingsOperations Operations;

 private:
  mutable std::mutex m_mutex;  // guards m_title, m_credentials, m_deviceBranding
  std::string m_title;
  Credentials_Structure m_credentials;
  ESPOCRM_DeviceBranding_Structure m_deviceBranding;
};

// Process-wide records. AccountSettings and WebUISettings are only used on the UI server's
// event thread once start-up (main thread, before other threads) has filled them.
extern MainSettings_Structure MainSettings;
extern QRCodeData_Structure AccountSettings;
extern WebUISettings_Structure WebUISettings;

// Hands in the operations of the portal integration (DecryptQRCode, SaveLoginSettings,
// ClearLoginSettings, LoadContacts, LoadColleagueContacts, LoadContactsCsv, LoadHistory,
// LoadRecentCalls, LoadDeviceBranding; other slots are ignored) for LoadMainSettings to put
// into the table. Call before LoadMainSettings; main thread.
void RegisterPortalOperations(const MainSettingsOperations &operations);

// Start-up, main thread, before other threads exist: sets the title, writes the first-run
// defaults when Main/Reseller is empty, reads the credentials and the SIP account, rewrites the
// settings file, and fills the operation table. When the settings cannot be opened nothing is
// read or written, and the table is filled all the same. Returns 0.
int LoadMainSettings(MainSettings_Structure &settings);

// A copy of the settings key. Any thread.
std::string GetSettingsKey();

// Empties `list` and appends the one extension of AccountSettings (transport "udp"). Returns 1.
int GetExtensions(std::vector<Extension_Structure> &list);
