// LOGIN/LOGOUT settings and the provisioning payload import.
#include "portal/login_settings.h"

#include <nlohmann/json.hpp>

#include "core/encrypted_settings.h"
#include "core/ini_file.h"
#include "core/log.h"
#include "core/settings_secrets.h"
#include "platform/aes128_cbc.h"
#include "platform/base64.h"
#include "platform/deployment_settings.h"
#include "portal/json_values.h"
#include "portal/portal_session.h"

namespace {

constexpr size_t kMaxCipherBytes = 1024;

// Runs `write` between opening and closing the encrypted settings with the settings key. When the
// open gives 0 it returns false without calling `write`. Otherwise it returns whether the close
// reported the file saved, so each caller's writes land in one open/close pair.
bool writeSettings(const std::function<void()> &write) {
  if (OpenEncryptedSettings(SettingsKey(), IniFile(), 0) == 0) return false;
  write();
  bool saved = false;
  CloseEncryptedSettings(SettingsKey(), 1, &saved);
  return saved;
}

// Writes the account fields to group Account; ClearLoginSettings passes a default-constructed
// record to blank them all at once.
void writeAccount(const QRCodeData_Structure &a) {
  IniSelectGroup("Account");
  IniWriteString("Domain", a.domain);
  IniWriteString("Account", a.account);
  IniWriteString("AccountPassword", a.accountPassword);
  IniWriteString("Extension", a.extension);
  IniWriteString("Customer", a.customer);
  IniWriteString("Reseller", a.reseller);
}

}  // namespace

int SaveLoginSettings(const Credentials_Structure &credentials, int remember) {
  WriteLog(credentials.pbx);
  PortalSession session;
  // The login comes first: when it fails the function returns 0 before the settings file is
  // opened, so nothing is written.
  if (CustomerPortalLogin(session, credentials, true) == 0) return 0;
  const bool saved = writeSettings([&] {
    IniSelectGroup("Main");
    IniWriteString("Reseller", "kalmi");
    IniSelectGroup("User");
    IniWriteString("PBX", credentials.pbx);
    IniWriteString("Username", remember != 0 ? credentials.username : std::string());
    IniWriteString("Password", remember != 0 ? credentials.password : std::string());
    IniWriteString("Remember", remember != 0 ? "1" : "0");
  });
  // A failed save is only logged; the result still reports the successful login as 1.
  if (!saved) WriteLog("SaveLoginSettings: the login could not be stored");
  return 1;
}

int ClearLoginSettings() {
  return writeSettings([] {
           IniSelectGroup("User");
           IniWriteString("Username", "");
           IniWriteString("Password", "");
           IniWriteString("Remember", "0");
           IniWriteString("PBX", "");
           writeAccount(QRCodeData_Structure{});
         })
             ? 1
             : 0;
}

int DecryptQRCode(const std::string &payload, const Credentials_Structure &) {
  const auto &deployment = platform::deploymentSettings();
  const auto key = deployment.bytes16("PayloadKey");
  const auto iv = deployment.bytes16("PayloadIv");
  if (!key || !iv) {
    WriteLog("DecryptQRCode: PayloadKey or PayloadIv missing in the deployment settings");
    return 0;
  }
  const auto cipher = platform::base64Decode(payload);
  // AES-CBC works on 16-byte blocks, so empty, oversized or unaligned cipher text is refused
  // before decrypting. For example, 40 decoded bytes stop here, while 48 go on.
  if (!cipher || cipher->empty() || cipher->size() > kMaxCipherBytes || cipher->size() % 16 != 0) return 0;
  const auto plain = platform::aes128CbcDecryptPkcs7(*key, *iv, *cipher);
  if (!plain) return 0;
  // Any byte below 32, including tabs and NUL, refuses the payload before the JSON parser sees it.
  for (unsigned char c : *plain)
    if (c < 32) return 0;  // the payload is one line of compact JSON
  // Non-throwing parse: text that is not JSON yields a discarded value instead of an exception.
  const auto json = nlohmann::json::parse(*plain, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return 0;
  QRCodeData_Structure account;
  account.domain = portal::JsonTextOf(portal::JsonMember(json, "domain"));
  account.account = portal::JsonTextOf(portal::JsonMember(json, "account"));
  account.accountPassword = portal::JsonTextOf(portal::JsonMember(json, "accountPassword"));
  account.extension = portal::JsonTextOf(portal::JsonMember(json, "extension"));
  account.timestamp = portal::JsonTextOf(portal::JsonMember(json, "timestamp"));
  account.customer = portal::JsonTextOf(portal::JsonMember(json, "customer"));
  account.reseller = portal::JsonTextOf(portal::JsonMember(json, "reseller"));
  // Missing members and non-string values come back empty from JsonTextOf, so they are refused
  // here too.
  if (account.domain.empty() || account.account.empty() || account.accountPassword.empty()) return 0;
  // The file is written before AccountSettings is assigned, so a failed write returns -1 with the
  // in-memory account untouched.
  if (!writeSettings([&] { writeAccount(account); })) {
    WriteLog("DecryptQRCode: the account could not be stored");
    return -1;
  }
  AccountSettings = account;
  return 1;
}
