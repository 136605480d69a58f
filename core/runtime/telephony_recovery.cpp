/*
 * Drives the SIP stack through sleep, wake and default-route changes by calling the operations it
 * was given. WillSleep and RouteLost lead into TearDown, while DidWake, RouteBack and RouteMoved
 * lead into BringBack. BringBack restarts the pollers and calls TryStart only when the machine is
 * awake and routed. The retry timer and portal login also re-enter TryStart, which reschedules
 * itself with a growing delay after each failure. The flags m_stackRunning, m_restartPending,
 * m_asleep and m_networkUp carry the state between these calls.
 */
#include "core/runtime/telephony_recovery.h"

#include <algorithm>

namespace {
const std::string Dashes = " ----------------------------------------";
}

void TelephonyRecovery::WillSleep() {
  m_asleep = true;
  TearDown("Will go to sleep");
  // Called after TearDown has returned, so the stack is already down when sleep is reported ready.
  if (m_ops.sleepReady) m_ops.sleepReady();
}

void TelephonyRecovery::RouteLost() {
  m_networkUp = false;
  m_ops.setNetworkUp(false);
  TearDown("Defaultgateway deleted");
}

void TelephonyRecovery::DidWake() {
  m_asleep = false;
  BringBack("Waked up");
}

void TelephonyRecovery::RouteBack() {
  m_networkUp = true;
  m_ops.setNetworkUp(true);
  // After this teardown m_stackRunning is false, so the BringBack below starts a fresh stack
  // instead of returning early.
  if (StackOnStaleAddress()) TearDown("SIP stack not on the default route's address");
  BringBack("Defaultgateway added");
}

void TelephonyRecovery::RouteMoved() {
  if (!StackOnStaleAddress()) {
    m_ops.log("Default route moved; the SIP stack keeps its address");
    return;
  }
  TearDown("Default route moved");
  BringBack("Default route moved: telephony follows");
}

bool TelephonyRecovery::StackOnStaleAddress() const {
  // An empty stackAddressStale slot counts as not stale.
  return m_stackRunning && !m_asleep && m_networkUp && m_ops.stackAddressStale && m_ops.stackAddressStale();
}

void TelephonyRecovery::TearDown(const std::string &cause) {
  m_ops.log(cause + Dashes);
  // Clearing the pending flag and cancelling the timer first means a retry that fires later finds
  // nothing to start.
  m_restartPending = false;
  m_ops.cancelRetry();
  if (m_pollersRunning) {
    m_ops.stopPollers();
    m_pollersRunning = false;
  }
  if (!m_stackRunning) {
    m_ops.log("SIP stack already down");
    return;
  }
  if (m_ops.hasCalls()) {
    m_ops.log("Set null snd dev");
    m_ops.releaseSoundDevice();
    m_ops.log("StopTone Ringtone");
    m_ops.log("StopTone Dialtone");
    m_ops.stopTones();
    m_ops.log("StopTone finished");
  }
  m_ops.log("PJSUA destroy2");
  m_ops.destroyStackQuietly();
  m_stackRunning = false;
  // Reports registration as failed for the last registered account, because the stack was
  // destroyed without unregistering.
  m_ops.sendEvent("REGSTATE " + std::to_string(m_lastRegAccountId) + " 400");
  m_ops.clearCalls();
  m_ops.log("ZUL finished");
}

void TelephonyRecovery::BringBack(const std::string &cause) {
  m_ops.log(cause + Dashes);
  if (m_asleep || !m_networkUp) {
    m_ops.log(m_asleep ? "Still asleep: telephony stays down" : "No default route: telephony stays down");
    return;
  }
  if (!m_pollersRunning) {
    m_ops.startPollers();
    m_pollersRunning = true;
  }
  if (m_ops.wakeOrRouteBack) m_ops.wakeOrRouteBack();
  if (m_stackRunning) return;  // a wake or route without a teardown before it
  m_restartPending = true;
  m_retryDelayMs = kFirstRetryMs;
  TryStart();
}

void TelephonyRecovery::TryStart() {
  if (!m_restartPending || m_stackRunning || m_asleep || !m_networkUp) return;
  m_ops.cancelRetry();
  if (!m_ops.initStack()) {
    m_ops.log("SIP stack did not start; next try in " + std::to_string(m_retryDelayMs) + " ms");
    m_ops.scheduleRetry(m_retryDelayMs);
    // The timer gets the current delay before it doubles, up to the cap: 1000, 2000, 4000, 8000,
    // 16000, then 30000 ms.
    m_retryDelayMs = std::min(m_retryDelayMs * 2, kLongestRetryMs);
    return;
  }
  m_stackRunning = true;
  m_restartPending = false;
  m_retryDelayMs = kFirstRetryMs;
  m_ops.createTones();
  m_ops.sendEvent("REREGISTER");
}
