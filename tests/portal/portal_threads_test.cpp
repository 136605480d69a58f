// The pollers and the session renewal against the fake portal, on their real threads.
#include "portal/portal_pollers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "core/custom_events.h"
#include "core/settings_fixture.h"
#include "portal/fake_portal.h"
#include "portal/login_settings.h"
#include "portal/portal_loaders.h"
#include "portal/portal_commands.h"
#include "portal/portal_session.h"
#include "portal/session_renewal.h"

namespace {

using portaltest::TestWorld;

using portaltest::EventLog;

class PortalThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestWorld().portal);
    portal().setUser("eva", "g3heim & sicher");
    portal().setStartPage(portaltest::Page("start.html"));
    portal().setRecentPage(portaltest::Page("recent_de.html"));
    portal().endAllSessions();
    portal().server().clearRequests();
    m_place = std::make_unique<testsettings::SettingsPlace>();
    MainSettings.SetCredentials({portal().baseUrl(), "eva", "g3heim & sicher"});
    PortalSession s;
    ASSERT_EQ(CustomerPortalLogin(s, MainSettings.Credentials(), true), 1);
  }
  portaltest::FakePortal &portal() { return *TestWorld().portal; }

  // Waits until the portal has served `n` more requests of `path`, so the poller has finished
  // handling every read before the last of them.
  bool waitForReads(const std::string &path, int n) {
    auto reads = [&] {
      int c = 0;
      for (const auto &r : portal().server().requests()) c += r.path == path;
      return c;
    };
    const int target = reads() + n;
    for (int i = 0; i < 6000; ++i) {
      if (reads() >= target) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<testsettings::SettingsPlace> m_place;
};

// A poller record that polls at once, with short waits.
void startPolling(PollThreadParams &params, int (*procedure)(PollThreadParams &)) {
  params.waitStep = std::chrono::milliseconds(2);
  params.clientConnected = 1;
  params.loggedIn = 1;
  StartPoller(params, procedure);
}

std::string startPageWith(const std::string &colleagues) {
  return "colleagues: JSON.parse('" + colleagues + "'),\nuser_info: JSON.parse('{\"accountcode\": \"200\"}'),\n";
}

TEST_F(PortalThreadsTest, ColleaguePollerPublishesOncePerChangeAndNeverForAReorder) {
  EventLog events;
  const std::string a = "{\"accountcode\": \"100\", \"initial_status\": \"available\"}";
  const std::string b = "{\"accountcode\": \"99\", \"initial_status\": \"busy\"}";
  portal().setStartPage(startPageWith("[" + a + "," + b + "]"));
  PollThreadParams params;
  startPolling(params, ThreadColleagues);
  ASSERT_EQ(events.waitFor(Event_Colleagues), 0);
  EXPECT_NE(params.result().find("\"value\":\"100\""), std::string::npos);
  // Text order: "100" sorts before "99".
  EXPECT_LT(params.result().find("\"100\""), params.result().find("\"99\""));

  portal().setStartPage(startPageWith("[" + b + "," + a + "]"));
  ASSERT_TRUE(waitForReads("/", 3));
  EXPECT_EQ(events.count(Event_Colleagues), 1) << "a reorder is no change";

  portal().setStartPage(startPageWith("[" + b + ",{\"accountcode\": \"100\", \"initial_status\": \"away\"}]"));
  events.waitFor(Event_Colleagues, 2);
  ASSERT_TRUE(waitForReads("/", 3));
  EXPECT_EQ(events.count(Event_Colleagues), 2);
  EXPECT_NE(params.result().find("\"away\""), std::string::npos);

  // Not logged in: no reads, no events.
  params.loggedIn = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  portal().server().clearRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopPoller(params);
  EXPECT_LE(portal().server().requests().size(), 1u);
  EXPECT_EQ(events.count(Event_Colleagues), 2);
}

TEST_F(PortalThreadsTest, RecentCallsPollerPublishesWhenACallIsAdded) {
  EventLog events;
  const std::string row1 = "<tr class=\"recent-call\"><td data-phonenumber=\"1\"></td><td class=\"count\">(1)</td></tr>";
  const std::string row2 = "<tr class=\"recent-call\"><td data-phonenumber=\"2\"></td><td class=\"count\">(1)</td></tr>";
  portal().setRecentPage(row1);
  PollThreadParams params;
  startPolling(params, ThreadRecentCalls);
  ASSERT_EQ(events.waitFor(Event_RecentCalls), 0);
  ASSERT_TRUE(waitForReads("/stats/recent/", 3));
  EXPECT_EQ(events.count(Event_RecentCalls), 1);
  portal().setRecentPage(row2 + row1);
  events.waitFor(Event_RecentCalls, 2);
  ASSERT_TRUE(waitForReads("/stats/recent/", 3));
  EXPECT_EQ(events.count(Event_RecentCalls), 2);
  EXPECT_NE(params.result().find("\"callee\":\"2\""), std::string::npos);

  // Sleep and wake: a restart on the same record ends the old poller first.
  StartPoller(params, ThreadRecentCalls);
  StartPoller(params, ThreadRecentCalls);
  ASSERT_TRUE(waitForReads("/stats/recent/", 3));
  StopPoller(params);
  EXPECT_FALSE(params.thread.running());
}

TEST_F(PortalThreadsTest, LoginAndLogoutWhilePollersRun) {
  EventLog events;
  MainSettings.Operations.SaveLoginSettings = SaveLoginSettings;
  MainSettings.Operations.ClearLoginSettings = ClearLoginSettings;
  PollThreadParams colleagues, calls;
  for (auto *p : {&colleagues, &calls}) {
    p->waitStep = std::chrono::milliseconds(1);
    p->clientConnected = 1;
    p->loggedIn = 1;
  }
  StartPoller(colleagues, ThreadColleagues);
  StartPoller(calls, ThreadRecentCalls);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> login = {"eva", "g3heim & sicher", "0"};
    EXPECT_EQ(RunPortalCommand("LOGIN", login), "OK");
    colleagues.loggedIn = 1;
    calls.loggedIn = 1;
    std::vector<std::string> none;
    RunPortalCommand("LOGOUT", none);
    colleagues.loggedIn = 0;
    calls.loggedIn = 0;
  }
  StopPoller(colleagues);
  StopPoller(calls);
}

// The main loop's timers as a record of what is armed.
struct FakeTimers {
  std::map<int, std::chrono::milliseconds> armed;
  PortalSessionRenewal::Timers hooks() {
    return {[this](int t, std::chrono::milliseconds p) { armed[t] = p; }, [this](int t) { armed.erase(t); }};
  }
};

bool portalMutexFreeElsewhere() {
  bool free = false;
  std::thread([&] {
    if (PortalMutex.try_lock()) {
      free = true;
      PortalMutex.unlock();
    }
  }).join();
  return free;
}

TEST_F(PortalThreadsTest, RenewalLogsOutThenInAndReleasesTheLock) {
  EventLog events;
  FakeTimers timers;
  PortalSessionRenewal::Settings settings;
  settings.logoutPeriod = std::chrono::milliseconds(50);  // a shortened hour
  PortalSessionRenewal renewal(timers.hooks(), settings);
  renewal.start();
  EXPECT_EQ(timers.armed.at(4), std::chrono::milliseconds(50));
  const std::string before = GlobalSessionCopy().sessionid;
  portal().server().clearRequests();

  renewal.onLogoutTimer();
  EXPECT_TRUE(renewal.holdsPortalMutex());
  EXPECT_EQ(timers.armed.count(4), 0u);
  EXPECT_FALSE(portalMutexFreeElsewhere()) << "pollers wait while the session is renewed";
  ASSERT_EQ(events.waitFor(Event_Logout_Complete), 1);
  EXPECT_FALSE(portal().sessionLive(before));
  renewal.onLogoutComplete(1);
  EXPECT_EQ(GlobalSessionCopy().logged_in, "False");
  EXPECT_EQ(GlobalSessionCopy().Cookie, "");
  ASSERT_EQ(timers.armed.count(5), 1u);
  for (int i = 0; i < 6000 && events.count(Event_PortalLoginOk) == 0; ++i) {
    renewal.onLoginTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.count(Event_PortalLoginOk), 1);
  EXPECT_FALSE(renewal.holdsPortalMutex());
  EXPECT_TRUE(portalMutexFreeElsewhere());
  EXPECT_EQ(timers.armed.count(5), 0u);
  EXPECT_EQ(timers.armed.at(4), std::chrono::milliseconds(50));
  EXPECT_TRUE(portal().sessionLive(GlobalSessionCopy().sessionid));
  const auto requests = portal().server().requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/accounts/logout/");
  EXPECT_EQ(requests[1].path, "/account/login/");
}

TEST_F(PortalThreadsTest, RenewalNeedsCredentialsAndGivesUp) {
  EventLog events;
  FakeTimers timers;
  PortalSessionRenewal::Settings settings;
  settings.maxLoginAttempts = 2;
  PortalSessionRenewal renewal(timers.hooks(), settings);
  renewal.start();

  // After LOGOUT nobody could log in again: no renewal starts.
  MainSettings.UpdateCredentials([](Credentials_Structure &c) { c.username.clear(); c.password.clear(); });
  renewal.onLogoutTimer();
  EXPECT_FALSE(renewal.holdsPortalMutex());

  // A password changed on the portal: the login fails, and the renewal gives up and lets go.
  MainSettings.SetCredentials({portal().baseUrl(), "eva", "g3heim & sicher"});
  renewal.onLogoutTimer();
  ASSERT_EQ(events.waitFor(Event_Logout_Complete), 1);
  renewal.onLogoutComplete(1);
  portal().setUser("eva", "neu");
  for (int i = 0; i < 6000 && renewal.holdsPortalMutex(); ++i) {
    renewal.onLoginTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(renewal.holdsPortalMutex());
  EXPECT_TRUE(portalMutexFreeElsewhere());
  EXPECT_EQ(events.count(Event_PortalLoginOk), 0);
  EXPECT_EQ(timers.armed.count(4), 1u);

  // A failed logout releases the lock and waits for the next hour.
  portal().setUser("eva", "g3heim & sicher");
  PortalSession s;
  ASSERT_EQ(CustomerPortalLogin(s, MainSettings.Credentials(), true), 1);
  portal().endAllSessions();
  renewal.onLogoutTimer();
  ASSERT_EQ(events.waitFor(Event_Logout_Complete, 2), 0);
  renewal.onLogoutComplete(0);
  EXPECT_FALSE(renewal.holdsPortalMutex());
  EXPECT_EQ(GlobalSessionCopy().logged_in, "True");
}

TEST_F(PortalThreadsTest, ExternalContactsWaitForTheRenewalOnlyForAWhile) {
  MainSettings.Operations.LoadContactsCsv = LoadContactsCsv;
  SetPortalLockWait(std::chrono::milliseconds(100));
  std::vector<std::string> none;
  EXPECT_EQ(RunPortalCommand("LOAD_EXTERNAL_CONTACTS", none).rfind("OK [", 0), 0u);
  std::thread holder;
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false;
  holder = std::thread([&] {
    std::unique_lock<std::recursive_mutex> held(PortalMutex);
    std::unique_lock<std::mutex> lock(m);
    locked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return locked; });
  }
  EXPECT_EQ(RunPortalCommand("LOAD_EXTERNAL_CONTACTS", none), "ERROR Loading external contacts failed");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  SetPortalLockWait(std::chrono::seconds(30));
}

// Shutdown with every portal thread inside a request that a stalled portal never answers (the
// requests' own time-outs are 20 s here): the abort ends them all at once, and the renewal
// still lets go of the portal lock.
TEST_F(PortalThreadsTest, ShutdownAbortEndsEveryRequestOfAStalledPortal) {
  testsupport::HttpsTestServer silent(*TestWorld().ca);
  silent.get("/.*", silent.stallingHandler());
  silent.post("/.*", silent.stallingHandler());
  ASSERT_TRUE(silent.start());
  MainSettings.SetCredentials({silent.baseUrl(), "eva", "g3heim & sicher"});
  EventLog events;
  FakeTimers timers;
  PortalSessionRenewal renewal(timers.hooks());
  renewal.onLogoutTimer();  // the renewal's logout thread
  ASSERT_TRUE(renewal.holdsPortalMutex());
  ASSERT_TRUE(silent.waitForStalled(1));
  MainSettings.Operations.LoadColleagueContacts = LoadColleagueContacts;
  std::jthread command([] {  // a portal command of the UI: its own login
    std::vector<std::string> none;
    RunPortalCommand("LOAD_COLLEAGUES", none);
  });
  ASSERT_TRUE(silent.waitForStalled(2));
  renewal.onLogoutComplete(0);  // let the poller take the lock
  PollThreadParams params;
  startPolling(params, ThreadColleagues);
  ASSERT_TRUE(silent.waitForStalled(3));

  const auto start = std::chrono::steady_clock::now();
  portal::AbortPortalRequests();
  EXPECT_TRUE(StopPoller(params, std::chrono::milliseconds(3000)));
  renewal.shutdown(std::chrono::milliseconds(10000));
  command.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the requests ran into their time-outs";
  EXPECT_FALSE(renewal.holdsPortalMutex());
  EXPECT_TRUE(portalMutexFreeElsewhere());
  // Later requests fail at once, until requests are let through again.
  EXPECT_EQ(portal::PortalRequest(portal::HttpsRequest::Method::Get, silent.baseUrl() + "/", {}).status,
            portal::HttpsStatus::Aborted);
  portal::ResumePortalRequests();
  silent.releaseStalled();
}

}  // namespace
