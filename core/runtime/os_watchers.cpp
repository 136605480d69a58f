/*
 * Connects the platform watchers for sleep and wake, the default route and the idle inhibitor to
 * the program. Each watcher reacts only by posting a custom event, which the main loop handles on
 * the main thread. At shutdown, the caller sets the quit flag, calls QuitRequested to wake the
 * activity thread, and then awaits it.
 */
#include "core/runtime/os_watchers.h"

#include "core/custom_events.h"
#include "core/log.h"

void OsWatchers::CreateSleepWakeObserver() {
  std::string error;
  bool ok = m_sleep.Start({[] { PostCustomEvent(Event_WillSleep); }, [] { PostCustomEvent(Event_DidWake); }},
                          m_title, &error);
  if (!ok) WriteLog("Sleep and wake are not watched: " + error);
}

void OsWatchers::RemoveSleepWakeObserver() { m_sleep.Stop(std::chrono::milliseconds(1000)); }

void OsWatchers::StartActivityThread(const std::atomic<int> &quitRequested) {
  std::string title = m_title;
  // The title is copied into the thread. quitRequested is captured by reference, so the atomic
  // must outlive the thread.
  m_activity.start("activity", [&quitRequested, title](platform::BoundedThread::Control &control) {
    std::string error;
    platform::InhibitorLock activity = platform::TakeInhibitor("idle", title, "VoIP communication", "block", &error);
    if (!activity.held()) WriteLog("No idle inhibitor: " + error);
    // Asleep until QuitRequested() or the final wait wakes it.
    while (quitRequested == 0 && !control.waitForStop(std::chrono::hours(24))) {
    }
    activity.Release();
    WriteLog("EndWork finished");
  });
}

void OsWatchers::QuitRequested() { m_activity.requestStop(); }

void OsWatchers::AwaitActivityThread(std::chrono::milliseconds limit) {
  if (!m_activity.stopAndJoin(limit)) WriteLog("MacOSActivityThread should never been reached");
}

void OsWatchers::StartRouteWatch() {
  // A route that goes or comes posts Event_GatewayDeleted or Event_GatewayAdded, and a moved route
  // posts Event_GatewayAdded with kGatewayMoved.
  bool ok = m_route.start([](bool present) { PostCustomEvent(present ? Event_GatewayAdded : Event_GatewayDeleted); }, {},
                          [] { PostCustomEvent(Event_GatewayAdded, 0, 0, kGatewayMoved); });
  if (!ok) WriteLog("The default route is not watched: no route socket");
}

void OsWatchers::StopRouteWatch(std::chrono::milliseconds limit) {
  if (!m_route.stop(limit)) WriteLog("ThreadDetectDefaultGatewayChange did not end in time; left to end on its own");
}
