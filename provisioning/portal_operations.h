// The page operations of the provisioning tool: one page request each, read by portal_pages.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "provisioning/portal_connection.h"
#include "provisioning/provisioning_session.h"

namespace provisioning {

// Reads the logged-in reseller's id from the home page into session.resellerId (kept when the
// page has none). True when resellerId is non-empty afterwards. Main thread, after login.
bool LoadHomePage(PortalConnection &connection, ProvisioningSession &session);

// Reads the own reseller's name into session.resellerName. True when it is non-empty afterwards.
bool LoadResellerName(PortalConnection &connection, ProvisioningSession &session);

// Appends the own reseller (resellerId, resellerName), then the resellers of the list page.
// True when the list then holds more than one entry. Loader thread only.
bool LoadResellers(PortalConnection &connection, ProvisioningSession &session);

// Appends the customers of `reseller` read from its customer-list page. False when the page
// request failed (nothing appended then), so the caller can offer the load again later.
bool LoadCustomers(PortalConnection &connection, ResellerEntry &reseller);

// Replaces `extensions` by the extension table of customer `customerId`. False when the page
// request failed; the list is left as it was then.
bool LoadCustomerExtensions(PortalConnection &connection, std::string_view customerId,
                            EntryList<ExtensionEntry> &extensions);

// The outcome of a password fetch.
struct AccountPassword {
  enum class Kind {
    Found,       // the page shows a non-empty password
    EmptyCell,   // the page shows the password cell, and it is empty
    NotFound,    // no password cell: request failed, or the session is no longer accepted
  };
  Kind kind = Kind::NotFound;
  std::string password;  // entity-decoded; set with Found
};

// Fetches the SIP password of phone account `accountId`. Main thread.
AccountPassword LoadAccountPassword(PortalConnection &connection, std::string_view accountId);

}  // namespace provisioning
