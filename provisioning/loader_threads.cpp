// The loader worker threads.
#include "provisioning/loader_threads.h"

#include "provisioning/portal_operations.h"

namespace provisioning {

const char *LoaderStatusText(LoaderKind kind) {
  switch (kind) {
    case LoaderKind::Resellers:
      return "Loading Resellers ...";
    case LoaderKind::Customers:
      return "Loading Customers ...";
    case LoaderKind::Accounts:
      return "Loading Accounts ...";
  }
  // Reached only for a value outside the enum; that load shows an empty status.
  return "";
}

LoaderThreads::LoaderThreads(PortalConnection &connection, ProvisioningSession &session, Poster poster)
    : m_connection(connection), m_session(session), m_poster(std::move(poster)) {}

LoaderThreads::~LoaderThreads() { stop(); }

bool LoaderThreads::startResellers() {
  return start(LoaderKind::Resellers, [this] {
    // This load reports success whatever the portal answers; only a successful load marks the
    // session's resellers as loaded.
    if (LoadResellers(m_connection, m_session)) m_session.resellersLoaded.set(true);
    return true;
  });
}

bool LoaderThreads::startCustomers(ResellerEntry &reseller) {
  return start(LoaderKind::Customers, [this, &reseller] {
    const bool ok = LoadCustomers(m_connection, reseller);
    if (ok) reseller.customersLoaded.set(true);
    return ok;
  });
}

bool LoaderThreads::startAccounts(CustomerEntry &customer) {
  return start(LoaderKind::Accounts, [this, &customer] {
    const bool ok = LoadCustomerExtensions(m_connection, customer.id, customer.extensions);
    if (ok) customer.extensionsLoaded.set(true);
    return ok;
  });
}

bool LoaderThreads::start(LoaderKind kind, std::function<bool()> load) {
  // Refuses while a loader runs or after stop(); the caller sees false and nothing starts.
  if (m_running || m_stopping.load()) return false;
  // Joining first keeps a still-joinable std::thread from being overwritten, which would call
  // std::terminate.
  if (m_thread.joinable()) m_thread.join();
  m_running = true;
  m_thread = std::thread([this, kind, load = std::move(load)] { run(kind, load); });
  return true;
}

void LoaderThreads::run(LoaderKind kind, const std::function<bool()> &load) {
  // The status text is shown before the load and cleared after it; a stop during either handshake
  // ends the thread without posting its finish.
  if (!handshake(LoaderStatusText(kind))) return;
  const bool ok = load();
  if (!handshake("")) return;
  m_poster.postFinished(kind, ok);
}

bool LoaderThreads::handshake(const std::string &text) {
  // Checked before posting, so a loader that is already stopping posts no status.
  if (m_stopping.load()) return false;
  {
    std::lock_guard lock(m_statusMutex);
    m_status = text;
  }
  m_poster.postStatus();
  // Blocks until the main loop calls statusShown(), or until stop() releases it.
  m_semaphore.acquire();
  return !m_stopping.load();
}

std::string LoaderThreads::status() const {
  std::lock_guard lock(m_statusMutex);
  return m_status;
}

void LoaderThreads::statusShown() { m_semaphore.release(); }

void LoaderThreads::finished() {
  if (m_thread.joinable()) m_thread.join();
  m_running = false;
}

void LoaderThreads::stop() {
  // exchange makes only the first call act; the destructor's later call returns at once.
  if (m_stopping.exchange(true)) return;
  // Aborting makes a blocking portal request return, so the join below waits on the connection,
  // not on the portal.
  m_connection.abort();
  // One release wakes a loader waiting in the handshake; it sees the stop flag and ends.
  m_semaphore.release();
  if (m_thread.joinable()) m_thread.join();
  m_running = false;
  // The connection is resumed only after the loader has been joined.
  m_connection.resume();
}

}  // namespace provisioning
