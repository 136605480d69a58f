// The pollers and the session renewal against the fake portal, on their real threads.
#include "portal/portal_pollers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include "core/custom_events.h"
#include "core/settings_fixture.h"
#include "portal/fake_portal.h"
#include "portal/login_settings.h"
#include "portal/portal_loaders.h"
#include "portal/portal_commands.h"
#include "portal/portal_session.h"
#include "portal/session_renewal.h"
#include "support/thread_wakeups.h"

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

// The thread named `name` sleeps: once settled, at most 3 wake-ups in 2 s.
void expectAsleep(const char *name) {
  const pid_t thread = testsupport::threadNamed(name);
  ASSERT_NE(thread, 0);
  const long wakeups = testsupport::wakeupsWhileIdle(thread, std::chrono::seconds(2));
  EXPECT_GE(wakeups, 0) << "it never slept through half a second";
  EXPECT_LE(wakeups, 3) << "woke " << wakeups << " times in 2 s";
}

// A poller record that polls at once, with short waits.
void startPolling(PollThreadParams &params, int (*procedure)(PollThreadParams &)) {
  params.period = std::chrono::milliseconds(60);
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
  params.setLoggedIn(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  portal().server().clearRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopPoller(params);
  EXPECT_LE(portal().server().requests().size(), 1u);
  EXPECT_EQ(events.count(Event_Colleagues), 2);
}

// A poller asks the same portal every 3 s: its reads go over one kept connection (one TLS
// handshake), not a new one per read.
TEST_F(PortalThreadsTest, APollerReusesItsConnection) {
  PollThreadParams colleagues;
  colleagues.settings = &MainSettings;
  portal().server().clearRequests();
  startPolling(colleagues, ThreadColleagues);
  ASSERT_TRUE(waitForReads("/", 4));
  StopPoller(colleagues);
  std::set<int> ports;
  for (const auto &r : portal().server().requests())
    if (r.path == "/") ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "reads over " << ports.size() << " connections";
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
    p->period = std::chrono::milliseconds(30);
    p->clientConnected = 1;
    p->loggedIn = 1;
  }
  StartPoller(colleagues, ThreadColleagues);
  StartPoller(calls, ThreadRecentCalls);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> login = {"eva", "g3heim & sicher", "0"};
    EXPECT_EQ(RunPortalCommand("LOGIN", login), "OK");
    colleagues.setLoggedIn(true);
    calls.setLoggedIn(true);
    std::vector<std::string> none;
    RunPortalCommand("LOGOUT", none);
    colleagues.setLoggedIn(false);
    calls.setLoggedIn(false);
  }
  StopPoller(colleagues);
  StopPoller(calls);
}

// Between reads a poller sleeps through its whole period, whatever keeps it from reading: it does
// not wake to look at its stop flag, and a stop still ends it at once (the period here is an hour).
TEST_F(PortalThreadsTest, AnIdlePollerSleepsUntilItsPeriodEndsOrAStop) {
  struct Case {
    const char *name;
    int (*procedure)(PollThreadParams &);
    const char *thread;
    int clientConnected, loggedIn;
    bool sessionEnded;  // no shared session: a renewal waits for its next login
  };
  const Case cases[] = {
      {"colleagues, not logged in", ThreadColleagues, "colleagues", 1, 0, false},
      {"recent calls, no page connected", ThreadRecentCalls, "recent calls", 0, 1, false},
      {"colleagues, the portal session ended", ThreadColleagues, "colleagues", 1, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sessionEnded) ClearGlobalSessionCookies();
    portal().server().clearRequests();
    PollThreadParams params;
    params.period = std::chrono::hours(1);
    params.clientConnected = c.clientConnected;
    params.loggedIn = c.loggedIn;
    StartPoller(params, c.procedure);
    expectAsleep(c.thread);
    EXPECT_TRUE(StopPoller(params, std::chrono::milliseconds(3000))) << "the stop did not wake it";
    EXPECT_TRUE(portal().server().requests().empty());
  }
}

// A library may call exit() while the portal threads wait for work (the X connection lost, say):
// the exit handlers must not destroy what they wait on. (The records' condition variables were
// destroyed under the waiting threads and the process hung in pthread_cond_destroy.)
TEST(PortalThreadsAtExit, ExitWhileTheWorkerAndThePollersWaitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);  // a hang ends by SIGALRM instead
        StartPortalCommands();
        StartPoller(ColleaguesThreadParams, ThreadColleagues);
        StartPoller(RecentCallsThreadParams, ThreadRecentCalls);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all three wait
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With nothing to poll (no login, or no page yet) a poller sleeps whatever its period, and the
// main loop's change of the missing flag wakes it to read at once; a stop still ends it.
TEST_F(PortalThreadsTest, APollerWithNothingToPollSleepsUntilAFlagChanges) {
  struct Case {
    const char *name;
    int (*procedure)(PollThreadParams &);
    const char *thread;
    std::chrono::milliseconds period;
    bool pageMissing;  // else the login is missing
  };
  const Case cases[] = {
      {"colleagues, short period, login comes", ThreadColleagues, "colleagues", std::chrono::milliseconds(100), false},
      {"recent calls, short period, page comes", ThreadRecentCalls, "recent calls", std::chrono::milliseconds(100),
       true},
      {"colleagues, hourly period, login comes", ThreadColleagues, "colleagues", std::chrono::hours(1), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PollThreadParams params;
    params.period = c.period;
    params.clientConnected = c.pageMissing ? 0 : 1;
    params.loggedIn = c.pageMissing ? 1 : 0;
    portal().server().clearRequests();
    StartPoller(params, c.procedure);
    expectAsleep(c.thread);
    EXPECT_TRUE(portal().server().requests().empty());

    if (c.pageMissing) params.setClientConnected(true);
    else params.setLoggedIn(true);
    bool read = false;
    for (int i = 0; i < 1000 && !read; ++i) {
      read = !portal().server().requests().empty();
      if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(read) << "the change did not wake it";
    EXPECT_TRUE(StopPoller(params, std::chrono::milliseconds(3000))) << "the stop did not end it";
  }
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

TEST_F(PortalThreadsTest, RenewalNeedsCredentialsAndAFailedLogoutWaitsForTheNextHour) {
  EventLog events;
  FakeTimers timers;
  PortalSessionRenewal renewal(timers.hooks(), PortalSessionRenewal::Settings{});
  renewal.start();

  // After LOGOUT nobody could log in again: no renewal starts.
  MainSettings.UpdateCredentials([](Credentials_Structure &c) { c.username.clear(); c.password.clear(); });
  renewal.onLogoutTimer();
  EXPECT_FALSE(renewal.holdsPortalMutex());
  MainSettings.SetCredentials({portal().baseUrl(), "eva", "g3heim & sicher"});

  // A failed logout releases the lock and waits for the next hour.
  portal().endAllSessions();
  renewal.onLogoutTimer();
  ASSERT_EQ(events.waitFor(Event_Logout_Complete), 0);
  renewal.onLogoutComplete(0);
  EXPECT_FALSE(renewal.holdsPortalMutex());
  EXPECT_FALSE(renewal.renewing());
  EXPECT_EQ(GlobalSessionCopy().logged_in, "True");
  EXPECT_EQ(timers.armed.at(4), std::chrono::hours(1));
}

// Runs timer 5 until the login attempt it started has been collected, i.e. until timer 5 is
// armed with something other than the attempt's look-again period.
void collectLoginAttempt(PortalSessionRenewal &renewal, FakeTimers &timers, std::chrono::milliseconds lookAgain) {
  renewal.onLoginTimer();  // starts the attempt
  for (int i = 0; i < 6000 && timers.armed.count(5) && timers.armed.at(5) == lookAgain; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    renewal.onLoginTimer();
  }
}

// A login the portal refuses is tried again after 1, 2, 4 ... minutes up to an hour (a real
// portal locks the account after a few failures); one that gets no answer after 5 s, doubling
// up to 5 minutes. Meanwhile nothing waits on the portal lock.
TEST_F(PortalThreadsTest, FailedRenewalLoginsBackOff) {
  EventLog events;
  FakeTimers timers;
  const PortalSessionRenewal::Settings settings;  // the production schedule
  PortalSessionRenewal renewal(timers.hooks(), settings);
  renewal.start();
  renewal.onLogoutTimer();
  ASSERT_EQ(events.waitFor(Event_Logout_Complete), 1);
  portal().setUser("eva", "changed on the portal");
  renewal.onLogoutComplete(1);
  ASSERT_EQ(timers.armed.at(5), settings.loginPeriod);

  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<std::chrono::milliseconds> refused = {minutes(1),  minutes(2),  minutes(4), minutes(8),
                                                          minutes(16), minutes(32), minutes(60), minutes(60)};
  const int loginsBefore = portal().server().requests().size();
  for (size_t i = 0; i < refused.size(); ++i) {
    collectLoginAttempt(renewal, timers, settings.loginPeriod);
    ASSERT_EQ(timers.armed.count(5), 1u) << i;
    EXPECT_EQ(timers.armed.at(5), refused[i]) << "refusal " << i + 1;
    EXPECT_FALSE(renewal.holdsPortalMutex());
    EXPECT_TRUE(portalMutexFreeElsewhere()) << "nobody waits on the lock until the next attempt";
  }
  EXPECT_GT(portal().server().requests().size(), static_cast<size_t>(loginsBefore));

  // While it waits, the phone-book request answers its error at once.
  MainSettings.Operations.LoadContactsCsv = LoadContactsCsv;
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::string> none;
  EXPECT_EQ(RunPortalCommand("LOAD_EXTERNAL_CONTACTS", none), "ERROR Loading external contacts failed");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(10)) << "not the 30 s lock wait";

  // A portal that does not answer: 5 s, doubling up to 5 minutes.
  MainSettings.SetCredentials({"https://localhost:1", "eva", "g3heim & sicher"});
  const std::vector<std::chrono::milliseconds> unreachable = {seconds(5),   seconds(10),  seconds(20), seconds(40),
                                                              seconds(80),  seconds(160), seconds(300), seconds(300)};
  for (size_t i = 0; i < unreachable.size(); ++i) {
    collectLoginAttempt(renewal, timers, settings.loginPeriod);
    EXPECT_EQ(timers.armed.at(5), unreachable[i]) << "failure " << i + 1;
  }

  // The portal accepts the login again: the renewal ends and the hourly timer is back.
  portal().setUser("eva", "g3heim & sicher");
  MainSettings.SetCredentials({portal().baseUrl(), "eva", "g3heim & sicher"});
  collectLoginAttempt(renewal, timers, settings.loginPeriod);
  EXPECT_EQ(events.count(Event_PortalLoginOk), 1);
  EXPECT_FALSE(renewal.renewing());
  EXPECT_EQ(timers.armed.count(5), 0u);
  EXPECT_EQ(timers.armed.at(4), settings.logoutPeriod);
  EXPECT_TRUE(portal().sessionLive(GlobalSessionCopy().sessionid));
}

// The main loop's share for the renewal, on this thread: periodic timers 4 and 5 and the
// Event_Logout_Complete events handed to the renewal.
class RenewalLoop {
 public:
  explicit RenewalLoop(EventLog &events) : m_events(events) {}
  PortalSessionRenewal::Timers hooks() {
    return {[this](int t, std::chrono::milliseconds p) { m_timers[t] = {p, Clock::now() + p}; },
            [this](int t) { m_timers.erase(t); }};
  }
  void runFor(PortalSessionRenewal &renewal, std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      while (m_events.count(Event_Logout_Complete) > m_handled) renewal.onLogoutComplete(m_events.waitFor(Event_Logout_Complete, ++m_handled));
      for (int id : {4, 5}) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || Clock::now() < it->second.due) continue;
        it->second.due = Clock::now() + it->second.period;
        id == 4 ? renewal.onLogoutTimer() : renewal.onLoginTimer();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point due;
  };
  EventLog &m_events;
  std::map<int, Timer> m_timers;
  int m_handled = 0;
};

int formLogins(testsupport::HttpsTestServer &server) {
  int n = 0;
  for (const auto &r : server.requests()) n += r.method == "POST" && r.path == "/account/login/";
  return n;
}

// Counted at the portal, with the minute shortened to a second: over "two minutes" a refused
// renewal logs in at most twice (it used to try every 500 ms).
TEST_F(PortalThreadsTest, RefusedRenewalLogsInAtMostTwiceInTwoMinutes) {
  EventLog events;
  RenewalLoop loop(events);
  PortalSessionRenewal::Settings settings;
  settings.logoutPeriod = std::chrono::milliseconds(50);
  settings.refusedRetryFirst = std::chrono::seconds(1);
  PortalSessionRenewal renewal(loop.hooks(), settings);
  renewal.start();
  portal().setUser("eva", "changed on the portal");
  const int before = formLogins(portal().server()), logoutsBefore = portal().logouts();
  loop.runFor(renewal, std::chrono::milliseconds(2000));
  const int logins = formLogins(portal().server()) - before;
  EXPECT_GE(logins, 1);
  EXPECT_LE(logins, 2);
  EXPECT_EQ(portal().logouts(), logoutsBefore + 1) << "one renewal";
  renewal.shutdown();
}

// The portal ends the shared session (expiry, a logout elsewhere): the next poll notices, and
// one login brings the session back at once; another end within the minute starts none.
TEST_F(PortalThreadsTest, AnEndedSessionSeenByAPollerIsRenewedAtOnce) {
  EventLog events;
  RenewalLoop loop(events);
  PortalSessionRenewal renewal(loop.hooks(), PortalSessionRenewal::Settings{});
  renewal.start();
  PollThreadParams colleagues;
  colleagues.settings = &MainSettings;
  startPolling(colleagues, ThreadColleagues);
  ASSERT_TRUE(waitForReads("/", 1));

  const int before = portal().logins(), logoutsBefore = portal().logouts();
  portal().endAllSessions();
  for (int i = 0; i < 600 && events.count(Event_PortalLoginOk) == 0; ++i)
    loop.runFor(renewal, std::chrono::milliseconds(100));
  ASSERT_EQ(events.count(Event_PortalLoginOk), 1);
  EXPECT_EQ(portal().logins(), before + 1);
  EXPECT_TRUE(portal().sessionLive(GlobalSessionCopy().sessionid));
  EXPECT_EQ(portal().logouts(), logoutsBefore) << "an ended session needs no logout";
  ASSERT_TRUE(waitForReads("/", 1)) << "the poller reads with the new session";

  portal().endAllSessions();
  ASSERT_TRUE(waitForReads("/", 2));
  loop.runFor(renewal, std::chrono::milliseconds(500));
  EXPECT_EQ(portal().logins(), before + 1) << "at most one such login a minute";
  StopPoller(colleagues);
  renewal.shutdown();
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
