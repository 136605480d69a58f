// The selection chain: reseller -> customer -> extension -> account, with the loads it starts,
// the password fetch and the hand-over to the card. Qt-free; a ChainView shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "provisioning/loader_threads.h"
#include "provisioning/portal_connection.h"
#include "provisioning/provisioning_session.h"

namespace provisioning {

enum class ChainList { Reseller, Customer, Extension, Account };

// The current entry of each level; null where a level has none.
struct ChainSelection {
  ResellerEntry *reseller = nullptr;
  CustomerEntry *customer = nullptr;
  ExtensionEntry *extension = nullptr;
  PhoneAccountEntry *account = nullptr;
};

// What the chain needs of the window. Every call comes on the main thread.
class ChainView {
 public:
  virtual ~ChainView() = default;
  virtual int64_t itemCount(ChainList list) = 0;
  virtual void addItem(ChainList list, const std::string &text) = 0;
  virtual void clearList(ChainList list) = 0;
  // Selecting from the program raises no change event.
  virtual void selectItem(ChainList list, int64_t index) = 0;
  virtual int64_t selectedIndex(ChainList list) = 0;  // -1 when nothing is selected
  virtual std::string selectedText(ChainList list) = 0;
  virtual void setListEnabled(ChainList list, bool enabled) = 0;
  virtual void setCopyEnabled(bool enabled) = 0;
  // Queues a change event of `list`; the main loop later calls SelectionChain::handleChange.
  virtual void postChange(ChainList list) = 0;
  virtual void clearQrShown() = 0;
  virtual void showPlaceholder(const std::string &text) = 0;
  // The password of selection.account is stored: build the payload and show the card.
  virtual void showCard(const ChainSelection &selection) = 0;
  // The portal no longer accepts the session: offer the restart (does not return on Yes/No).
  virtual void restartForExpiredSession() = 0;
  // The portal shows the account with an empty password: say so.
  virtual void reportEmptyPassword(const PhoneAccountEntry &account) = 0;
  // Runs a portal request of the main thread. A window keeps painting and honours Quit
  // meanwhile (no other input, no chain events); the default simply calls it.
  virtual void runPortalRequest(const std::function<void()> &request) { request(); }
  // True once Quit was chosen: a request that ended then is not taken as the portal's answer.
  virtual bool quitting() { return false; }
};

// Item texts of the lists.
std::string ResellerItemText(const ResellerEntry &entry);
std::string CustomerItemText(const CustomerEntry &entry);
std::string ExtensionItemText(const ExtensionEntry &entry);

class SelectionChain {
 public:
  // `poster` reaches the main loop from loader threads (see LoaderThreads::Poster).
  SelectionChain(ChainView &view, PortalConnection &connection, ProvisioningSession &session,
                 LoaderThreads::Poster poster);

  // Runs the handler of `list` (a change event of that list reached the main loop).
  void handleChange(ChainList list);
  // The loader announced its end: joins it and posts the change event that resumes the chain.
  void loaderFinished(LoaderKind kind, bool ok);

  LoaderThreads &loaders() { return m_loaders; }
  ChainSelection selection();

 private:
  void handleResellerChange();
  void handleCustomerChange();
  void handleExtensionChange();
  void handleAccountChange();
  // Starts a load, or remembers that one fell due while another runs.
  void startOrDefer(ChainList level, const std::function<bool()> &start);
  // True when the load of `target` has just failed and is not to be repeated at once.
  bool justFailed(const void *target) const { return target == m_failedTarget; }

  ChainView &m_view;
  PortalConnection &m_connection;
  ProvisioningSession &m_session;
  LoaderThreads m_loaders;
  bool m_deferredAtReseller = false;  // a reseller-level load waits for the running loader
  const void *m_failedTarget = nullptr;  // entry whose load failed, until the next handler run
  const void *m_runningTarget = nullptr;
};

}  // namespace provisioning
