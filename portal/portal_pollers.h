// The colleague and recent-calls pollers: 3-second portal reads on threads of their own that
// hand changes to the main loop (Event_Colleagues, Event_RecentCalls).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_settings.h"
#include "platform/session/bounded_thread.h"
#include "platform/session/stop_signal.h"
#include "portal/portal_records.h"

// The record one poller shares with the main loop. The flags are written by the main loop and
// read by the poller; `result` goes from the poller to the main loop under its own mutex.
struct PollThreadParams {
  platform::BoundedThread thread;                 // main loop only; the body watches `stop`
  MainSettings_Structure *settings = &MainSettings;  // credentials are read as copies
  platform::StopSignal stop;                      // raised by the main loop; wakes the poller's wait
  std::atomic<int> clientConnected{0};
  std::atomic<int> loggedIn{0};
  std::chrono::milliseconds period{3000};  // the wait between reads, asleep throughout (tests shorten it)

  // Set a flag and wake the poller, which sleeps without a time limit while either is 0. Set
  // the fields directly only before the poller starts.
  void setClientConnected(bool connected);
  void setLoggedIn(bool in);

  void setResult(std::string json);
  std::string result() const;

 private:
  mutable std::mutex m_resultMutex;  // guards m_result
  std::string m_result;
};

// Never destroyed: a poller still running when a library calls exit() keeps its record.
extern PollThreadParams &ColleaguesThreadParams;
extern PollThreadParams &RecentCallsThreadParams;

// Thread procedures. Each polls while loggedIn and clientConnected are both nonzero, reads with
// the shared session's Cookie while holding PortalMutex (waiting for it in steps, so a stop is
// seen), publishes a change as `result` plus its event, sleeps `period`, and ends as soon as
// `stop` is raised (a read in flight aborts on it). While either flag is 0 it sleeps until a
// setter above changes one or `stop` is raised.
int ThreadColleagues(PollThreadParams &params);
int ThreadRecentCalls(PollThreadParams &params);

// Starts `procedure` on `params` after ending a poller that still runs on it (raises stop, waits
// for its end), so two pollers never share one record. Clears stop. Main thread.
void StartPoller(PollThreadParams &params, int (*procedure)(PollThreadParams &));
// Raises stop and waits up to `limit` for the thread (the poller's reads abort on stop). True
// when it ended; false when it is still running and has been left to end on its own. Main thread.
bool StopPoller(PollThreadParams &params, std::chrono::milliseconds limit = std::chrono::hours(24));

namespace portal {

// The change rules. Colleague lists are compared after sorting by accountcode: size, then the
// first entry pair that differs in accountcode, status, initial_status or
// use_custom_away_status. Writes the log lines of the first difference. True on a change.
bool ColleagueListsDiffer(const std::vector<Mein_Kalmi_Colleague_Structure> &list0,
                          const std::vector<Mein_Kalmi_Colleague_Structure> &list1);
// Recent calls: sizes differ, or the first records differ in count or callee.
bool RecentCallListsDiffer(const std::vector<RecentCallRecord> &list0, const std::vector<RecentCallRecord> &list1);

}  // namespace portal
