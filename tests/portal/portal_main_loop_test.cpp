// The portal's main-loop functions driven as the softphone's main loop drives them: start-up,
// a page connects, LOGIN, poller events, the hourly renewal (shortened), sleep and wake, shutdown.
#include "portal/portal_main_loop.h"

#include <gtest/gtest.h>

#include <map>

#include "core/settings_fixture.h"
#include "portal/fake_portal.h"
#include "portal/portal_pollers.h"
#include "portal/portal_session.h"

namespace {

using portaltest::TestWorld;

TEST(PortalMainLoop, StartLoginEventsRenewalSleepWakeAndShutdown) {
  ASSERT_TRUE(TestWorld().portal);
  auto &portal = *TestWorld().portal;
  portal.setUser("eva", "g3heim&sicher");
  portal.setStartPage(portaltest::Page("start.html"));
  portal.endAllSessions();
  testsettings::SettingsPlace place;
  portaltest::EventLog events;

  std::map<int, int> timers;  // the host window's armed timers: id -> period
  PortalSessionRenewal::Settings renewal;
  renewal.logoutPeriod = std::chrono::milliseconds(200);
  renewal.loginPeriod = std::chrono::milliseconds(20);
  renewal.busyRetry = std::chrono::milliseconds(7);
  SetPortalRenewalSettings(renewal);
  ColleaguesThreadParams.period = RecentCallsThreadParams.period = std::chrono::milliseconds(150);
  InstallPortalCommands();
  LoadMainSettings(MainSettings);
  MainSettings.SetCredentials({portal.baseUrl(), "", ""});
  PortalStart([&](int id, int ms) { timers[id] = ms; }, [&](int id) { timers.erase(id); });
  EXPECT_EQ(timers.at(4), 200);

  PortalClientConnected();
  std::vector<std::string> login = {"eva", "g3heim&sicher", "1"};
  ASSERT_EQ(RunPortalCommand("LOGIN", login), "OK");
  ASSERT_EQ(events.waitFor(Event_LoginState), 1);
  PortalLoginState(true);
  ASSERT_EQ(events.waitFor(Event_Colleagues), 0);
  EXPECT_EQ(PortalPollerEventText(Event_Colleagues).rfind("COLLEAGUES [{", 0), 0u);
  ASSERT_EQ(events.waitFor(Event_RecentCalls), 0);
  EXPECT_EQ(PortalPollerEventText(Event_RecentCalls).rfind("RECENTCALLS [{", 0), 0u);
  EXPECT_EQ(PortalPollerEventText(Event_WsConnect), "");

  // One renewal as the main loop runs it: timer 4, the logout's event, timer 5 until logged in.
  auto renew = [&](int round) {
    const int logins = portal.logins(), logouts = portal.logouts();
    // A poller may hold the portal lock just then: timer 4 comes back after a short retry.
    for (int i = 0; i < 6000 && events.count(Event_Logout_Complete) < round; ++i) {
      if (timers.count(4) && timers.at(4) == 7) PortalTimer(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.waitFor(Event_Logout_Complete, round), 1);
    PortalLogoutComplete(1);
    for (int i = 0; i < 6000 && events.count(Event_PortalLoginOk) < round; ++i) {
      if (timers.count(5)) PortalTimer(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.count(Event_PortalLoginOk), round);
    EXPECT_EQ(portal.logouts(), logouts + 1);
    EXPECT_EQ(portal.logins(), logins + 1);
    EXPECT_EQ(timers.count(5), 0u);
    EXPECT_EQ(timers.at(4), 200);
  };
  PortalTimer(4);
  renew(1);
  EXPECT_TRUE(portal.sessionLive(GlobalSessionCopy().sessionid));

  // Sleep, then wake: the pollers start again and the renewal runs at once.
  PortalStopPollers();
  PortalStartPollers();
  PortalRenewNow();
  renew(2);
  ASSERT_EQ(events.waitFor(Event_Colleagues, 2), 0) << "the new poller publishes its first read";

  PortalStopThreads();
  EXPECT_FALSE(ColleaguesThreadParams.thread.running());
  PortalLogoutAtShutdown();
  EXPECT_EQ(portal.liveSessions(), 0);
}

}  // namespace
