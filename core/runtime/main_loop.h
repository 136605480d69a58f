// The reactions of the main loop to posted events, menu items, timers and the main window's
// close request. Main thread only; the GUI toolkit delivers the events, this class decides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/telephony_recovery.h"
#include "uichannel/ws_server.h"

// Menu ids of the application menu.
inline constexpr int kMenuQuit = -4;
inline constexpr int kMenuAbout = -3;

// Host window timers of the main loop itself (4 and 5 belong to the portal renewal).
inline constexpr int kTimerReconnectGrace = 20;   // no page: quit when none comes back
inline constexpr int kTimerDisconnectLimit = 21;  // after DISCONNECT: quit even if pages stay
inline constexpr int kTimerStackRetry = 22;       // next try to start the stack
inline constexpr int kTimerDeviceSettle = 23;     // device changes settled

// What the main loop does to the windows and timers (the GUI fills these).
struct MainLoopWindowOperations {
  std::function<void()> hideWebWindow;
  std::function<void()> closeWindows;
  std::function<void(const std::string &title)> setWebWindowTitle;
  std::function<std::pair<int, int>()> webWindowInnerSize;
  // Position and inner size of the main window, for the close request.
  std::function<void(int64_t &x, int64_t &y, int64_t &width, int64_t &height)> webWindowGeometry;
  std::function<void(const std::string &url)> setPortalViewUrl;
  // Shows the portal view over the rectangle of the page given in the page's coordinates.
  std::function<void(int x, int y, int width, int height)> showPortalView;
  std::function<void()> hidePortalView;
  // Forgets the portal view's cookies (a logout must not leave the portal logged in there).
  std::function<void()> clearPortalViewCookies;
  std::function<void()> showAbout;
  std::function<void(int timerId, int periodMs)> startTimer;  // periodic until stopped
  std::function<void(int timerId)> stopTimer;
};

struct MainLoopTimings {
  int reconnectGraceMs = 5000;
  int disconnectLimitMs = 5000;
  int deviceSettleMs = 100;
};

class MainLoop {
 public:
  // `sendEvent` broadcasts "EVT " + text to `Clients()`. `recovery` outlives the loop.
  MainLoop(MainLoopWindowOperations window, std::function<void(const std::string &text)> sendEvent,
           TelephonyRecovery &recovery, MainLoopTimings timings = {});

  void CustomEvent(int code, int64_t object, int64_t type, int64_t data);
  void Menu(int menuId);
  void Timer(int timerId);
  void CloseRequest();

  bool QuitRequested() const { return m_quitRequested; }
  const std::vector<WsClientId> &Clients() const { return m_clients; }

  // The telephony handlers the loop calls; tests replace them, the program keeps the engine's.
  struct TelephonyHandlers {
    std::function<void(int accountId)> regState;
    std::function<void(int callId, int64_t playDialTone, int64_t seenState)> callState;
    std::function<void(int callId)> mediaState;
    std::function<void(int accountId, int callId)> incomingCall;
    std::function<void(int buddyId)> buddyState;
    std::function<void()> devicesChanged;  // re-check the stored devices
  };
  void SetTelephonyHandlers(TelephonyHandlers handlers) { m_telephony = std::move(handlers); }

 private:
  void ClientConnected(WsClientId client);
  void ClientDisconnected(WsClientId client, int64_t closedBeforeEstablished);
  void CloseUserInterface();
  // Takes the main window's position and inner size into WebUISettings for shutdown to save.
  void StoreWindowGeometry();
  void Quit(const std::string &why);

  MainLoopWindowOperations m_window;
  std::function<void(const std::string &)> m_sendEvent;
  TelephonyRecovery &m_recovery;
  MainLoopTimings m_timings;
  TelephonyHandlers m_telephony;
  std::vector<WsClientId> m_clients;
  bool m_quitRequested = false;
  bool m_closing = false;  // close or Quit chosen: the next empty client list ends the loop
};
