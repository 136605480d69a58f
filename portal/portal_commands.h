// The ten portal, provisioning and branding commands of the UI (DECRYPTQR, LOGIN, LOGOUT,
// USEREXT, LOAD_DEVICE_BRANDING, CONTACTS, LOAD_COLLEAGUES, LOAD_EXTERNAL_CONTACTS, HISTORY,
// LOAD_RECENT_CALLS), run one after another on a worker thread of their own and answered by
// request id, so a slow portal never holds up the other requests (HANGUP, ANSWER, ...).
// USEREXT, which reads only the stored account, is answered at once outside that queue.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/main_settings.h"

// Runs one of the ten commands on the calling thread and returns its answer text. Uses the
// operation slots of MainSettings; an empty slot answers the command's error.
std::string RunPortalCommand(const std::string &command, std::vector<std::string> &arguments);

// Puts the portal operations into MainSettings' slots via RegisterPortalOperations (call
// before LoadMainSettings), i.e. DecryptQRCode, SaveLoginSettings, ClearLoginSettings,
// LoadContacts, LoadColleagueContacts, LoadContactsCsv, LoadHistory, LoadRecentCalls,
// LoadDeviceBranding. Main thread, at start-up.
void RegisterPortalOperationSlots();

// What the commands call outside this module; all optional.
struct PortalCommandHooks {
  std::function<void(const std::string &name)> retitleAppMenu;  // from the worker thread
};

// Starts the worker and installs the dispatcher's portal handler. A request that arrives
// through the UI server is queued and answered later with SendLateResponse; a call outside
// the UI server (tests, fuzzers) runs at once. Main thread, before the UI server opens.
void StartPortalCommands(PortalCommandHooks hooks = {});
// Removes the handler, drops queued commands and waits up to `limit` for the running one to end
// (shutdown aborts its requests first); it is not answered. True when the worker ended; false
// when it was left to end on its own. Main thread, before the UI server is freed.
bool StopPortalCommands(std::chrono::milliseconds limit = std::chrono::hours(24));

// How long LOAD_EXTERNAL_CONTACTS waits for PortalMutex before it answers its error.
void SetPortalLockWait(std::chrono::milliseconds wait);
