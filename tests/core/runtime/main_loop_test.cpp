// When the main loop ends the program, and what it does with windows, timers and events.
#include "core/runtime/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/custom_events.h"
#include "core/log.h"
#include "core/main_settings.h"
#include "core/runtime/os_watchers.h"
#include "support/temp_dir.h"
#include "uichannel/request_commands.h"
#include "uichannel/request_dispatcher.h"

namespace {

class LoopHarness {
 public:
  LoopHarness() : recovery(recoveryOperations()), loop(windowOperations(), [this](const std::string &t) { sent.push_back(t); }, recovery) {
    SetLogFile((dir / "loop.log").string());
    // Events the loop posts to itself come back here instead of a GUI queue.
    SetCustomEventSink([this](int code, int64_t object, int64_t type, int64_t data) {
      posted.push_back({code, object, type, data});
    });
    MainLoop::TelephonyHandlers handlers;
    handlers.regState = [this](int account) { trace.push_back("regstate " + std::to_string(account)); };
    handlers.devicesChanged = [this] { trace.push_back("devices checked"); };
    loop.SetTelephonyHandlers(handlers);
    recovery.StackStartedAtStartup();
  }
  ~LoopHarness() { SetCustomEventSink({}); }

  // Delivers what the loop posted to itself, as the GUI queue would.
  void deliverPosted() {
    auto events = std::move(posted);
    posted.clear();
    for (auto &e : events) loop.CustomEvent(e.code, e.object, e.type, e.data);
  }
  bool timerRunning(int id) const { return timers.count(id) && timers.at(id) > 0; }
  size_t count(const std::string &text) const { return std::count(sent.begin(), sent.end(), text); }

  struct Posted {
    int code;
    int64_t object, type, data;
  };
  testsupport::TempDir dir;
  std::vector<Posted> posted;
  std::vector<std::string> sent, trace;
  std::map<int, int> timers;  // id -> period while running, 0 when stopped
  bool hidden = false, closed = false;
  struct Rect {
    int64_t x, y, width, height;
    bool operator==(const Rect &) const = default;
  };
  Rect window{10, 20, 800, 600};         // the main window's place and inner size
  Rect portalShown{-1, -1, -1, -1};      // the last rectangle the portal view was shown in
  bool staleAddress = false;  // the running stack sits on an address the route no longer has
  int portalCookiesCleared = 0;
  TelephonyRecovery recovery;
  MainLoop loop;

 private:
  TelephonyRecoveryOperations recoveryOperations() {
    TelephonyRecoveryOperations ops;
    ops.log = [](const std::string &) {};
    ops.hasCalls = [] { return false; };
    ops.releaseSoundDevice = ops.stopTones = ops.clearCalls = ops.createTones = [] {};
    ops.destroyStackQuietly = [this] { trace.push_back("destroy"); };
    ops.initStack = [this] {
      trace.push_back("init");
      staleAddress = false;
      return true;
    };
    ops.sendEvent = [this](const std::string &t) { sent.push_back(t); };
    ops.setNetworkUp = [](bool) {};
    ops.stopPollers = ops.startPollers = ops.cancelRetry = [] {};
    ops.scheduleRetry = [](int) {};
    ops.stackAddressStale = [this] { return staleAddress; };
    return ops;
  }
  MainLoopWindowOperations windowOperations() {
    MainLoopWindowOperations ops;
    ops.hideWebWindow = [this] { hidden = true; };
    ops.closeWindows = [this] { closed = true; };
    ops.setWebWindowTitle = [](const std::string &) {};
    ops.webWindowInnerSize = [] { return std::make_pair(800, 600); };
    ops.webWindowGeometry = [this](int64_t &x, int64_t &y, int64_t &w, int64_t &h) {
      x = window.x, y = window.y, w = window.width, h = window.height;
    };
    ops.setPortalViewUrl = [](const std::string &) {};
    ops.showPortalView = [this](int x, int y, int w, int h) { portalShown = {x, y, w, h}; };
    ops.hidePortalView = [] {};
    ops.clearPortalViewCookies = [this] { ++portalCookiesCleared; };
    ops.showAbout = [] {};
    ops.startTimer = [this](int id, int ms) { timers[id] = ms; };
    ops.stopTimer = [this](int id) { timers[id] = 0; };
    return ops;
  }
};

// A logout must not leave the customer portal logged in inside the portal view; a login keeps
// the view's cookies.
TEST(MainLoop, LogoutClearsThePortalViewsCookies) {
  LoopHarness h;
  h.loop.CustomEvent(Event_LoginState, 0, 0, 1);
  EXPECT_EQ(h.portalCookiesCleared, 0);
  h.loop.CustomEvent(Event_LoginState, 0, 0, 0);
  EXPECT_EQ(h.portalCookiesCleared, 1);
}

// Quit, a termination signal (which posts the close) and the close button all keep the window's
// place for shutdown to save; a second close after the window was hidden changes nothing.
TEST(MainLoop, EveryWayOfClosingKeepsTheWindowsPlace) {
  struct Case {
    const char *name;
    void (*close)(LoopHarness &);
  };
  const Case cases[] = {
      {"Quit", [](LoopHarness &h) { h.loop.Menu(kMenuQuit); }},
      {"termination signal", [](LoopHarness &h) { PostCustomEvent(UI_Event_Close); }},
      {"close button", [](LoopHarness &h) { h.loop.CloseRequest(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    WebUISettings.XPos = 0, WebUISettings.YPos = 0, WebUISettings.Width = 1024, WebUISettings.Height = 768;
    h.window = {50, 60, 900, 700};
    h.loop.CustomEvent(Event_WsConnect, 7, 0, 0);
    c.close(h);
    h.deliverPosted();
    EXPECT_TRUE(h.hidden);
    h.window = {0, 0, 1, 1};  // hidden: what the toolkit says now is no place to keep
    h.loop.CustomEvent(UI_Event_Close, 0, 0, 0);
    EXPECT_EQ(WebUISettings.XPos, 50);
    EXPECT_EQ(WebUISettings.YPos, 60);
    EXPECT_EQ(WebUISettings.Width, 900);
    EXPECT_EQ(WebUISettings.Height, 700);
    h.loop.CustomEvent(Event_WsDisconnect, 7, 0, 0);
    EXPECT_TRUE(h.loop.QuitRequested());
  }
}

// The portal view goes exactly over the rectangle of the page that the page asked for.
TEST(MainLoop, PortalViewIsShownInThePagesRectangle) {
  LoopHarness h;
  ExternalBrowser_Structure placement;
  placement.left = 0, placement.top = 52, placement.width = 900, placement.height = 629;
  StoreExternalBrowser(placement);
  h.loop.CustomEvent(Event_PortalView, 0, 0, 0);
  EXPECT_TRUE((h.portalShown == LoopHarness::Rect{0, 52, 900, 629}));
}

TEST(MainLoop, QuitWithoutPagesEndsAtOnce) {
  LoopHarness h;
  h.loop.Menu(kMenuQuit);
  EXPECT_FALSE(h.loop.QuitRequested());  // the close travels as a posted event
  h.deliverPosted();
  EXPECT_TRUE(h.hidden);
  EXPECT_TRUE(h.closed);
  EXPECT_TRUE(h.loop.QuitRequested());
}

TEST(MainLoop, CloseWithTwoPagesEndsWhenTheLastHasGone) {
  LoopHarness h;
  h.loop.CustomEvent(Event_WsConnect, 7, 0, 0);
  h.loop.CustomEvent(Event_WsConnect, 8, 0, 0);
  h.loop.CloseRequest();
  EXPECT_EQ(WebUISettings.Width, 800);
  EXPECT_EQ(WebUISettings.XPos, 10);
  h.deliverPosted();
  EXPECT_TRUE(h.hidden);
  EXPECT_EQ(h.count("DISCONNECT"), 1u);
  EXPECT_TRUE(h.timerRunning(kTimerDisconnectLimit));
  h.loop.CustomEvent(Event_WsDisconnect, 7, 0, 0);
  EXPECT_FALSE(h.loop.QuitRequested());
  h.loop.CustomEvent(Event_WsDisconnect, 8, 0, 0);
  EXPECT_TRUE(h.loop.QuitRequested());
  EXPECT_TRUE(h.closed);
}

TEST(MainLoop, PagesThatNeverCloseDoNotKeepTheProgramAlive) {
  LoopHarness h;
  h.loop.CustomEvent(Event_WsConnect, 7, 0, 0);
  h.loop.CustomEvent(UI_Event_Close, 0, 0, 0);
  EXPECT_FALSE(h.loop.QuitRequested());
  h.loop.Timer(kTimerDisconnectLimit);
  EXPECT_TRUE(h.loop.QuitRequested());
}

TEST(MainLoop, AReloadingPageDoesNotEndTheProgram) {
  LoopHarness h;
  h.loop.CustomEvent(Event_WsConnect, 1, 0, 0);
  h.loop.CustomEvent(Event_WsDisconnect, 1, 0, 0);
  EXPECT_FALSE(h.loop.QuitRequested());
  EXPECT_TRUE(h.timerRunning(kTimerReconnectGrace));
  h.loop.CustomEvent(Event_WsConnect, 2, 0, 0);
  EXPECT_FALSE(h.timerRunning(kTimerReconnectGrace));
  EXPECT_EQ(h.loop.Clients(), std::vector<WsClientId>{2});
  // The page goes for good: after the grace period the program ends.
  h.loop.CustomEvent(Event_WsDisconnect, 2, 0, 0);
  h.loop.Timer(kTimerReconnectGrace);
  EXPECT_TRUE(h.loop.QuitRequested());
}

TEST(MainLoop, DisconnectBeforeEstablishedKeepsWaiting) {
  LoopHarness h;
  h.loop.CustomEvent(Event_WsConnect, 1, 0, 0);
  h.loop.CustomEvent(Event_WsDisconnect, 1, 0, 1);
  EXPECT_FALSE(h.loop.QuitRequested());
  EXPECT_FALSE(h.timerRunning(kTimerReconnectGrace));
  // Unknown handles change nothing.
  h.loop.CustomEvent(Event_WsConnect, 5, 0, 0);
  h.loop.CustomEvent(Event_WsDisconnect, 99, 0, 0);
  EXPECT_EQ(h.loop.Clients(), std::vector<WsClientId>{5});
}

TEST(MainLoop, DeviceChangeBurstIsJudgedOnce) {
  LoopHarness h;
  for (int i = 0; i < 5; ++i) h.loop.CustomEvent(Event_SoundDeviceChanged_ByOS, 0, 0, 0);
  EXPECT_TRUE(h.timerRunning(kTimerDeviceSettle));
  EXPECT_TRUE(h.trace.empty());
  h.loop.Timer(kTimerDeviceSettle);
  EXPECT_EQ(h.trace, std::vector<std::string>{"devices checked"});
  EXPECT_EQ(h.count("SOUNDDEVICEUPDATE"), 1u);
  EXPECT_FALSE(h.timerRunning(kTimerDeviceSettle));
}

TEST(MainLoop, SleepAndWakeUseTheLastRegisteredAccount) {
  LoopHarness h;
  h.loop.CustomEvent(Event_RegState, 0, 0, 2);
  h.loop.CustomEvent(Event_WillSleep, 0, 0, 0);
  h.loop.CustomEvent(Event_DidWake, 0, 0, 0);
  EXPECT_EQ(h.trace, (std::vector<std::string>{"regstate 2", "destroy", "init"}));
  EXPECT_EQ(h.count("REGSTATE 2 400"), 1u);
  EXPECT_EQ(h.count("REREGISTER"), 1u);
  h.loop.CustomEvent(Event_GatewayDeleted, 0, 0, 0);
  h.loop.CustomEvent(Event_GatewayAdded, 0, 0, 0);
  EXPECT_EQ(h.count("REREGISTER"), 2u);
  h.loop.CustomEvent(0x10005, 0, 0, 0);  // not an event of ours
  EXPECT_FALSE(h.loop.QuitRequested());
}

TEST(MainLoop, MovedDefaultRouteRestartsAStackOnTheOldAddress) {
  LoopHarness h;
  h.loop.CustomEvent(Event_GatewayAdded, 0, 0, kGatewayMoved);
  EXPECT_TRUE(h.trace.empty());
  h.staleAddress = true;
  h.loop.CustomEvent(Event_GatewayAdded, 0, 0, kGatewayMoved);
  EXPECT_EQ(h.trace, (std::vector<std::string>{"destroy", "init"}));
  EXPECT_EQ(h.count("REGSTATE 0 400"), 1u);
  EXPECT_EQ(h.count("REREGISTER"), 1u);
}

}  // namespace
