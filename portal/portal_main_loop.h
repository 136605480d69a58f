// The portal integration's share of the softphone's start-up, main loop and shutdown, as plain
// functions the main loop calls on its main thread (each fits one slot of the runtime's portal
// hooks). Start-up order: InstallPortalCommands before the UI server opens, PortalStart once
// the host window can run timers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "portal/portal_commands.h"
#include "portal/session_renewal.h"

// Fills MainSettings' portal slots (call before LoadMainSettings) and starts the portal command
// worker with its handler (before the UI server opens).
void InstallPortalCommands(PortalCommandHooks hooks = {});

// Renewal timings (tests shorten timer 4). Before PortalStart.
void SetPortalRenewalSettings(const PortalSessionRenewal::Settings &settings);

// Start-up: starts both pollers (idle until a page is connected and a user logged in) and arms
// the hourly renewal through the host window's timers.
void PortalStart(const std::function<void(int timerId, int periodMs)> &armTimer,
                 const std::function<void(int timerId)> &stopTimer);
void PortalClientConnected();        // Event_WsConnect
void PortalLoginState(bool loggedIn);  // Event_LoginState
// Event_Colleagues / Event_RecentCalls: "COLLEAGUES <json>" / "RECENTCALLS <json>" to send, or
// "" for any other code or an empty result.
std::string PortalPollerEventText(int code);
void PortalStopPollers();   // sleep, route lost: stop without waiting long
void PortalStartPollers();  // wake, route back: the old pollers end before new ones start
void PortalRenewNow();      // wake, route back: timer 4 now
void PortalTimer(int timerId);             // timers 4 and 5
void PortalLogoutComplete(int64_t result);  // Event_Logout_Complete (2: a poller found the session ended)
// Shutdown, before the UI server is freed: aborts every portal request, then waits for the
// pollers (3 s each), the renewal's logout thread (10 s) and the command worker (3 s); one that
// has not ended by then is logged and left to end on its own, never killed mid-request.
void PortalStopThreads();
// Shutdown, after the UI server is gone: logs the shared session out when it is logged in,
// giving the portal 1.5 s at most.
void PortalLogoutAtShutdown();
