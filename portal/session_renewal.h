// The hourly renewal of the shared portal session (log out, then log in again), driven by the
// main loop's timers 4 (Timer_Kalmi_Logout) and 5 (Timer_Kalmi_Login) and the events
// Event_Logout_Complete and Event_PortalLoginOk. Every handler runs on the main thread and
// returns at once: the logout and each login attempt run on short-lived threads.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/main_settings.h"
#include "platform/session/bounded_thread.h"

// The parameter record of ThreadPortalLogout.
struct LogoutThreadParams {
  platform::BoundedThread thread;                    // the logout thread last started
  MainSettings_Structure *settings = &MainSettings;  // credentials are read as a copy
};

// Logs the shared session out and posts Event_Logout_Complete with the result (1 or 0) as data.
int ThreadPortalLogout(LogoutThreadParams &params);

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
    std::chrono::milliseconds loginPeriod{500};
    std::chrono::milliseconds busyRetry{1000};  // timer 4 again this soon when PortalMutex is busy
    int maxLoginAttempts = 120;                 // then the renewal gives up until the next hour
  };

  PortalSessionRenewal(Timers timers, Settings settings);
  PortalSessionRenewal(Timers timers) : PortalSessionRenewal(std::move(timers), Settings{}) {}
  ~PortalSessionRenewal();  // as shutdown()

  // Start-up: arms timer 4.
  void start();
  // Timer 4, also posted at once after a wake or a returned default route. Acts only while the
  // shared session is logged in and a user name and password are known: takes PortalMutex
  // without waiting (busy: tries again after busyRetry), removes timer 4, starts the logout.
  void onLogoutTimer();
  // Event_Logout_Complete. Data 1: clears the shared session's cookies and arms timer 5;
  // otherwise releases PortalMutex and arms timer 4.
  void onLogoutComplete(int64_t data);
  // Timer 5: starts a login attempt on a thread, or collects a finished one. Success: releases
  // PortalMutex, removes timer 5, arms timer 4 and posts Event_PortalLoginOk. Missing
  // credentials or maxLoginAttempts failures: gives up the same way without the event.
  void onLoginTimer();
  // Shutdown, after AbortPortalRequests: waits up to `limit` for the logout thread and a login
  // attempt (their requests end on the abort); one still running then is left to end on its
  // own, unlogged. Releases PortalMutex when the renewal holds it.
  void shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  bool holdsPortalMutex() const { return m_holding; }
  LogoutThreadParams &logoutThreadParams() { return m_logout; }

 private:
  void release();
  void giveUp();

  Timers m_timers;
  Settings m_settings;
  LogoutThreadParams m_logout;
  std::future<int> m_login;
  int m_failedLogins = 0;
  bool m_holding = false;  // this (main) thread holds PortalMutex for the renewal
};
