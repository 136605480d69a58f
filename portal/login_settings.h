// The LOGIN and LOGOUT operations on the settings file, and the provisioning payload import.
#pragma once

#include <string>

#include "core/main_settings.h"

// Logs in with `credentials` (a portal session that becomes the shared session) and, when the
// login succeeds, stores Main/Reseller, User/PBX and, with remember not 0, the user name and
// password (else empty ones) and User/Remember. 1 when the login succeeded, else 0 with the
// settings untouched. UI request worker.
int SaveLoginSettings(const Credentials_Structure &credentials, int remember);

// Blanks the stored login and SIP account. 1 when the settings were opened and written.
int ClearLoginSettings();

// Imports a provisioning payload (Base64 of AES-128-CBC with PKCS#7 padding, key and vector
// from the deployment settings PayloadKey and PayloadIv): only the real cipher text is
// decrypted and its padding checked, and only a JSON object with non-empty domain, account and
// accountPassword replaces AccountSettings and the group Account of the settings file. Returns
// 1 when taken over and saved; 0 when refused (nothing changed); -1 when the payload was good
// but the settings file could not be written (AccountSettings then unchanged as well). Never
// logs the payload or anything decrypted.
int DecryptQRCode(const std::string &payload, const Credentials_Structure &unused);
