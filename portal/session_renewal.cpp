// The hourly portal session renewal.
#include "portal/session_renewal.h"

#include <algorithm>

#include "core/custom_events.h"
#include "core/log.h"

// Always returns 0. The logout result reaches onLogoutComplete only as the event's data.
int ThreadPortalLogout(LogoutThreadParams &params) {
  const int result = CustomerPortalLogout(params.settings->Credentials());
  PostCustomEvent(Event_Logout_Complete, 0, 0, result);
  return 0;
}

// Data 2 lets onLogoutComplete tell this apart from a logout result of 1 or 0.
void ReportEndedPortalSession() { PostCustomEvent(Event_Logout_Complete, 0, 0, kPortalEndedSession); }

PortalSessionRenewal::PortalSessionRenewal(Timers timers, Settings settings)
    : m_timers(std::move(timers)), m_settings(settings) {}

PortalSessionRenewal::~PortalSessionRenewal() { shutdown(); }

void PortalSessionRenewal::start() { m_timers.arm(kLogoutTimer, m_settings.logoutPeriod); }

void PortalSessionRenewal::onLogoutTimer() {
  // A held mutex or a running renewal means a cycle is already under way.
  if (m_holding || m_renewing || !GlobalSessionLoggedIn()) return;
  const Credentials_Structure credentials = m_logout.settings->Credentials();
  if (credentials.username.empty() || credentials.password.empty()) return;  // nobody could log in again
  WriteLog("Main Timer_Kalmi_Logout");
  if (!PortalMutex.try_lock()) {
    // Re-arming replaces the hourly period, so timer 4 keeps firing every busyRetry until the lock
    // is free.
    m_timers.arm(kLogoutTimer, m_settings.busyRetry);
    return;
  }
  m_holding = true;
  // Removed so it cannot fire during the cycle. finish, giveUp or a failed logout arm it again
  // with logoutPeriod.
  m_timers.remove(kLogoutTimer);
  // start() first waits for the previous thread, which has posted its end.
  m_logout.thread.start("portal logout", [this](platform::BoundedThread::Control &) { ThreadPortalLogout(m_logout); });
}

void PortalSessionRenewal::onLogoutComplete(int64_t data) {
  if (data == kPortalEndedSession) return onSessionEnded();
  WriteLog("Event_Logout_Complete");
  // A completion that arrives while nothing is held, for example after shutdown released the lock,
  // is ignored.
  if (!m_holding) return;
  // After a successful logout (1) the mutex stays held into the logins. A failed logout (0)
  // returns to the hourly schedule.
  if (data == 1) {
    ClearGlobalSessionCookies();
    startLogins();
  } else {
    release();
    m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
  }
}

void PortalSessionRenewal::onSessionEnded() {
  if (m_holding || m_renewing || !GlobalSessionLoggedIn()) return;
  const auto now = std::chrono::steady_clock::now();
  // m_lastEndedStart is set only on an accepted start, so a burst of reports starts at most one
  // login per endedSessionGap.
  if (m_lastEndedStart && now - *m_lastEndedStart < m_settings.endedSessionGap) return;
  const Credentials_Structure credentials = m_logout.settings->Credentials();
  if (credentials.username.empty() || credentials.password.empty()) return;
  WriteLog("Portal session ended at the portal; logging in again");
  m_lastEndedStart = now;
  ClearGlobalSessionCookies();
  // PortalMutex is not taken here, so m_holding stays false through these logins.
  startLogins();
  onLoginTimer();  // the first attempt at once
}

void PortalSessionRenewal::startLogins() {
  m_renewing = true;
  // Both back-offs restart, so each renewal begins at the first wait.
  m_refusedWait = m_unreachableWait = std::chrono::milliseconds(0);
  m_timers.arm(kLoginTimer, m_settings.loginPeriod);
}

std::chrono::milliseconds PortalSessionRenewal::nextWait(PortalLoginResult failure) {
  const bool refused = failure == PortalLoginResult::Refused;
  auto &wait = refused ? m_refusedWait : m_unreachableWait;
  const auto first = refused ? m_settings.refusedRetryFirst : m_settings.unreachableRetryFirst;
  const auto most = refused ? m_settings.refusedRetryMax : m_settings.unreachableRetryMax;
  // Each kind doubles on its own. Refusals wait 60000, 120000, ..., 1920000, then 3600000, because
  // min caps 3840000. No answer waits 5000, 10000, ..., 160000, then 300000.
  wait = wait.count() == 0 ? first : std::min(most, wait * 2);
  return wait;
}

void PortalSessionRenewal::onLoginTimer() {
  if (!m_renewing) {
    m_timers.remove(kLoginTimer);
    return;
  }
  if (m_login.valid()) {
    // The attempt is polled without blocking. get() empties the future, so the next tick starts a
    // new attempt.
    if (m_login.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    const PortalLoginResult result = m_login.get();
    if (result == PortalLoginResult::LoggedIn) return finish();
    // Nobody waits on the lock while the next attempt is due: without a session the pollers and
    // the phone-book request answer at once.
    release();
    const auto wait = nextWait(result);
    WriteLog(std::string("Main Timer_Kalmi_Login failed (") +
             (result == PortalLoginResult::Refused ? "refused" : "no answer") + "); next attempt in " +
             std::to_string(wait.count()) + "ms");
    m_timers.arm(kLoginTimer, wait);
    return;
  }
  // A LOGIN of the user may have brought a shared session back meanwhile.
  if (!m_holding && GlobalSessionLoggedIn()) return finish();
  const Credentials_Structure credentials = m_logout.settings->Credentials();
  if (credentials.username.empty() || credentials.password.empty()) return giveUp();
  WriteLog("Main Timer_Kalmi_Login");
  // Not std::async: its future would wait for the attempt, without a limit, when dropped.
  std::packaged_task<PortalLoginResult()> attempt([credentials] {
    PortalSession session;
    return AttemptPortalLogin(session, credentials, true);
  });
  m_login = attempt.get_future();
  std::thread(std::move(attempt)).detach();
  // Restores the short period after a back-off wait, so the running attempt is polled promptly.
  m_timers.arm(kLoginTimer, m_settings.loginPeriod);
}

void PortalSessionRenewal::finish() {
  release();
  m_renewing = false;
  WriteLog("Main Timer_Kalmi_Login Ok");
  m_timers.remove(kLoginTimer);
  m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
  PostCustomEvent(Event_PortalLoginOk);
}

void PortalSessionRenewal::giveUp() {
  WriteLog("Main Timer_Kalmi_Login given up");
  release();
  m_renewing = false;
  m_timers.remove(kLoginTimer);
  m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
}

// Unlocks only a lock taken in onLogoutTimer, so calling this twice is harmless.
void PortalSessionRenewal::release() {
  if (!m_holding) return;
  m_holding = false;
  PortalMutex.unlock();
}

void PortalSessionRenewal::shutdown(std::chrono::milliseconds limit) {
  // The login wait uses a deadline fixed before the join, so both waits together take about
  // `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  m_logout.thread.joinWithin(limit);
  if (m_login.valid()) m_login.wait_until(deadline);
  // A future from a packaged_task does not block when dropped, so an unfinished attempt is left
  // behind.
  m_login = {};
  release();
  m_renewing = false;
}
