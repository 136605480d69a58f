// One branding record of the CRM (application name, colours, addresses, imprint, logo).
#pragma once

#include <cstdint>
#include <string>

// Members in the CRM's order; names are the JSON member names. Integers are 64-bit signed.
struct ESPOCRM_DeviceBranding_Structure {
  std::string id;
  std::string name;
  int64_t deleted = 0;
  std::string description;
  std::string createdAt;
  std::string modifiedAt;
  std::string wexapbxurl;          // base address of the customer portal
  std::string wexawebsiteurl;
  std::string wexahelpurl;
  std::string wexaimpressum;
  std::string wexaanwendungsname;  // the reseller's application name
  std::string wexafarbehell;
  std::string wexafarbedunkel;
  int64_t wexaresellernumber = 0;
  int64_t wexacustomernumber = 0;
  std::string createdById;
  std::string createdByName;
  std::string modifiedById;
  std::string modifiedByName;
  std::string assignedUserId;
  std::string assignedUserName;
  std::string accountId;
  std::string accountName;
  std::string wexaLogoId;
  std::string wexaLogoName;
  std::string wexaLogo;            // "file://" address of the cached logo, or empty
};
