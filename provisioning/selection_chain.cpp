// The selection chain's four change handlers.
#include "provisioning/selection_chain.h"

#include "provisioning/portal_operations.h"

namespace provisioning {

std::string ResellerItemText(const ResellerEntry &entry) { return entry.name + " (" + entry.id + ")"; }

std::string CustomerItemText(const CustomerEntry &entry) { return entry.name + " (" + entry.id + ")"; }

// Without a name the item is just the number; otherwise the name follows after two spaces.
std::string ExtensionItemText(const ExtensionEntry &entry) {
  return entry.name.empty() ? entry.number : entry.number + "  (" + entry.name + ")";
}

SelectionChain::SelectionChain(ChainView &view, PortalConnection &connection, ProvisioningSession &session,
                               LoaderThreads::Poster poster)
    : m_view(view), m_connection(connection), m_session(session), m_loaders(connection, session, std::move(poster)) {}

// The walk stops at the first level that is not loaded or has no current entry, so every lower
// field stays null.
ChainSelection SelectionChain::selection() {
  ChainSelection s;
  if (!m_session.resellersLoaded.get()) return s;
  s.reseller = m_session.resellers.currentEntry();
  if (!s.reseller || !s.reseller->customersLoaded.get()) return s;
  s.customer = s.reseller->customers.currentEntry();
  if (!s.customer || !s.customer->extensionsLoaded.get()) return s;
  s.extension = s.customer->extensions.currentEntry();
  if (s.extension) s.account = s.extension->accounts.currentEntry();
  return s;
}

void SelectionChain::handleChange(ChainList list) {
  switch (list) {
    case ChainList::Reseller:
      handleResellerChange();
      break;
    case ChainList::Customer:
      handleCustomerChange();
      break;
    case ChainList::Extension:
      handleExtensionChange();
      break;
    case ChainList::Account:
      handleAccountChange();
      break;
  }
  // Clearing the failed target after every handler run means justFailed holds back a retry only in
  // the run that the loader's own posted change causes; a later change tries the load again.
  m_failedTarget = nullptr;
}

// While a loader runs, the start is dropped. Only a reseller-level one is remembered, so
// loaderFinished reposts a Reseller change and the chain is walked again from the top.
void SelectionChain::startOrDefer(ChainList level, const std::function<bool()> &start) {
  if (m_loaders.running()) {
    if (level == ChainList::Reseller) m_deferredAtReseller = true;
    return;
  }
  start();
}

void SelectionChain::loaderFinished(LoaderKind kind, bool ok) {
  m_loaders.finished();
  // The failed entry is recorded so the change event posted below does not restart the same load
  // at once.
  m_failedTarget = ok ? nullptr : m_runningTarget;
  m_runningTarget = nullptr;
  // Any loader other than Accounts, or an Accounts load during which a reseller-level start was
  // deferred, resumes from the reseller list. A plain Accounts load resumes from the customer
  // list.
  const bool resellerLevel = kind != LoaderKind::Accounts || m_deferredAtReseller;
  m_deferredAtReseller = false;
  m_view.postChange(resellerLevel ? ChainList::Reseller : ChainList::Customer);
}

void SelectionChain::handleResellerChange() {
  m_view.clearQrShown();
  if (!m_session.resellersLoaded.get()) {
    startOrDefer(ChainList::Reseller, [this] {
      // The target is set before the start so loaderFinished can tell which entry's load ended.
      m_runningTarget = &m_session;
      return m_loaders.startResellers();
    });
    return;
  }
  auto &resellers = m_session.resellers;
  // The list is filled only while it is empty; with exactly one reseller it is shown but disabled.
  if (m_view.itemCount(ChainList::Reseller) == 0) {
    for (const ResellerEntry &entry : resellers.items) m_view.addItem(ChainList::Reseller, ResellerItemText(entry));
    m_view.selectItem(ChainList::Reseller, 0);
    m_view.setListEnabled(ChainList::Reseller, resellers.size() != 1);
  }
  // The current reseller is found by matching the shown text; on duplicate texts the first wins,
  // and an unmatched text leaves the lower lists untouched.
  const std::string text = m_view.selectedText(ChainList::Reseller);
  int64_t found = -1;
  for (int64_t i = 0; i < resellers.size(); ++i) {
    if (ResellerItemText(resellers.items[static_cast<size_t>(i)]) == text) {
      found = i;
      break;
    }
  }
  if (found < 0) return;
  resellers.current = found;
  ResellerEntry &reseller = *resellers.currentEntry();
  // The lower lists are cleared before any load or refill, so they never keep entries of the
  // previous reseller.
  m_view.clearList(ChainList::Customer);
  m_view.clearList(ChainList::Extension);
  m_view.clearList(ChainList::Account);
  // After a failed load the code falls through and lists whatever entries the reseller holds, so
  // the customer handler still runs.
  if (!reseller.customersLoaded.get() && !justFailed(&reseller)) {
    startOrDefer(ChainList::Reseller, [this, &reseller] {
      m_runningTarget = &reseller;
      return m_loaders.startCustomers(reseller);
    });
    return;
  }
  for (const CustomerEntry &entry : reseller.customers.items) m_view.addItem(ChainList::Customer, CustomerItemText(entry));
  if (!reseller.customers.empty()) m_view.selectItem(ChainList::Customer, 0);
  // Posting instead of calling lets the main loop run the customer handler as its own event.
  m_view.postChange(ChainList::Customer);
}

void SelectionChain::handleCustomerChange() {
  m_view.clearQrShown();
  ResellerEntry *reseller = m_session.resellersLoaded.get() ? m_session.resellers.currentEntry() : nullptr;
  if (!reseller) return;
  // Customers still loading (a change event queued before another reseller was picked) or
  // whose load failed count as none; the list is read only once its loaded flag is set.
  auto &customers = reseller->customers;
  // For example, a change queued for reseller A but handled after reseller B was picked sees B's
  // unloaded list as count 0.
  const int64_t count = reseller->customersLoaded.get() ? customers.size() : 0;
  m_view.setListEnabled(ChainList::Customer, count > 1);
  const std::string text = m_view.selectedText(ChainList::Customer);
  int64_t found = -1;
  for (int64_t i = 0; i < count; ++i) {
    if (CustomerItemText(customers.items[static_cast<size_t>(i)]) == text) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    m_view.showPlaceholder("Kein Customer gefunden");
    m_view.setListEnabled(ChainList::Extension, false);
    m_view.setListEnabled(ChainList::Account, false);
    m_view.setCopyEnabled(false);
    return;
  }
  customers.current = found;
  CustomerEntry &customer = *customers.currentEntry();
  m_view.clearList(ChainList::Extension);
  m_view.clearList(ChainList::Account);
  int64_t extensions = 0;
  // In this branch `extensions` stays 0, so the extension list and copy are disabled until the
  // loader's reposted change refills them.
  if (!customer.extensionsLoaded.get() && !justFailed(&customer)) {
    startOrDefer(ChainList::Customer, [this, &customer] {
      m_runningTarget = &customer;
      return m_loaders.startAccounts(customer);
    });
  } else {
    extensions = customer.extensionsLoaded.get() ? customer.extensions.size() : 0;
    for (int64_t i = 0; i < extensions; ++i)
      m_view.addItem(ChainList::Extension, ExtensionItemText(customer.extensions.items[static_cast<size_t>(i)]));
    if (extensions > 0) m_view.selectItem(ChainList::Extension, 0);
    m_view.postChange(ChainList::Extension);
  }
  if (extensions <= 1) {
    m_view.setListEnabled(ChainList::Extension, false);
    m_view.setCopyEnabled(false);
  } else {
    m_view.setListEnabled(ChainList::Extension, true);
  }
}

void SelectionChain::handleExtensionChange() {
  m_view.clearQrShown();
  // An empty extension list has no selection (-1), which shows the placeholder and disables the
  // lower controls.
  if (m_view.selectedIndex(ChainList::Extension) < 0) {
    m_view.showPlaceholder("Keine Extension gefunden");
    m_view.clearList(ChainList::Account);
    m_view.setListEnabled(ChainList::Extension, false);
    m_view.setListEnabled(ChainList::Account, false);
    m_view.setCopyEnabled(false);
    return;
  }
  ResellerEntry *reseller = m_session.resellersLoaded.get() ? m_session.resellers.currentEntry() : nullptr;
  if (!reseller || !reseller->customersLoaded.get()) return;
  // Here customer and extension are taken by index, not by text; this relies on both lists being
  // filled in entry order.
  const int64_t ci = m_view.selectedIndex(ChainList::Customer);
  if (ci < 0 || ci >= reseller->customers.size()) return;
  reseller->customers.current = ci;
  CustomerEntry &customer = *reseller->customers.currentEntry();
  if (!customer.extensionsLoaded.get()) return;
  const int64_t ei = m_view.selectedIndex(ChainList::Extension);
  if (ei < 0 || ei >= customer.extensions.size()) return;
  customer.extensions.current = ei;
  ExtensionEntry &extension = *customer.extensions.currentEntry();
  m_view.clearList(ChainList::Account);
  if (extension.accounts.empty()) {
    m_view.showPlaceholder("Kein Account gefunden");
    m_view.setCopyEnabled(false);
    return;
  }
  for (const PhoneAccountEntry &account : extension.accounts.items) m_view.addItem(ChainList::Account, account.name);
  m_view.selectItem(ChainList::Account, 0);
  // A single account is still selected and the Account change is still posted; only the list and
  // copy are disabled.
  if (extension.accounts.size() == 1) {
    m_view.setListEnabled(ChainList::Account, false);
    m_view.setCopyEnabled(false);
  } else {
    m_view.setListEnabled(ChainList::Account, true);
  }
  m_view.postChange(ChainList::Account);
}

void SelectionChain::handleAccountChange() {
  m_view.clearQrShown();
  ChainSelection s = selection();
  PhoneAccountEntry *account = nullptr;
  if (s.extension) {
    const std::string text = m_view.selectedText(ChainList::Account);
    // Accounts are matched by name; on duplicates the first one wins.
    for (int64_t i = 0; i < s.extension->accounts.size(); ++i) {
      if (s.extension->accounts.items[static_cast<size_t>(i)].name == text) {
        s.extension->accounts.current = i;
        account = s.extension->accounts.currentEntry();
        break;
      }
    }
  }
  if (!account) {
    m_view.showPlaceholder("Kein Account gefunden");
    m_view.setCopyEnabled(false);
    return;
  }
  AccountPassword fetched;
  // `fetched` is filled inside the request; while it runs the window may take Quit but no chain
  // events.
  m_view.runPortalRequest([&] { fetched = LoadAccountPassword(m_connection, account->id); });
  // After Quit, whatever the request returned is not taken as the portal's answer.
  if (m_view.quitting()) return;
  switch (fetched.kind) {
    // A missing account is treated as an expired session.
    case AccountPassword::Kind::NotFound:
      m_view.restartForExpiredSession();
      return;
    case AccountPassword::Kind::EmptyCell:
      m_view.setCopyEnabled(false);
      m_view.reportEmptyPassword(*account);
      return;
    case AccountPassword::Kind::Found:
      break;
  }
  // The password is stored on the entry before showCard, which reads it through selection.account.
  account->password = fetched.password;
  s.account = account;
  m_view.showCard(s);
}

}  // namespace provisioning
