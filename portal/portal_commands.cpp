// The portal commands and their worker.
#include "portal/portal_commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/custom_events.h"
#include "core/log.h"
#include "core/number_reading.h"
#include "platform/session/bounded_thread.h"
#include "portal/device_branding.h"
#include "portal/login_settings.h"
#include "portal/portal_json.h"
#include "portal/portal_loaders.h"
#include "portal/portal_records.h"
#include "portal/portal_session.h"
#include "uichannel/request_dispatcher.h"
#include "uichannel/ui_protocol.h"

namespace {

// Milliseconds LOGOUT and LOAD_EXTERNAL_CONTACTS wait for the portal mutex, 30 s by default. It is
// atomic because SetPortalLockWait may change it while the worker reads it.
std::atomic<int64_t> LockWaitMs{30000};

// Argument i, or an empty string when the command came with fewer arguments.
std::string argument(const std::vector<std::string> &a, size_t i) { return i < a.size() ? a[i] : std::string(); }

// Set before the worker starts; read on the worker. Never destroyed, like the queue below.
PortalCommandHooks &Hooks = *new PortalCommandHooks;

// Guards AccountSettings between the worker (DECRYPTQR, LOGOUT, LOAD_DEVICE_BRANDING) and
// USEREXT, which is answered on the dispatcher's thread.
std::mutex AccountMutex;

// Does nothing until StartPortalCommands has installed a retitleAppMenu hook.
void retitle(const std::string &name) {
  if (Hooks.retitleAppMenu) Hooks.retitleAppMenu(name);
}

// A count of 0 or less gives the error text even when the list holds entries.
std::string contactsAnswer(int count, const std::vector<Contact_Structure> &list, const char *error) {
  return count > 0 ? "OK " + portal::ContactListJson(list) : error;
}

// The operation runs under AccountMutex because it replaces AccountSettings, which USEREXT reads
// on the dispatcher's thread. A negative result means the save failed, 0 means refused, and
// anything else answers with the passed credentials record as JSON.
std::string decryptQr(std::vector<std::string> &a) {
  WriteLog("DECRYPTQR");
  const auto &op = MainSettings.Operations.DecryptQRCode;
  Credentials_Structure working;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(AccountMutex);
    result = op ? op(argument(a, 0), working) : 0;
  }
  if (result < 0) return "ERROR Could not save the account";
  if (result == 0) return "ERROR Could not decrypt QR code";
  return "OK " + portal::CredentialsJson(working);
}

std::string login(std::vector<std::string> &a) {
  Credentials_Structure working;
  working.username = argument(a, 0);
  working.password = argument(a, 1);
  const std::string brandedPortal = MainSettings.DeviceBranding().wexapbxurl;
  // When no PBX is stored yet, the branded portal URL becomes the PBX before the login, so the
  // operation logs in there; a stored PBX is kept.
  MainSettings.UpdateCredentials([&](Credentials_Structure &c) {
    if (c.pbx.empty()) c.pbx = brandedPortal;
  });
  working.pbx = MainSettings.Credentials().pbx;
  const int remember = static_cast<int>(ReadInteger(argument(a, 2)));
  WriteLog("LOGIN " + working.username + " remember " + std::to_string(remember));
  const auto &op = MainSettings.Operations.SaveLoginSettings;
  // A missing operation counts as a failed login; both cases blank the in-memory user name and
  // password.
  if (!op || op(working, remember) == 0) {
    MainSettings.UpdateCredentials([](Credentials_Structure &c) {
      c.username.clear();
      c.password.clear();
    });
    return "ERROR Authentication failed";
  }
  // The in-memory credentials take the new user name and password only after the operation
  // succeeded.
  MainSettings.UpdateCredentials([&](Credentials_Structure &c) {
    c.username = working.username;
    c.password = working.password;
  });
  const std::string name = MainSettings.DeviceBranding().wexaanwendungsname;
  // The title changes only when both a PBX and a branded application name exist.
  if (!MainSettings.Credentials().pbx.empty() && !name.empty()) MainSettings.SetTitle(name);
  // The last argument 1 marks logged in; logout posts 0.
  PostCustomEvent(Event_LoginState, 0, 0, 1);
  return "OK";
}

std::string logout() {
  const auto &op = MainSettings.Operations.ClearLoginSettings;
  // When clearing the stored login fails, nothing in memory is touched and the portal session
  // stays.
  if (!op || op() == 0) return "ERROR logout failed";
  // Copied before the user name and password are blanked, so CustomerPortalLogout still gets them.
  const Credentials_Structure before = MainSettings.Credentials();
  MainSettings.UpdateCredentials([](Credentials_Structure &c) {
    c.username.clear();
    c.password.clear();
  });
  {
    std::lock_guard<std::mutex> lock(AccountMutex);
    // Domain and account password stay in memory; only these four fields are blanked.
    AccountSettings.account.clear();
    AccountSettings.extension.clear();
    AccountSettings.customer.clear();
    AccountSettings.reseller.clear();
  }
  PostCustomEvent(Event_LoginState, 0, 0, 0);
  // The user has logged out: the shared portal session ends too, so nothing keeps using it.
  if (GlobalSessionLoggedIn() && LockPortalMutexFor(std::chrono::milliseconds(LockWaitMs.load()))) {
    // LockPortalMutexFor already holds the recursive mutex; adopt_lock hands it to this lock,
    // which releases it at the block's end. When the lock is not had within LockWaitMs, the
    // session is left as it is and the logout still answers OK.
    std::unique_lock<std::recursive_mutex> lock(PortalMutex, std::adopt_lock);
    CustomerPortalLogout(before);
    ClearGlobalSessionCookies();
  }
  return "OK";
}

// Runs on the dispatcher's thread and holds AccountMutex for the whole load, so the worker cannot
// change AccountSettings meanwhile. Without a registered operation it calls GetExtensions
// directly.
std::string userExt() {
  std::vector<Extension_Structure> list;
  const auto &op = MainSettings.Operations.GetExtensions;
  std::lock_guard<std::mutex> lock(AccountMutex);
  const int count = op ? op(list) : GetExtensions(list);
  if (count <= 0) return "ERROR Loading extensions failed";
  return "OK " + portal::ExtensionListJson(list);
}

// The ids are read under the lock, but the load runs without it, so a slow CRM request never
// blocks USEREXT.
std::string loadDeviceBranding() {
  int64_t reseller = 0, customer = 0;
  {
    std::lock_guard<std::mutex> lock(AccountMutex);
    reseller = ReadInteger(AccountSettings.reseller);
    customer = ReadInteger(AccountSettings.customer);
  }
  ESPOCRM_DeviceBranding_Structure branding = MainSettings.DeviceBranding();
  const auto &op = MainSettings.Operations.LoadDeviceBranding;
  const int found = op ? op(reseller, customer, branding) : 0;
  // Whatever the operation left in the branding is stored, even when it reports nothing found.
  MainSettings.SetDeviceBranding(branding);
  if (found == 0) {
    // On failure the menu gets the branded name when there is one, else the current title.
    retitle(!branding.wexaanwendungsname.empty() ? branding.wexaanwendungsname : MainSettings.Title());
    return "ERROR Loading device branding failed";
  }
  if (!branding.wexaanwendungsname.empty()) retitle(branding.wexaanwendungsname);
  return "OK " + portal::DeviceBrandingJson(branding);
}

// Shared by CONTACTS and LOAD_COLLEAGUES; a missing operation gives count 0 and so the given error
// text.
std::string loadContacts(const std::function<int(std::vector<Contact_Structure> &, const Credentials_Structure &)> &op,
                         const char *error) {
  std::vector<Contact_Structure> list;
  const int count = op ? op(list, MainSettings.Credentials()) : 0;
  return contactsAnswer(count, list, error);
}

std::string loadExternalContacts() {
  std::vector<Contact_Structure> list;
  // No shared session (a renewal waits for its next login attempt): nothing to wait for.
  if (!GlobalSessionLoggedIn()) {
    WriteLog("LOAD_EXTERNAL_CONTACTS: no portal session");
    return "ERROR Loading external contacts failed";
  }
  if (!LockPortalMutexFor(std::chrono::milliseconds(LockWaitMs.load()))) {
    WriteLog("LOAD_EXTERNAL_CONTACTS: the portal session is being renewed");
    return "ERROR Loading external contacts failed";
  }
  // Takes over the mutex LockPortalMutexFor locked; it is unlocked before the answer is built, so
  // the JSON work does not hold the portal session.
  std::unique_lock<std::recursive_mutex> lock(PortalMutex, std::adopt_lock);
  const auto &op = MainSettings.Operations.LoadContactsCsv;
  const int count = op ? op(list, MainSettings.Credentials()) : 0;
  lock.unlock();
  return contactsAnswer(count, list, "ERROR Loading external contacts failed");
}

std::string history(std::vector<std::string> &a) {
  // The first argument is divided by 1000, so 5000 gives 5.
  const int64_t date = ReadInteger(argument(a, 0)) / 1000;
  WriteLog("Date: " + std::to_string(date));
  WriteLog("ArraySize: " + std::to_string(static_cast<int64_t>(a.size()) - 1));
  // The search text is taken only when exactly two arguments came; one or three arguments give an
  // empty text.
  const std::string text = a.size() == 2 ? a[1] : std::string();
  std::vector<History_Structure> list;
  const auto &op = MainSettings.Operations.LoadHistory;
  const int count = op ? op(list, date, MainSettings.Credentials(), text) : 0;
  // An empty result is no error here and answers "OK []".
  if (count <= 0) return "OK []";
  return "OK " + portal::HistoryListJson(list);
}

std::string loadRecentCalls() {
  std::vector<History_Structure> list;
  const auto &op = MainSettings.Operations.LoadRecentCalls;
  const int count = op ? op(list, MainSettings.Credentials()) : 0;
  // Unlike HISTORY, an empty result is reported as an error.
  if (count <= 0) return "ERROR Loading Recent Calls, no calls were found";
  return "OK " + portal::HistoryListJson(list);
}

// The worker: one command at a time, in arrival order.
struct QueuedCommand {
  // A copy of the UI request, so the worker can answer it with SendLateResponse after queueOrRun
  // has returned.
  PendingRequest request;
  std::string command;
  std::vector<std::string> arguments;
};

// The worker's queue. Never destroyed: a worker left running at the end (a library's exit()
// runs the exit handlers while it waits) must not find its condition variable gone under it.
struct CommandQueue {
  std::mutex mutex;  // guards queue, stopping, workerRunning
  std::condition_variable changed;
  std::deque<QueuedCommand> queue;
  bool stopping = false;
  // When false, queueOrRun runs commands on the caller's thread instead of queueing them.
  bool workerRunning = false;  // the worker takes queued commands
  platform::BoundedThread worker;  // its body watches stopping
};
CommandQueue &Commands = *new CommandQueue;

// Takes each command under the mutex but runs it without the mutex, so queueOrRun can keep
// queueing while a command runs. A stop seen while waiting ends the loop even with commands still
// queued.
void workerLoop() {
  for (;;) {
    QueuedCommand next;
    {
      std::unique_lock<std::mutex> lock(Commands.mutex);
      Commands.changed.wait(lock, [] { return Commands.stopping || !Commands.queue.empty(); });
      if (Commands.stopping) return;
      next = std::move(Commands.queue.front());
      Commands.queue.pop_front();
    }
    std::string answer;
    // An exception becomes an error answer, so one failing command neither ends the worker nor
    // leaves its request unanswered.
    try {
      answer = RunPortalCommand(next.command, next.arguments);
    } catch (const std::exception &e) {
      WriteLog(std::string("Portal command failed: ") + e.what());
      answer = "ERROR internal error";
    }
    {
      // A command that ends after the stop (aborted at shutdown) is not answered: the UI server
      // may be going away.
      std::lock_guard<std::mutex> lock(Commands.mutex);
      if (Commands.stopping) return;
    }
    SendLateResponse(next.request, answer);
  }
}

std::string queueOrRun(const std::string &command, std::vector<std::string> &arguments) {
  // Without a current UI request there is no one to answer later, so the command runs directly.
  const PendingRequest *request = CurrentRequest();
  if (request == nullptr) return RunPortalCommand(command, arguments);
  // USEREXT reads only the stored account: it never waits behind a slow portal request.
  if (command == "USEREXT") return RunPortalCommand(command, arguments);
  {
    std::lock_guard<std::mutex> lock(Commands.mutex);
    if (Commands.workerRunning) {
      Commands.queue.push_back({*request, command, arguments});
      Commands.changed.notify_one();
      return std::string();  // answered by the worker
    }
  }
  // The worker is not running (never started, or stopped), so the command runs on the caller's
  // thread.
  return RunPortalCommand(command, arguments);
}

}  // namespace

// Dispatches on the exact, case-sensitive command name; an unknown name gets an error answer.
std::string RunPortalCommand(const std::string &command, std::vector<std::string> &a) {
  const auto &ops = MainSettings.Operations;
  if (command == "DECRYPTQR") return decryptQr(a);
  if (command == "LOGIN") return login(a);
  if (command == "LOGOUT") return logout();
  if (command == "USEREXT") return userExt();
  if (command == "LOAD_DEVICE_BRANDING") return loadDeviceBranding();
  if (command == "CONTACTS") return loadContacts(ops.LoadContacts, "ERROR Loading contacts failed");
  if (command == "LOAD_COLLEAGUES") return loadContacts(ops.LoadColleagueContacts, "ERROR Loading colleagues failed");
  if (command == "LOAD_EXTERNAL_CONTACTS") return loadExternalContacts();
  if (command == "HISTORY") return history(a);
  if (command == "LOAD_RECENT_CALLS") return loadRecentCalls();
  return "ERROR command not implemented";
}

// Puts this module's functions into the operation slots the commands call through
// MainSettings.Operations.
void RegisterPortalOperationSlots() {
  MainSettingsOperations ops;
  ops.DecryptQRCode = DecryptQRCode;
  ops.SaveLoginSettings = SaveLoginSettings;
  ops.ClearLoginSettings = ClearLoginSettings;
  ops.LoadContacts = LoadContacts;
  ops.LoadColleagueContacts = LoadColleagueContacts;
  ops.LoadContactsCsv = LoadContactsCsv;
  ops.LoadHistory = LoadHistory;
  ops.LoadRecentCalls = LoadRecentCalls;
  ops.LoadDeviceBranding = LoadDeviceBranding;
  RegisterPortalOperations(ops);
}

// Any earlier worker is stopped first, so the hooks are replaced only once no worker reads them.
// workerRunning is set before the thread starts and the handler is installed last, so each command
// routed to queueOrRun can be queued.
void StartPortalCommands(PortalCommandHooks hooks) {
  StopPortalCommands();
  Hooks = std::move(hooks);
  {
    std::lock_guard<std::mutex> lock(Commands.mutex);
    Commands.stopping = false;
    Commands.workerRunning = true;
  }
  Commands.worker.start("portal commands", [](platform::BoundedThread::Control &) { workerLoop(); });
  SetPortalRequestHandler(queueOrRun);
}

bool StopPortalCommands(std::chrono::milliseconds limit) {
  // The handler is removed first so no new commands arrive; queued commands not yet started are
  // dropped without an answer. Returns whether the worker ended within `limit`. A command still
  // running finishes, but its answer is suppressed by the stopping check.
  SetPortalRequestHandler({});
  {
    std::lock_guard<std::mutex> lock(Commands.mutex);
    Commands.stopping = true;
    Commands.workerRunning = false;
    Commands.queue.clear();
  }
  Commands.changed.notify_all();
  return Commands.worker.joinWithin(limit);
}

// Read at each lock attempt, so a new value applies from the next wait on.
void SetPortalLockWait(std::chrono::milliseconds wait) { LockWaitMs = wait.count(); }
