// The reseller's device branding from the CRM, with its logo cached beside the settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "portal/device_branding_record.h"
#include "portal/page_readers.h"

struct BrandingNumbers {
  int64_t resellerNumber = 0;
  int64_t customerNumber = 0;
};

using ESPOCRM_Get_DeviceBranding_Res_Structure = portal::BrandingSearchAnswer;

// Searches the CRM for the one record of `numbers`. The result is refilled only from a status
// 200 answer that is JSON; `answered` (may be null) tells whether such an answer came. 1 when
// result.total is 1 afterwards.
int ESPOCRM_Get_DeviceBranding(const std::string &host, const std::string &apiKey, const BrandingNumbers &numbers,
                               ESPOCRM_Get_DeviceBranding_Res_Structure &result, bool *answered = nullptr);

// The logo's SVG text, or nullopt unless the CRM answered 200 with an SVG image.
std::optional<std::string> ESPOCRM_Get_Image(const std::string &host, const std::string &apiKey, const std::string &id,
                                             const std::string &size);

// Looks up the branding of reseller and customer (falling back to the reseller's own record),
// caches its logo as "<name>.svg" in the settings folder (0600, replaced atomically; "/" in the
// name becomes "_") and sets `branding`. The portal address is made https ("https://" put in
// front when it has no scheme; a record naming another scheme keeps the previous address).
// When the CRM answered both searches without a single record, the portal address becomes
// DefaultPortalUrl; when it could not be asked (unreachable, a status other than 200, no JSON),
// a non-empty portal address is kept and only an empty one becomes DefaultPortalUrl. In all cases
// MainSettings' pbx becomes branding.wexapbxurl. 1 when a record was found, else 0.
int LoadDeviceBranding(int64_t resellerNumber, int64_t customerNumber, ESPOCRM_DeviceBranding_Structure &branding);

namespace portal {
// "file://" + the path with every byte outside the unreserved set and "/" percent-encoded.
std::string FileUrl(const std::string &absolutePath);
// The CRM's search expression for one reseller and customer, as one line of JSON.
std::string BrandingSearchExpression(const BrandingNumbers &numbers);
}  // namespace portal
