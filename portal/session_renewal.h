// The hourly renewal of the shared portal session (log out, then log in again), driven by the
// main loop's timers 4 (Timer_Kalmi_Logout) and 5 (Timer_Kalmi_Login) and the events
// Event_Logout_Complete and Event_PortalLoginOk. Every handler runs on the main thread and
// returns at once: the logout and each login attempt run on short-lived threads.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/main_settings.h"
#include "platform/session/bounded_thread.h"
#include "portal/portal_session.h"

// The parameter record of ThreadPortalLogout.
struct LogoutThreadParams {
  platform::BoundedThread thread;                    // the logout thread last started
  MainSettings_Structure *settings = &MainSettings;  // credentials are read as a copy
};

// Logs the shared session out and posts Event_Logout_Complete with the result (1 or 0) as data.
int ThreadPortalLogout(LogoutThreadParams &params);

// Event_Logout_Complete's data when a poller found that the portal has ended the shared session
// (expiry, a logout elsewhere) rather than a logout of ours.
inline constexpr int64_t kPortalEndedSession = 2;

// Tells the main loop (Event_Logout_Complete, data kPortalEndedSession) that a poll found the
// shared session ended. Any thread.
void ReportEndedPortalSession();

class PortalSessionRenewal {
 public:
  static constexpr int kLogoutTimer = 4;
  static constexpr int kLoginTimer = 5;

  // The main loop's timer service (periodic timers of the host window).
  struct Timers {
    std::function<void(int timer, std::chrono::milliseconds period)> arm;
    std::function<void(int timer)> remove;
  };
  struct Settings {
    std::chrono::milliseconds logoutPeriod{3600000};
    std::chrono::milliseconds loginPeriod{500};  // how often timer 5 looks at a running attempt
    std::chrono::milliseconds busyRetry{1000};   // timer 4 again this soon when PortalMutex is busy
    // After a login the portal refused (it answered, no session): the first wait, doubled after
    // each further refusal up to the last; a real portal locks an account after a few failures.
    std::chrono::milliseconds refusedRetryFirst{60000};
    std::chrono::milliseconds refusedRetryMax{3600000};
    // After a login that got no usable answer (network, time-out, server error).
    std::chrono::milliseconds unreachableRetryFirst{5000};
    std::chrono::milliseconds unreachableRetryMax{300000};
    // A session found ended starts a login at most this often.
    std::chrono::milliseconds endedSessionGap{60000};
  };

  PortalSessionRenewal(Timers timers, Settings settings);
  PortalSessionRenewal(Timers timers) : PortalSessionRenewal(std::move(timers), Settings{}) {}
  ~PortalSessionRenewal();  // as shutdown()

  // Start-up: arms timer 4.
  void start();
  // Timer 4, also posted at once after a wake or a returned default route. Acts only while the
  // shared session is logged in, no renewal runs, and a user name and password are known: takes
  // PortalMutex without waiting (busy: tries again after busyRetry), removes timer 4, starts the
  // logout.
  void onLogoutTimer();
  // Event_Logout_Complete. Data 1: clears the shared session's cookies and starts the logins
  // (timer 5); 0: releases PortalMutex and arms timer 4; kPortalEndedSession: as onSessionEnded.
  void onLogoutComplete(int64_t data);
  // A poll found the shared session ended at the portal: unless a renewal runs already or the
  // last such start is less than endedSessionGap ago, clears the shared session's cookies (the
  // pollers pause) and starts a login at once, without a logout.
  void onSessionEnded();
  // Timer 5: starts a login attempt on a thread, or collects a finished one. Success: releases
  // PortalMutex, removes timer 5, arms timer 4 and posts Event_PortalLoginOk. A failure releases
  // PortalMutex (the shared session stays logged out, so the pollers and LOAD_EXTERNAL_CONTACTS
  // answer at once meanwhile) and arms timer 5 with the back-off of its kind. Missing
  // credentials end the renewal without the event.
  void onLoginTimer();
  // Shutdown, after AbortPortalRequests: waits up to `limit` for the logout thread and a login
  // attempt (their requests end on the abort); one still running then is left to end on its
  // own, unlogged. Releases PortalMutex when the renewal holds it.
  void shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  bool holdsPortalMutex() const { return m_holding; }
  bool renewing() const { return m_renewing; }
  LogoutThreadParams &logoutThreadParams() { return m_logout; }

 private:
  void release();
  void finish();
  void giveUp();
  void startLogins();
  std::chrono::milliseconds nextWait(PortalLoginResult failure);

  Timers m_timers;
  Settings m_settings;
  LogoutThreadParams m_logout;
  std::future<PortalLoginResult> m_login;
  bool m_holding = false;   // this (main) thread holds PortalMutex for the renewal
  bool m_renewing = false;  // from the logout (or an ended session) until a login succeeds
  std::chrono::milliseconds m_refusedWait{0}, m_unreachableWait{0};  // the last waits; 0 before any
  std::optional<std::chrono::steady_clock::time_point> m_lastEndedStart;
};
