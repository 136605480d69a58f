// The page operations of the provisioning tool.
#include "provisioning/portal_operations.h"

#include "provisioning/portal_pages.h"

namespace provisioning {

bool LoadHomePage(PortalConnection &connection, ProvisioningSession &session) {
  // The home page is asked for with the login page as Referer; a page without an id leaves any
  // earlier resellerId in place.
  if (const auto page = connection.page("/home/", PageReferer::LoginPage)) {
    if (std::string id = ReadHomeResellerId(*page); !id.empty()) session.resellerId = std::move(id);
  }
  return !session.resellerId.empty();
}

bool LoadResellerName(PortalConnection &connection, ProvisioningSession &session) {
  const std::string path = "/reseller/reseller/" + PercentEncodeComponent(session.resellerId) + "/";
  if (const auto page = connection.page(path, PageReferer::HomePage)) {
    if (std::string name = ReadResellerName(*page); !name.empty()) session.resellerName = std::move(name);
  }
  return !session.resellerName.empty();
}

bool LoadResellers(PortalConnection &connection, ProvisioningSession &session) {
  // The own reseller goes in first, so the list always holds one entry and the result is true only
  // when the page added at least one more.
  session.resellers.append(ResellerEntry{session.resellerId, session.resellerName, {}, {}});
  const std::string path =
      "/reseller/reseller/reseller/" + PercentEncodeComponent(session.resellerId) + "/?sort_by=&limit=1000";
  if (const auto page = connection.page(path, PageReferer::HomePage)) {
    for (ResellerEntry &entry : ReadResellerList(*page)) session.resellers.append(std::move(entry));
  }
  return session.resellers.size() > 1;
}

bool LoadCustomers(PortalConnection &connection, ResellerEntry &reseller) {
  const std::string path = "/customer/customer/reseller/" + PercentEncodeComponent(reseller.id) +
                           "/?limit=1000&reseller_name=" + PercentEncodeComponent(reseller.name);
  const auto page = connection.page(path, PageReferer::HomePage);
  if (!page) return false;
  for (CustomerEntry &entry : ReadCustomerList(*page, reseller.id)) reseller.customers.append(std::move(entry));
  return true;
}

bool LoadCustomerExtensions(PortalConnection &connection, std::string_view customerId,
                            EntryList<ExtensionEntry> &extensions) {
  const std::string path = "/customer/customer/" + PercentEncodeComponent(customerId) + "/load/extensions/?limit=1000";
  const auto page = connection.page(path, PageReferer::HomePage);
  if (!page) return false;
  // Cleared only after the page arrived, so a failed request leaves the earlier list.
  extensions.clear();
  for (ExtensionEntry &entry : ReadExtensionTable(*page)) extensions.append(std::move(entry));
  return true;
}

AccountPassword LoadAccountPassword(PortalConnection &connection, std::string_view accountId) {
  AccountPassword result;
  const std::string path = "/account/phoneaccount/" + PercentEncodeComponent(accountId) + "/";
  const auto page = connection.page(path, PageReferer::HomePage);
  if (!page) return result;
  const auto password = ReadAccountPassword(*page);
  if (!password) return result;
  // A present but empty cell gives EmptyCell with an empty password; a missing page or cell keeps
  // the default NotFound.
  result.kind = password->empty() ? AccountPassword::Kind::EmptyCell : AccountPassword::Kind::Found;
  result.password = *password;
  return result;
}

}  // namespace provisioning
