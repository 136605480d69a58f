// The hourly portal session renewal.
#include "portal/session_renewal.h"

#include "core/custom_events.h"
#include "core/log.h"
#include "portal/portal_session.h"

int ThreadPortalLogout(LogoutThreadParams &params) {
  const int result = CustomerPortalLogout(params.settings->Credentials());
  PostCustomEvent(Event_Logout_Complete, 0, 0, result);
  return 0;
}

PortalSessionRenewal::PortalSessionRenewal(Timers timers, Settings settings)
    : m_timers(std::move(timers)), m_settings(settings) {}

PortalSessionRenewal::~PortalSessionRenewal() { shutdown(); }

void PortalSessionRenewal::start() { m_timers.arm(kLogoutTimer, m_settings.logoutPeriod); }

void PortalSessionRenewal::onLogoutTimer() {
  if (m_holding || !GlobalSessionLoggedIn()) return;
  const Credentials_Structure credentials = m_logout.settings->Credentials();
  if (credentials.username.empty() || credentials.password.empty()) return;  // nobody could log in again
  WriteLog("Main Timer_Kalmi_Logout");
  if (!PortalMutex.try_lock()) {
    m_timers.arm(kLogoutTimer, m_settings.busyRetry);
    return;
  }
  m_holding = true;
  m_timers.remove(kLogoutTimer);
  // start() first waits for the previous thread, which has posted its end.
  m_logout.thread.start([this](platform::BoundedThread::Control &) { ThreadPortalLogout(m_logout); });
}

void PortalSessionRenewal::onLogoutComplete(int64_t data) {
  WriteLog("Event_Logout_Complete");
  if (!m_holding) return;
  if (data == 1) {
    ClearGlobalSessionCookies();
    m_failedLogins = 0;
    m_timers.arm(kLoginTimer, m_settings.loginPeriod);
  } else {
    release();
    m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
  }
}

void PortalSessionRenewal::onLoginTimer() {
  if (!m_holding) {
    m_timers.remove(kLoginTimer);
    return;
  }
  if (m_login.valid()) {
    if (m_login.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (m_login.get() == 1) {
      release();
      WriteLog("Main Timer_Kalmi_Login Ok");
      m_timers.remove(kLoginTimer);
      m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
      PostCustomEvent(Event_PortalLoginOk);
      return;
    }
    if (++m_failedLogins >= m_settings.maxLoginAttempts) return giveUp();
  }
  const Credentials_Structure credentials = m_logout.settings->Credentials();
  if (credentials.username.empty() || credentials.password.empty()) return giveUp();
  WriteLog("Main Timer_Kalmi_Login");
  // Not std::async: its future would wait for the attempt, without a limit, when dropped.
  std::packaged_task<int()> attempt([credentials] {
    PortalSession session;
    return CustomerPortalLogin(session, credentials, true);
  });
  m_login = attempt.get_future();
  std::thread(std::move(attempt)).detach();
}

void PortalSessionRenewal::giveUp() {
  WriteLog("Main Timer_Kalmi_Login given up");
  release();
  m_timers.remove(kLoginTimer);
  m_timers.arm(kLogoutTimer, m_settings.logoutPeriod);
}

void PortalSessionRenewal::release() {
  if (!m_holding) return;
  m_holding = false;
  PortalMutex.unlock();
}

void PortalSessionRenewal::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  m_logout.thread.joinWithin(limit);
  if (m_login.valid()) m_login.wait_until(deadline);
  m_login = {};
  release();
}
