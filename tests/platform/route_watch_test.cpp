// The default-route watch in a network namespace of its own: real route changes through `ip`.
#include "platform/session/route_watch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/prerequisite.h"
#include "support/run_command.h"
#include "support/thread_wakeups.h"

namespace {

// The whole test program moves into a fresh network namespace once; `ip` runs inherit it.
bool enterNamespace() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    for (const char *cmd : {"link add v0 type veth peer name v1", "link set v0 up", "link set v1 up",
                            "addr add 10.9.0.1/24 dev v0", "-6 addr add fd00::1/64 dev v0 nodad",
                            "link add v2 type veth peer name v3", "link set v2 up", "link set v3 up",
                            "addr add 10.8.0.1/24 dev v2", "addr add 10.9.0.9/24 dev v0"}) {
      std::vector<std::string> argv{"ip"};
      std::string word;
      for (const char *c = cmd;; ++c) {
        if (*c == ' ' || *c == 0) {
          if (!word.empty()) argv.push_back(word);
          word.clear();
          if (*c == 0) break;
        } else {
          word += *c;
        }
      }
      if (testsupport::runCommand(argv).exitCode != 0) return false;
    }
    // The kernel gives each link its IPv6 link-local address (and the route to it) once duplicate
    // address detection is done, a second or two later; the namespace is settled when all four are.
    for (int i = 0; i < 1000; ++i) {
      const std::string addresses = testsupport::runCommand({"ip", "-6", "addr", "show", "scope", "link"}).out;
      int linkLocal = 0;
      for (size_t at = addresses.find("inet6 fe80"); at != std::string::npos; at = addresses.find("inet6 fe80", at + 1))
        ++linkLocal;
      if (linkLocal == 4 && addresses.find("tentative") == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }();
  return entered;
}

// Runs `ip` commands, one a line, in one process (so they follow each other closely).
void ip(const std::string &batch, const std::string &family = "-4") {
  auto result = testsupport::runCommand({"ip", family, "-batch", "-"}, batch);
  ASSERT_EQ(result.exitCode, 0) << batch << result.err;
}

// Collects the reports of a watch.
class Reports {
 public:
  void settled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_settled;
    m_changed.notify_all();
  }
  // Waits until the watch has judged `count` bursts of default-route messages.
  void waitSettled(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_settled >= count; });
  }
  void moved() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_moved;
    m_changed.notify_all();
  }
  int movedCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moved;
  }
  void add(bool present) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(present);
    m_changed.notify_all();
  }
  // Waits until `count` reports came (the watch reports each real change, so a missing one is
  // a fault, not slowness); returns all of them.
  std::vector<bool> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_seen.size() >= count; });
    return {m_seen.begin(), m_seen.end()};
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<bool> m_seen;
  int m_settled = 0;
  int m_moved = 0;
};

int interfaceIndex(const char *name) { return static_cast<int>(::if_nametoindex(name)); }

class RouteWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KALMI_REQUIRE_PREREQUISITE(enterNamespace(), "a network namespace of our own (root, veth)");
    // Start every case without default routes and without the extra route.
    removeDefaultRoutes();
    testsupport::runCommand({"ip", "route", "del", "10.50.0.0/16"});
  }

  static void removeDefaultRoutes() {
    for (const char *family : {"-4", "-6"})
      while (testsupport::runCommand({"ip", family, "route", "del", "default"}).exitCode == 0) {
      }
  }
};

TEST_F(RouteWatchTest, ReadsThePresentStateAtStart) {
  platform::DefaultRouteWatch watch;
  EXPECT_FALSE(platform::DefaultRoutePresent());
  ASSERT_TRUE(watch.start([](bool) {}));
  EXPECT_FALSE(watch.present());
  ASSERT_TRUE(watch.stop(std::chrono::milliseconds(1000)));

  ip("route add default via 10.9.0.254\n");
  EXPECT_TRUE(platform::DefaultRoutePresent());
  platform::DefaultRouteWatch second;
  ASSERT_TRUE(second.start([](bool) {}));
  EXPECT_TRUE(second.present());
}

// Each case runs route changes and, when they touch a default route, waits until the watch has
// judged them; then a final change whose report marks the end. The reports seen up to it must be
// exactly the expected ones, so a spurious report shows up as an extra.
struct RouteCase {
  const char *name;
  const char *family;         // -4 or -6
  const char *changes;        // ip batch run first
  bool touchesDefault;        // the watch re-reads the table after the changes
  std::vector<bool> reports;  // expected reports before the marker's
};

TEST_F(RouteWatchTest, ReportsOnlyDefaultRouteChanges) {
  const RouteCase cases[] = {
      {"default route added", "-4", "route add default via 10.9.0.254\n", true, {true}},
      {"route to a network added", "-4", "route add 10.50.0.0/16 via 10.9.0.254\n", false, {}},
      {"IPv6 default route added", "-6", "route add default via fd00::fe\n", true, {true}},
      {"default route added and deleted at once", "-4", "route add default via 10.9.0.254\nroute del default\n",
       true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Reports reports;
    platform::DefaultRouteWatch watch(std::chrono::milliseconds(1500));
    ASSERT_TRUE(watch.start([&](bool present) { reports.add(present); }, [&] { reports.settled(); }));
    ip(c.changes, c.family);
    if (c.touchesDefault) reports.waitSettled(1);
    // Marker: flip the state once more, from whatever the changes left.
    bool before = platform::DefaultRoutePresent();
    if (before) {
      removeDefaultRoutes();
    } else {
      ip("route add default via 10.9.0.254\n");
    }
    std::vector<bool> expected = c.reports;
    expected.push_back(!before);
    EXPECT_EQ(reports.waitFor(expected.size()), expected);
    ASSERT_TRUE(watch.stop(std::chrono::milliseconds(1000)));
  }
}

TEST_F(RouteWatchTest, AddAndDeleteReportOneEventEach) {
  Reports reports;
  platform::DefaultRouteWatch watch(std::chrono::milliseconds(200));
  ASSERT_TRUE(watch.start([&](bool present) { reports.add(present); }));
  ip("route add default via 10.9.0.254\n");
  ASSERT_EQ(reports.waitFor(1), std::vector<bool>{true});
  ip("route del default\n");
  ASSERT_EQ(reports.waitFor(2), (std::vector<bool>{true, false}));
  ip("route add default via 10.9.0.254\n");
  EXPECT_EQ(reports.waitFor(3), (std::vector<bool>{true, false, true}));
}

TEST_F(RouteWatchTest, ReadsTheIpv4DefaultRoutesInterfaceAndSource) {
  struct Case {
    const char *name;
    const char *routes;  // ip -4 batch, or IPv6 routes when `family` says so
    const char *family;
    bool present;
    const char *interface;  // nullptr: none
    const char *source;
  };
  const Case cases[] = {
      {"no default route", "", "-4", false, nullptr, ""},
      {"through v0: its primary address", "route add default via 10.9.0.254\n", "-4", true, "v0", "10.9.0.1"},
      {"the lower metric wins", "route add default via 10.9.0.254 metric 20\nroute add default via 10.8.0.254 metric 10\n",
       "-4", true, "v2", "10.8.0.1"},
      {"the route's preferred source", "route add default via 10.9.0.254 src 10.9.0.9\n", "-4", true, "v0", "10.9.0.9"},
      {"IPv6 only: present, no IPv4 source", "route add default via fd00::fe\n", "-6", true, nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (*c.routes) ip(c.routes, c.family);
    const platform::DefaultRoute route = platform::ReadDefaultRoute();
    EXPECT_EQ(route.present, c.present);
    EXPECT_EQ(route.interfaceIndex, c.interface ? interfaceIndex(c.interface) : 0);
    EXPECT_EQ(route.sourceAddress, c.source);
  }
}

// A switch of networks: the default route is replaced by one through another interface without
// a moment without it, or deleted and added again within the quiet period. Presence never
// changes, so only `moved` can tell.
TEST_F(RouteWatchTest, ReportsADefaultRouteThatMovesWithoutAGap) {
  ip("route add default via 10.9.0.254\n");
  Reports reports;
  platform::DefaultRouteWatch watch(std::chrono::milliseconds(300));
  ASSERT_TRUE(watch.start([&](bool present) { reports.add(present); }, [&] { reports.settled(); },
                          [&] { reports.moved(); }));
  ip("route replace default via 10.8.0.254\n");
  reports.waitSettled(1);
  EXPECT_EQ(reports.movedCount(), 1);
  EXPECT_EQ(watch.route().sourceAddress, "10.8.0.1");
  ip("route del default\nroute add default via 10.9.0.254\n");
  reports.waitSettled(2);
  EXPECT_EQ(reports.movedCount(), 2);
  EXPECT_EQ(watch.route().sourceAddress, "10.9.0.1");
  // A route to another network moves nothing; the end of the route is reported as such.
  ip("route add 10.50.0.0/16 via 10.8.0.254\n");
  removeDefaultRoutes();
  EXPECT_EQ(reports.waitFor(1), std::vector<bool>{false});
  EXPECT_EQ(reports.movedCount(), 2);
}

// With nothing changing the watch sleeps in poll() until a message or a stop comes: no wake-ups
// of its own, neither before a change nor after its quiet period has been judged.
TEST_F(RouteWatchTest, AnIdleWatchSleepsUntilAMessageOrAStop) {
  Reports reports;
  platform::DefaultRouteWatch watch(std::chrono::milliseconds(200));
  ASSERT_TRUE(watch.start([&](bool present) { reports.add(present); }, [&] { reports.settled(); }));
  const pid_t thread = testsupport::threadNamed("route watch");
  ASSERT_NE(thread, 0);
  long wakeups = testsupport::wakeupsWhileIdle(thread, std::chrono::seconds(2));
  EXPECT_GE(wakeups, 0) << "it never slept through half a second";
  EXPECT_LE(wakeups, 3) << "woke " << wakeups << " times in 2 s before any change";

  ip("route add default via 10.9.0.254\n");
  reports.waitSettled(1);
  EXPECT_EQ(reports.waitFor(1), std::vector<bool>{true});
  wakeups = testsupport::wakeupsWhileIdle(thread, std::chrono::seconds(2));
  EXPECT_GE(wakeups, 0) << "it never slept through half a second";
  EXPECT_LE(wakeups, 3) << "woke " << wakeups << " times in 2 s after a change";
  EXPECT_TRUE(watch.stop(std::chrono::milliseconds(1000)));
}

TEST_F(RouteWatchTest, StopEndsAnIdleWatch) {
  platform::DefaultRouteWatch watch;
  ASSERT_TRUE(watch.start([](bool) {}));
  EXPECT_TRUE(watch.stop(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(watch.stop(std::chrono::milliseconds(1000)));  // twice is harmless
}

}  // namespace
