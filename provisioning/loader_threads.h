// The loader worker threads: one thread per list load, at most one at a time, each showing its
// status through a handshake with the main loop and announcing its end with a posted event.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "provisioning/portal_connection.h"
#include "provisioning/provisioning_session.h"

namespace provisioning {

enum class LoaderKind { Resellers, Customers, Accounts };

// The status text a loader shows while it loads.
const char *LoaderStatusText(LoaderKind kind);

// Owned by the main thread; start(), statusShown(), finished() and stop() are main-thread calls.
class LoaderThreads {
 public:
  struct Poster {
    // Called on the loader thread: the main loop is to show status() and then call
    // statusShown() exactly once.
    std::function<void()> postStatus;
    // Called on the loader thread as its last action: the main loop is to call finished()
    // and then run the selection chain again. `ok` is false when the load's request failed.
    std::function<void(LoaderKind kind, bool ok)> postFinished;
  };

  LoaderThreads(PortalConnection &connection, ProvisioningSession &session, Poster poster);
  ~LoaderThreads();  // stop()
  LoaderThreads(const LoaderThreads &) = delete;
  LoaderThreads &operator=(const LoaderThreads &) = delete;

  // True from a start until finished() is called for it.
  bool running() const { return m_running; }

  // Start a load of the session's resellers, of `reseller`'s customers or of `customer`'s
  // extensions. The target stays fixed for the load. False (nothing started) while a loader
  // runs or after stop(). The target must outlive the load (session entries do).
  bool startResellers();
  bool startCustomers(ResellerEntry &reseller);
  bool startAccounts(CustomerEntry &customer);

  // The status text to show; read only between a postStatus and the statusShown() answering it.
  std::string status() const;
  // Answers one postStatus: lets the waiting loader go on.
  void statusShown();
  // Joins the loader that posted its finish; running() is false afterwards.
  void finished();

  // Quit: aborts the running request, lets a loader waiting in the handshake go, and joins it.
  // Nothing is posted afterwards. Bounded by the connection's abort, not by the portal.
  void stop();

 private:
  bool start(LoaderKind kind, std::function<bool()> load);
  void run(LoaderKind kind, const std::function<bool()> &load);
  // Posts the status and waits for the main loop; false when stopping.
  bool handshake(const std::string &text);

  PortalConnection &m_connection;
  ProvisioningSession &m_session;
  Poster m_poster;
  std::counting_semaphore<> m_semaphore{0};
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_statusMutex;  // guards m_status (the handshake orders it too)
  std::string m_status;
  std::thread m_thread;
  bool m_running = false;  // main thread only
};

}  // namespace provisioning
