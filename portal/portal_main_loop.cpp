// The portal integration's main-loop functions.
#include "portal/portal_main_loop.h"

#include <memory>

#include "core/custom_events.h"
#include "core/log.h"
#include "portal/portal_pollers.h"
#include "portal/portal_session.h"

namespace {

// How long shutdown waits for the portal threads, and gives its own logout.
constexpr std::chrono::milliseconds kPollerEndWait{3000};
constexpr std::chrono::milliseconds kLogoutThreadEndWait{10000};
constexpr std::chrono::milliseconds kFinalLogoutLimit{1500};

// Main thread only, like every function here.
PortalSessionRenewal::Settings RenewalSettings;
std::unique_ptr<PortalSessionRenewal> Renewal;

}  // namespace

void InstallPortalCommands(PortalCommandHooks hooks) {
  RegisterPortalOperationSlots();
  StartPortalCommands(std::move(hooks));
}

void SetPortalRenewalSettings(const PortalSessionRenewal::Settings &settings) { RenewalSettings = settings; }

void PortalStart(const std::function<void(int, int)> &armTimer, const std::function<void(int)> &stopTimer) {
  PortalSessionRenewal::Timers timers;
  timers.arm = [armTimer](int timer, std::chrono::milliseconds period) {
    if (armTimer) armTimer(timer, static_cast<int>(period.count()));
  };
  timers.remove = [stopTimer](int timer) {
    if (stopTimer) stopTimer(timer);
  };
  Renewal = std::make_unique<PortalSessionRenewal>(timers, RenewalSettings);
  StartPoller(ColleaguesThreadParams, ThreadColleagues);
  StartPoller(RecentCallsThreadParams, ThreadRecentCalls);
  Renewal->start();
}

void PortalClientConnected() {
  ColleaguesThreadParams.setClientConnected(true);
  RecentCallsThreadParams.setClientConnected(true);
}

void PortalLoginState(bool loggedIn) {
  ColleaguesThreadParams.setLoggedIn(loggedIn);
  RecentCallsThreadParams.setLoggedIn(loggedIn);
}

std::string PortalPollerEventText(int code) {
  std::string result;
  if (code == Event_Colleagues) result = ColleaguesThreadParams.result();
  else if (code == Event_RecentCalls) result = RecentCallsThreadParams.result();
  if (result.empty()) return {};
  return (code == Event_Colleagues ? "COLLEAGUES " : "RECENTCALLS ") + result;
}

void PortalStopPollers() {
  // Raising the flags is enough: a running read aborts on them and StartPollers joins.
  ColleaguesThreadParams.stop.raise();
  RecentCallsThreadParams.stop.raise();
}

void PortalStartPollers() {
  StartPoller(ColleaguesThreadParams, ThreadColleagues);
  StartPoller(RecentCallsThreadParams, ThreadRecentCalls);
}

void PortalRenewNow() {
  if (Renewal) Renewal->onLogoutTimer();
}

void PortalTimer(int timerId) {
  if (!Renewal) return;
  if (timerId == PortalSessionRenewal::kLogoutTimer) Renewal->onLogoutTimer();
  else if (timerId == PortalSessionRenewal::kLoginTimer) Renewal->onLoginTimer();
}

void PortalLogoutComplete(int64_t result) {
  if (Renewal) Renewal->onLogoutComplete(result);
}

void PortalStopThreads() {
  // Every portal request in flight ends now, whatever the portal does; the waits below are
  // limits for what cannot be aborted. A thread still running after its wait is left behind.
  portal::AbortPortalRequests();
  ColleaguesThreadParams.stop.raise();
  RecentCallsThreadParams.stop.raise();
  if (!StopPoller(ColleaguesThreadParams, kPollerEndWait))
    WriteLog("Killthread ThreadColleagues should never been reached");
  if (!StopPoller(RecentCallsThreadParams, kPollerEndWait))
    WriteLog("Killthread ThreadRecentCalls should never been reached");
  if (Renewal) Renewal->shutdown(kLogoutThreadEndWait);
  if (!StopPortalCommands(kPollerEndWait)) WriteLog("Portal command worker left running");
}

void PortalLogoutAtShutdown() {
  if (GlobalSessionLoggedIn()) CustomerPortalLogoutWithin(MainSettings.Credentials(), kFinalLogoutLimit);
  // The renewal stays: a logout thread left behind by PortalStopThreads may still use it.
}
