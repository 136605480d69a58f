// Where the portal integration plugs into the main loop, start-up and shutdown. Every slot may
// stay empty (then that step does nothing); the portal code fills them before start-up opens
// the UI server. The main loop calls them on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Host window timers owned by the portal session renewal.
inline constexpr int Timer_Kalmi_Logout = 4;
inline constexpr int Timer_Kalmi_Login = 5;

struct PortalHooks {
  // Start-up, after the window is open: create the portal lock, start the pollers, arm the
  // hourly renewal (through the armTimer callback handed in).
  std::function<void(const std::function<void(int timerId, int periodMs)> &armTimer,
                     const std::function<void(int timerId)> &stopTimer)>
      start;
  std::function<void()> clientConnected;           // a page connected
  std::function<void(bool loggedIn)> loginState;   // Event_LoginState
  // Event_Colleagues / Event_RecentCalls: the event text to send ("COLLEAGUES " + ...), or ""
  // to send nothing.
  std::function<std::string(int code)> pollerEventText;
  std::function<void()> stopPollers;   // sleep or route loss
  std::function<void()> startPollers;  // wake or route back
  std::function<void()> renewNow;      // wake or route back: renew the portal session early
  std::function<void(int timerId)> timer;             // timers 4 and 5
  // Event_Logout_Complete: the renewal's logout ended (1 or 0), or a poller found the session
  // ended at the portal (2).
  std::function<void(int64_t result)> logoutComplete;
  // Shutdown: stop the pollers and the logout thread (bounded waits), then log the portal
  // session out when it is logged in (after the UI server is gone).
  std::function<void()> stopThreads;
  std::function<void()> logoutAtShutdown;
};

// Installs the hooks (before start-up reaches the UI server) and reads them. Main thread.
void SetPortalHooks(PortalHooks hooks);
const PortalHooks &GetPortalHooks();

// The application menu's retitling (after LOAD_DEVICE_BRANDING): the main window installs the
// operation; any thread may call, the change is carried to the GUI thread. Returns 0; without
// an installed operation nothing happens.
void SetRetitleAppMenuOperation(std::function<int(const std::string &name)> operation);
int CallRetitleAppMenu(const std::string &name);
