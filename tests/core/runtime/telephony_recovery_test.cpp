// Teardown and restart of the telephony on sleep, wake and route changes, with the program's
// operations recorded in order.
#include "core/runtime/telephony_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

// Each operation appends its own text to trace, so a test checks both which steps ran and in what
// order.
class Harness {
 public:
  // Marks the stack as running, so each test begins from a started stack; a wake with no sleep
  // before it therefore starts nothing.
  Harness() : recovery(operations()) { recovery.StackStartedAtStartup(); }

  // Swapping empties trace, so the next check sees only the steps taken after this call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(trace);
    return out;
  }

  bool calls = false;
  bool staleAddress = false;     // the running stack sits on an address the route no longer has
  // Each start uses up the front entry; once the queue is empty, every further start succeeds.
  std::deque<bool> initResults;  // empty: starts succeed
  std::vector<std::string> trace;
  TelephonyRecovery recovery;

 private:
  TelephonyRecoveryOperations operations() {
    TelephonyRecoveryOperations ops;
    ops.log = [](const std::string &) {};
    ops.hasCalls = [this] { return calls; };
    ops.releaseSoundDevice = [this] { trace.push_back("null sound device"); };
    ops.stopTones = [this] { trace.push_back("stop tones"); };
    ops.destroyStackQuietly = [this] { trace.push_back("destroy"); };
    ops.clearCalls = [this] { trace.push_back("clear calls"); };
    // A failed start leaves staleAddress as it was; a successful one clears it, like a fresh stack
    // bound to the current address.
    ops.initStack = [this] {
      bool ok = initResults.empty() ? true : initResults.front();
      if (!initResults.empty()) initResults.pop_front();
      trace.push_back(ok ? "init ok" : "init failed");
      if (ok) staleAddress = false;  // a new stack binds the address of the moment
      return ok;
    };
    ops.createTones = [this] { trace.push_back("create tones"); };
    ops.sendEvent = [this](const std::string &event) { trace.push_back("send " + event); };
    ops.setNetworkUp = [this](bool up) { trace.push_back(up ? "network up" : "network down"); };
    ops.stopPollers = [this] { trace.push_back("stop pollers"); };
    ops.startPollers = [this] { trace.push_back("start pollers"); };
    ops.wakeOrRouteBack = [this] { trace.push_back("renew portal"); };
    ops.scheduleRetry = [this](int ms) { trace.push_back("retry in " + std::to_string(ms)); };
    ops.cancelRetry = [] {};
    ops.sleepReady = [this] { trace.push_back("sleep ready"); };
    ops.stackAddressStale = [this] { return staleAddress; };
    return ops;
  }
};

using Trace = std::vector<std::string>;

TEST(TelephonyRecovery, SleepWithCallsTearsEverythingDown) {
  Harness h;
  h.calls = true;
  h.recovery.SetLastRegAccountId(3);
  h.recovery.WillSleep();
  // Pollers stop first; with a call, the sound device and tones go before the stack is destroyed.
  // REGSTATE carries account 3 set above, the calls are cleared after the stack is gone, and sleep
  // ready comes last.
  EXPECT_EQ(h.take(), (Trace{"stop pollers", "null sound device", "stop tones", "destroy", "send REGSTATE 3 400",
                             "clear calls", "sleep ready"}));
  EXPECT_FALSE(h.recovery.StackRunning());
}

TEST(TelephonyRecovery, SleepWithoutCallsSkipsTheDeviceSteps) {
  Harness h;
  h.recovery.WillSleep();
  // With no call the sound device and tone steps are skipped, and with no account set REGSTATE
  // reports account 0.
  EXPECT_EQ(h.take(), (Trace{"stop pollers", "destroy", "send REGSTATE 0 400", "clear calls", "sleep ready"}));
}

TEST(TelephonyRecovery, WakeBringsTheStackBackWithoutAPortalSession) {
  Harness h;
  h.recovery.WillSleep();
  h.take();
  h.recovery.DidWake();
  // On a wake the pollers start and the portal is renewed before init; REREGISTER is sent only
  // after init and the tones succeed.
  EXPECT_EQ(h.take(), (Trace{"start pollers", "renew portal", "init ok", "create tones", "send REREGISTER"}));
  EXPECT_TRUE(h.recovery.StackRunning());
  EXPECT_FALSE(h.recovery.RestartPending());
}

// Sequences of events and the stack operations they must lead to.
struct SequenceCase {
  const char *name;
  std::vector<std::string> events;
  int destroys;
  int starts;
  bool runningAtEnd;
};

// The stack is down while the program is asleep or the route is lost, and starts again only when
// both conditions have cleared. A repeated event does not tear it down twice, and an event that
// does not pair with an earlier one starts nothing.
TEST(TelephonyRecovery, UnpairedAndRepeatedEvents) {
  const SequenceCase cases[] = {
      {"sleep twice", {"sleep", "sleep"}, 1, 0, false},
      {"wake without sleep", {"wake"}, 0, 0, true},
      {"wake twice", {"sleep", "wake", "wake"}, 1, 1, true},
      {"route back without loss", {"route+"}, 0, 0, true},
      {"route lost twice", {"route-", "route-"}, 1, 0, false},
      {"sleep, then route lost, then wake: no route yet", {"sleep", "route-", "wake"}, 1, 0, false},
      {"...and the route comes back", {"sleep", "route-", "wake", "route+"}, 1, 1, true},
      {"route lost, then sleep and wake: still no route", {"route-", "sleep", "wake"}, 1, 0, false},
      {"route back while asleep waits for the wake", {"route-", "sleep", "route+"}, 1, 0, false},
      {"...then the wake starts it", {"route-", "sleep", "route+", "wake"}, 1, 1, true},
      {"portal login with the stack running", {"login"}, 0, 0, true},
      {"portal login while asleep", {"sleep", "login"}, 1, 0, false},
      {"two full cycles", {"sleep", "wake", "route-", "route+"}, 2, 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto &e : c.events) {
      if (e == "sleep") h.recovery.WillSleep();
      if (e == "wake") h.recovery.DidWake();
      if (e == "route-") h.recovery.RouteLost();
      if (e == "route+") h.recovery.RouteBack();
      if (e == "login") h.recovery.PortalLoginOk();
    }
    Trace trace = h.take();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "destroy"), c.destroys);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "init ok"), c.starts);
    // Each successful start here sends one REREGISTER and starts the pollers once, so all three
    // counts must match.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "send REREGISTER"), c.starts);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "start pollers"), c.starts);
    EXPECT_EQ(h.recovery.StackRunning(), c.runningAtEnd);
  }
}

// A stack on an address the default route no longer leaves from (loopback before the first
// route, the old network after a switch) goes the way of a wake: torn down (a call ends as on a
// route loss), started again, the page asked to register again. A stack on the right address, or
// on a fixed one, is left alone.
TEST(TelephonyRecovery, StackOnAnOldAddressFollowsTheDefaultRoute) {
  struct Case {
    const char *name;
    bool stale;
    bool calls;
    bool moved;  // the route moved; else it appeared
    Trace expected;
  };
  // A stale address with no call is restarted exactly as a sleep followed by a wake would be.
  const Trace restart = {"stop pollers", "destroy", "send REGSTATE 0 400", "clear calls",
                         "start pollers", "renew portal", "init ok", "create tones", "send REREGISTER"};
  // RouteBack first reports the network as up. A stale address then goes through the full restart,
  // while a correct address only renews the portal. RouteMoved on a correct address does nothing
  // at all.
  const Case cases[] = {
      {"first route while on loopback", true, false, false,
       {"network up", "stop pollers", "destroy", "send REGSTATE 0 400", "clear calls", "start pollers",
        "renew portal", "init ok", "create tones", "send REREGISTER"}},
      {"route moved", true, false, true, restart},
      {"route moved during a call", true, true, true,
       {"stop pollers", "null sound device", "stop tones", "destroy", "send REGSTATE 0 400", "clear calls",
        "start pollers", "renew portal", "init ok", "create tones", "send REREGISTER"}},
      {"route moved, the stack already on its address", false, false, true, {}},
      {"route appeared, the stack already on its address", false, false, false, {"network up", "renew portal"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.staleAddress = c.stale;
    h.calls = c.calls;
    if (c.moved) {
      h.recovery.RouteMoved();
    } else {
      h.recovery.RouteBack();
    }
    EXPECT_EQ(h.take(), c.expected);
    EXPECT_TRUE(h.recovery.StackRunning());
  }
}

// A moved route cannot restart a stack that sleep has torn down; the wake starts it on the new
// address, and that successful init clears the stale flag.
TEST(TelephonyRecovery, MovedRouteWhileTheStackIsDownWaitsForTheWake) {
  Harness h;
  h.recovery.WillSleep();
  h.staleAddress = true;
  h.take();
  h.recovery.RouteMoved();
  EXPECT_EQ(h.take(), Trace{});
  h.recovery.DidWake();
  EXPECT_EQ(h.take(), (Trace{"start pollers", "renew portal", "init ok", "create tones", "send REREGISTER"}));
}

// The delay doubles after each failed start: 1000, then 2000, then 4000 ms. The pollers start and
// the portal is renewed only once, on RouteBack. The tones and REREGISTER follow only the start
// that succeeds, and a retry after that success does nothing.
TEST(TelephonyRecovery, FailedStartIsRetriedWithGrowingDelaysAndReregistersOnlyAfterSuccess) {
  Harness h;
  h.initResults = {false, false, false, true};
  h.recovery.RouteLost();
  h.take();
  h.recovery.RouteBack();
  EXPECT_EQ(h.take(), (Trace{"network up", "start pollers", "renew portal", "init failed", "retry in 1000"}));
  h.recovery.RetryStart();
  EXPECT_EQ(h.take(), (Trace{"init failed", "retry in 2000"}));
  h.recovery.RetryStart();
  EXPECT_EQ(h.take(), (Trace{"init failed", "retry in 4000"}));
  h.recovery.RetryStart();
  EXPECT_EQ(h.take(), (Trace{"init ok", "create tones", "send REREGISTER"}));
  h.recovery.RetryStart();  // a late timer does nothing
  EXPECT_TRUE(h.take().empty());
}

// Twelve planned failures keep the start failing through all ten retries; by then the doubling has
// reached the cap, so the next delay is kLongestRetryMs.
TEST(TelephonyRecovery, RetryDelayStopsGrowing) {
  Harness h;
  h.initResults = std::deque<bool>(12, false);
  h.recovery.WillSleep();
  h.recovery.DidWake();
  for (int i = 0; i < 10; ++i) h.recovery.RetryStart();
  EXPECT_EQ(h.recovery.NextRetryDelayMs(), TelephonyRecovery::kLongestRetryMs);
}

// The wake's failed start leaves a retry pending; the second sleep cancels it, so the late
// RetryStart finds nothing to do.
TEST(TelephonyRecovery, TeardownCancelsAPendingRetry) {
  Harness h;
  h.initResults = {false};
  h.recovery.WillSleep();
  h.recovery.DidWake();
  h.recovery.WillSleep();  // asleep again before the retry
  h.take();
  h.recovery.RetryStart();
  EXPECT_TRUE(h.take().empty());
  EXPECT_FALSE(h.recovery.RestartPending());
}

}  // namespace
