// The program's watchers of the operating system: sleep and wake (logind), the default route
// (rtnetlink) and the "VoIP communication" activity (an idle inhibitor held until shutdown).
// Each reports by posting a custom event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/session/bounded_thread.h"
#include "platform/session/logind.h"
#include "platform/session/route_watch.h"

// The data of an Event_GatewayAdded that reports a moved default route.
inline constexpr int64_t kGatewayMoved = 1;

class OsWatchers {
 public:
  explicit OsWatchers(std::string programTitle) : m_title(std::move(programTitle)) {}

  // Sleep and wake: posts Event_WillSleep / Event_DidWake. Logs when logind is not reachable.
  void CreateSleepWakeObserver();
  // Lets a pending sleep go ahead (after the teardown). Any thread.
  void SleepHandled() { m_sleep.SleepHandled(); }
  void RemoveSleepWakeObserver();

  // Holds the idle inhibitor until `quitRequested` becomes nonzero, then logs "EndWork finished".
  // The thread sleeps throughout: QuitRequested() (or the final wait) makes it look at the flag.
  void StartActivityThread(const std::atomic<int> &quitRequested);
  // Wakes the activity thread after `quitRequested` was set, so it ends the activity at once. Any thread.
  void QuitRequested();
  // Waits up to `limit`; logs "MacOSActivityThread should never been reached" when it is still running.
  void AwaitActivityThread(std::chrono::milliseconds limit);

  // Default route: posts Event_GatewayDeleted / Event_GatewayAdded when it goes or comes, and
  // Event_GatewayAdded with data kGatewayMoved when it stayed but moved to another interface or
  // source address.
  void StartRouteWatch();
  void StopRouteWatch(std::chrono::milliseconds limit);

 private:
  std::string m_title;
  platform::SleepWatch m_sleep;
  platform::DefaultRouteWatch m_route;
  platform::BoundedThread m_activity;
};
