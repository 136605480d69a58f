// The colleague and recent-calls pollers.
#include "portal/portal_pollers.h"

#include <algorithm>

#include "core/custom_events.h"
#include "core/log.h"
#include "portal/date_mask.h"
#include "portal/page_readers.h"
#include "portal/portal_json.h"
#include "portal/portal_pages.h"
#include "portal/portal_session.h"

PollThreadParams ColleaguesThreadParams;
PollThreadParams RecentCallsThreadParams;

void PollThreadParams::setResult(std::string json) {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  m_result = std::move(json);
}

std::string PollThreadParams::result() const {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  return m_result;
}

namespace {

// Takes PortalMutex, waiting as long as it takes unless the stop flag is raised. False on stop.
bool lockPortal(const PollThreadParams &params) {
  while (!params.stop.load()) {
    if (LockPortalMutexFor(std::chrono::seconds(1), &params.stop)) return true;
  }
  return false;
}

// Up to 30 wait steps, left early on stop.
void waitBetweenReads(const PollThreadParams &params) {
  for (int i = 0; i < 30 && !params.stop.load(); ++i) std::this_thread::sleep_for(params.waitStep);
}

bool polling(const PollThreadParams &params) { return params.loggedIn.load() != 0 && params.clientConnected.load() != 0; }

}  // namespace

namespace portal {

bool ColleagueListsDiffer(const std::vector<Mein_Kalmi_Colleague_Structure> &a,
                          const std::vector<Mein_Kalmi_Colleague_Structure> &b) {
  if (a.size() != b.size()) {
    WriteLog("ThreadColleagues ListSize different");
    return true;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].accountcode != b[i].accountcode) {
      WriteLog("ThreadColleagues accountcode different");
      WriteLog(std::to_string(i) + " " + std::to_string(i));
      WriteLog(a[i].accountcode + " " + b[i].accountcode);
      return true;
    }
    if (a[i].status != b[i].status) {
      WriteLog("ThreadColleagues status different");
      return true;
    }
    if (a[i].initial_status != b[i].initial_status) {
      WriteLog("ThreadColleagues initial_status different");
      return true;
    }
    if (a[i].use_custom_away_status != b[i].use_custom_away_status) {
      WriteLog("ThreadColleagues use_custom_away_status different");
      return true;
    }
  }
  return false;
}

bool RecentCallListsDiffer(const std::vector<RecentCallRecord> &a, const std::vector<RecentCallRecord> &b) {
  if (a.size() != b.size()) return true;
  if (a.empty()) return false;
  return a[0].count != b[0].count || a[0].callee != b[0].callee;
}

}  // namespace portal

int ThreadColleagues(PollThreadParams &params) {
  std::vector<Mein_Kalmi_Colleague_Structure> lists[2];
  int toggle = 0;
  WriteLog("ThreadColleagues started");
  while (!params.stop.load()) {
    if (polling(params)) {
      const int into = toggle == 0 ? 1 : 0;
      WriteLog(into == 1 ? "ThreadColleagues Get 1" : "ThreadColleagues Get 0");
      if (!lockPortal(params)) break;
      const Credentials_Structure credentials = params.settings->Credentials();
      int count = 0;
      {
        std::unique_lock<std::recursive_mutex> held(PortalMutex, std::adopt_lock);
        count = GetColleagues(credentials, lists[into], GlobalSessionCopy().Cookie, &params.stop);
      }
      std::stable_sort(lists[into].begin(), lists[into].end(),
                       [](const auto &x, const auto &y) { return x.accountcode < y.accountcode; });
      if (count > 0) {
        if (portal::ColleagueListsDiffer(lists[0], lists[1])) {
          std::vector<Contact_Structure> contacts;
          for (const auto &c : lists[into]) contacts.push_back(portal::ColleagueContact(c));
          params.setResult(portal::ContactListJson(contacts));
          PostCustomEvent(Event_Colleagues);
        }
        toggle = into;
      }
    }
    WriteLog("ThreadColleagues Waiting");
    waitBetweenReads(params);
  }
  WriteLog("ThreadColleagues exit");
  return 0;
}

int ThreadRecentCalls(PollThreadParams &params) {
  std::vector<RecentCallRecord> lists[2];
  int toggle = 0;
  WriteLog("ThreadRecentCalls started");
  while (!params.stop.load()) {
    if (polling(params)) {
      const int into = toggle == 0 ? 1 : 0;
      WriteLog(into == 1 ? "ThreadRecentCalls Get 1" : "ThreadRecentCalls Get 0");
      if (!lockPortal(params)) break;
      const Credentials_Structure credentials = params.settings->Credentials();
      int count = 0;
      {
        std::unique_lock<std::recursive_mutex> held(PortalMutex, std::adopt_lock);
        // The poller's own session never reads the account page: answered calls carry no callee.
        count = GetRecentCalls(std::string(), credentials, lists[into], GlobalSessionCopy().Cookie,
                               portal::CurrentDateValue(), &params.stop);
      }
      if (count > 0) {
        if (portal::RecentCallListsDiffer(lists[0], lists[1])) {
          std::vector<History_Structure> calls;
          for (const auto &r : lists[into]) calls.push_back(portal::HistoryOfRecentCall(r));
          params.setResult(portal::HistoryListJson(calls));
          PostCustomEvent(Event_RecentCalls);
        }
        toggle = into;
      }
    }
    WriteLog("ThreadRecentCalls Waiting");
    waitBetweenReads(params);
  }
  WriteLog("ThreadRecentCalls exit");
  return 0;
}

void StartPoller(PollThreadParams &params, int (*procedure)(PollThreadParams &)) {
  StopPoller(params);
  params.stop = false;
  params.thread = std::thread([&params, procedure] { procedure(params); });
}

void StopPoller(PollThreadParams &params) {
  params.stop = true;
  if (params.thread.joinable()) params.thread.join();
}
