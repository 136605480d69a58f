/*
 * Turns posted custom events, menu choices, timer ticks and the close request into calls on the
 * windows, the telephony handlers, TelephonyRecovery and the optional portal hooks. The list of
 * connected page clients drives shutdown. A close request stores the geometry and posts
 * UI_Event_Close. CloseUserInterface hides the window, marks the loop closing and sends
 * DISCONNECT, or quits at once when no page is connected. The last disconnection then calls Quit,
 * or the disconnect-limit timer does. Quit takes effect once, and it sets the flag that
 * QuitRequested() reports.
 */
#include "core/runtime/main_loop.h"

#include <algorithm>

#include "core/custom_events.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "core/runtime/os_watchers.h"
#include "core/runtime/portal_hooks.h"
#include "uichannel/request_dispatcher.h"

MainLoop::MainLoop(MainLoopWindowOperations window, std::function<void(const std::string &text)> sendEvent,
                   TelephonyRecovery &recovery, MainLoopTimings timings)
    : m_window(std::move(window)), m_sendEvent(std::move(sendEvent)), m_recovery(recovery), m_timings(timings) {}

void MainLoop::CustomEvent(int code, int64_t object, int64_t type, int64_t data) {
  // The hooks are read on each event, and every slot is tested before use, so a build without the
  // portal skips these steps.
  const PortalHooks &portal = GetPortalHooks();
  switch (code) {
    case UI_Event_Close:
      CloseUserInterface();
      break;
    case Event_SoundDeviceChanged_ByUser:
      WriteLog("Event_SoundDeviceChanged_ByUser");
      m_sendEvent("SOUNDDEVICEUPDATE");
      break;
    case Event_SoundDeviceChanged_ByOS:
      // A burst of device notices is judged once, after it has settled, without pausing here.
      WriteLog("#Event_SoundDeviceChanged_ByOS");
      // Stopping and restarting the timer moves its deadline on with each notice. With 100 ms,
      // notices at 0, 50 and 120 ms lead to one check at 220 ms.
      m_window.stopTimer(kTimerDeviceSettle);
      m_window.startTimer(kTimerDeviceSettle, m_timings.deviceSettleMs);
      break;
    case Event_Colleagues:
    case Event_RecentCalls:
      if (portal.pollerEventText) {
        std::string text = portal.pollerEventText(code);
        if (!text.empty()) m_sendEvent(text);
      }
      break;
    case Event_WsConnect:
      ClientConnected(static_cast<WsClientId>(object));
      break;
    case Event_WsDisconnect:
      ClientDisconnected(static_cast<WsClientId>(object), data);
      break;
    case Event_RegState:
      // The account is recorded for recovery even when no regState handler is installed.
      m_recovery.SetLastRegAccountId(static_cast<int32_t>(data));
      if (m_telephony.regState) m_telephony.regState(static_cast<int32_t>(data));
      break;
    case Event_CallState:
      // data is the call id, type is playDialTone and object is seenState.
      if (m_telephony.callState) m_telephony.callState(static_cast<int32_t>(data), type, object);
      break;
    case Event_MediaState:
      if (m_telephony.mediaState) m_telephony.mediaState(static_cast<int32_t>(data));
      break;
    case Event_IncomingCall:
      // object carries the account id and data carries the call id, the reverse of the other
      // events.
      if (m_telephony.incomingCall) m_telephony.incomingCall(static_cast<int32_t>(object), static_cast<int32_t>(data));
      break;
    case Event_BuddyState:
      if (m_telephony.buddyState) m_telephony.buddyState(static_cast<int32_t>(data));
      break;
    case Event_LoginState: {
      bool loggedIn = data != 0;
      if (portal.loginState) portal.loginState(loggedIn);
      if (loggedIn) {
        m_window.setWebWindowTitle(MainSettings.Title() + " 1.0.19");
        // Uses the pbx address from a copy of the credentials taken under the settings lock.
        m_window.setPortalViewUrl(MainSettings.Credentials().pbx);
      } else {
        m_window.setWebWindowTitle("");
        if (m_window.clearPortalViewCookies) m_window.clearPortalViewCookies();
      }
      // The inner size is only logged.
      auto [width, height] = m_window.webWindowInnerSize();
      WriteLog(std::to_string(width) + " x " + std::to_string(height));
      break;
    }
    case Event_PortalView:
      // data 0 shows the portal view, and any other value hides it.
      if (data == 0) {
        ExternalBrowser_Structure place = ExternalBrowser();
        // The rectangle is the page's own (CSS pixels from the page's top-left corner); the
        // window places it over the page.
        m_window.showPortalView(static_cast<int>(place.left), static_cast<int>(place.top),
                                static_cast<int>(place.width), static_cast<int>(place.height));
      } else {
        m_window.hidePortalView();
      }
      break;
    case Event_WillSleep:
      m_recovery.WillSleep();
      break;
    case Event_DidWake:
      m_recovery.DidWake();
      break;
    case Event_PortalLoginOk:
      m_recovery.PortalLoginOk();
      break;
    case Event_Logout_Complete:
      if (portal.logoutComplete) portal.logoutComplete(data);
      break;
    case Event_GatewayDeleted:
      m_recovery.RouteLost();
      break;
    case Event_GatewayAdded:
      // The value kGatewayMoved means the route stayed but moved; any other value means the route
      // came back.
      if (data == kGatewayMoved) {
        m_recovery.RouteMoved();
      } else {
        m_recovery.RouteBack();
      }
      break;
    default:
      break;  // not one of ours
  }
}

void MainLoop::Menu(int menuId) {
  if (menuId == kMenuQuit) {
    WriteLog("macOS MenuQuit");
    // Quitting from the menu follows the same path as closing the window.
    PostCustomEvent(UI_Event_Close);
  } else if (menuId == kMenuAbout) {
    WriteLog("macOS About");
    m_window.showAbout();
  }
}

void MainLoop::Timer(int timerId) {
  // startTimer timers repeat until stopped, so each handler here stops its own timer to act once.
  switch (timerId) {
    case Timer_Kalmi_Logout:
    case Timer_Kalmi_Login:
      if (GetPortalHooks().timer) GetPortalHooks().timer(timerId);
      break;
    case kTimerReconnectGrace:
      m_window.stopTimer(kTimerReconnectGrace);
      // A page that reconnected in the meantime has already stopped this timer in ClientConnected.
      if (m_clients.empty()) Quit("No page reconnected");
      break;
    case kTimerDisconnectLimit:
      m_window.stopTimer(kTimerDisconnectLimit);
      Quit("Pages did not disconnect in time");
      break;
    case kTimerStackRetry:
      m_window.stopTimer(kTimerStackRetry);
      m_recovery.RetryStart();
      break;
    case kTimerDeviceSettle:
      m_window.stopTimer(kTimerDeviceSettle);
      if (m_telephony.devicesChanged) m_telephony.devicesChanged();
      m_sendEvent("SOUNDDEVICEUPDATE");
      break;
    default:
      break;
  }
}

void MainLoop::CloseRequest() {
  WriteLog("Close WebWindow");
  StoreWindowGeometry();
  PostCustomEvent(UI_Event_Close);
}

void MainLoop::StoreWindowGeometry() {
  // The values are written straight into the WebUISettings fields through references.
  m_window.webWindowGeometry(WebUISettings.XPos, WebUISettings.YPos, WebUISettings.Width, WebUISettings.Height);
  WriteLog("WebWindow geometry stored: " + std::to_string(WebUISettings.XPos) + ", " +
           std::to_string(WebUISettings.YPos) + ", " + std::to_string(WebUISettings.Width) + " x " +
           std::to_string(WebUISettings.Height));
}

void MainLoop::ClientConnected(WsClientId client) {
  m_clients.push_back(client);
  // A page that returns within the grace period cancels the pending quit.
  m_window.stopTimer(kTimerReconnectGrace);
  WriteLog("Client " + std::to_string(client) + " connected, total clients = " + std::to_string(m_clients.size()));
  if (GetPortalHooks().clientConnected) GetPortalHooks().clientConnected();
}

void MainLoop::ClientDisconnected(WsClientId client, int64_t closedBeforeEstablished) {
  auto it = std::find(m_clients.begin(), m_clients.end(), client);
  // An unknown client id leaves the list unchanged, and only the logging happens.
  if (it != m_clients.end()) m_clients.erase(it);
  WriteLog("Client " + std::to_string(client) + " disconnected, total clients = " + std::to_string(m_clients.size()));
  WriteLog("ClosedBeforeEstablished: " + std::to_string(closedBeforeEstablished));
  // A connection closed before it was established does not count as a page leaving.
  if (!m_clients.empty() || closedBeforeEstablished != 0) return;
  if (m_closing) {
    Quit("Last client disconnected");
    return;
  }
  // A reload or a restarted renderer reconnects at once; only a page that stays away ends the
  // program.
  WriteLog("Waiting for the page to reconnect");
  m_window.startTimer(kTimerReconnectGrace, m_timings.reconnectGraceMs);
}

void MainLoop::CloseUserInterface() {
  WriteLog("#UI_Event_Close");
  // Quit and the termination signals keep the window's place as the close button does; once
  // hidden, the window has no place of its own to keep.
  if (!m_closing) StoreWindowGeometry();
  m_window.hideWebWindow();
  // Set after the geometry is stored, so a second UI_Event_Close does not store the geometry of
  // the hidden window.
  m_closing = true;
  if (m_clients.empty()) {
    Quit("No client connected");
    return;
  }
  // Each page that closes after this reaches ClientDisconnected, and the last one quits because
  // m_closing is set. The timer quits if the pages stay.
  m_sendEvent("DISCONNECT");
  m_window.startTimer(kTimerDisconnectLimit, m_timings.disconnectLimitMs);
}

void MainLoop::Quit(const std::string &why) {
  // Repeated calls from timers, disconnections or closing do nothing after the first.
  if (m_quitRequested) return;
  WriteLog(why + ": closing WebWindow");
  m_window.closeWindows();
  WriteLog("HostWindow closed");
  // Stops both quit timers so that neither fires again after the quit.
  m_window.stopTimer(kTimerReconnectGrace);
  m_window.stopTimer(kTimerDisconnectLimit);
  m_quitRequested = true;
  WriteLog("QuitRequested = 1");
}
