// The portal records as the compact JSON the user interface reads.
#pragma once

#include <string>
#include <vector>

#include "core/main_settings.h"
#include "portal/portal_records.h"

namespace portal {

std::string ContactListJson(const std::vector<Contact_Structure> &contacts);
std::string HistoryListJson(const std::vector<History_Structure> &calls);
std::string DeviceBrandingJson(const ESPOCRM_DeviceBranding_Structure &branding);
std::string CredentialsJson(const Credentials_Structure &credentials);
std::string ExtensionListJson(const std::vector<Extension_Structure> &extensions);

}  // namespace portal
