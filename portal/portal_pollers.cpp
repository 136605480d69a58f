// The colleague and recent-calls pollers.
#include "portal/portal_pollers.h"

#include <algorithm>
#include <functional>

#include "core/custom_events.h"
#include "core/log.h"
#include "portal/date_mask.h"
#include "portal/page_readers.h"
#include "portal/portal_json.h"
#include "portal/portal_pages.h"
#include "portal/portal_session.h"
#include "portal/session_renewal.h"

PollThreadParams &ColleaguesThreadParams = *new PollThreadParams;
PollThreadParams &RecentCallsThreadParams = *new PollThreadParams;

void PollThreadParams::setResult(std::string json) {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  m_result = std::move(json);
}

void PollThreadParams::setClientConnected(bool connected) {
  clientConnected = connected ? 1 : 0;
  stop.nudge();
}

void PollThreadParams::setLoggedIn(bool in) {
  loggedIn = in ? 1 : 0;
  stop.nudge();
}

std::string PollThreadParams::result() const {
  std::lock_guard<std::mutex> lock(m_resultMutex);
  return m_result;
}

namespace {

// Takes PortalMutex, waiting as long as it takes unless the stop flag is raised. False on stop.
bool lockPortal(const PollThreadParams &params) {
  while (!params.stop.raised()) {
    if (LockPortalMutexFor(std::chrono::seconds(1), params.stop.flag())) return true;
  }
  return false;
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

namespace {

// The poll cycle both pollers share: while polling is on, read into the list the toggle names
// (under PortalMutex), publish when it differs from the other list, flip the toggle after a
// successful read; then sleep the period or until stop.
template <typename Record>
int pollLoop(PollThreadParams &params, const std::string &name, int eventCode,
             const std::function<int(const Credentials_Structure &, std::vector<Record> &, bool &sessionEnded)> &read,
             bool (*differ)(const std::vector<Record> &, const std::vector<Record> &),
             std::string (*json)(const std::vector<Record> &)) {
  std::vector<Record> lists[2];
  int toggle = 0;
  WriteLog(name + " started");
  while (!params.stop.raised()) {
    // Without a shared session (a renewal waits for its next login) there is nothing to read.
    if (polling(params) && GlobalSessionLoggedIn()) {
      const int into = toggle == 0 ? 1 : 0;
      WriteLog(name + (into == 1 ? " Get 1" : " Get 0"));
      if (!lockPortal(params)) break;
      const Credentials_Structure credentials = params.settings->Credentials();
      int count = 0;
      bool sessionEnded = false;
      {
        std::unique_lock<std::recursive_mutex> held(PortalMutex, std::adopt_lock);
        if (GlobalSessionLoggedIn()) count = read(credentials, lists[into], sessionEnded);
      }
      if (sessionEnded) {
        WriteLog(name + ": the portal has ended the session");
        ReportEndedPortalSession();
      }
      if (count > 0) {
        if (differ(lists[0], lists[1])) {
          params.setResult(json(lists[into]));
          PostCustomEvent(eventCode);
        }
        toggle = into;
      }
    }
    WriteLog(name + " Waiting");
    // Nothing to poll without a page or a login: asleep until that changes. Without a shared
    // session (a renewal between its logout and login) the period is kept.
    if (polling(params)) params.stop.waitFor(params.period);
    else params.stop.waitWhile([&params] { return !polling(params); });
  }
  WriteLog(name + " exit");
  return 0;
}

std::string colleagueJson(const std::vector<Mein_Kalmi_Colleague_Structure> &list) {
  std::vector<Contact_Structure> contacts;
  for (const auto &c : list) contacts.push_back(portal::ColleagueContact(c));
  return portal::ContactListJson(contacts);
}

std::string recentCallJson(const std::vector<RecentCallRecord> &list) {
  std::vector<History_Structure> calls;
  for (const auto &r : list) calls.push_back(portal::HistoryOfRecentCall(r));
  return portal::HistoryListJson(calls);
}

}  // namespace

int ThreadColleagues(PollThreadParams &params) {
  return pollLoop<Mein_Kalmi_Colleague_Structure>(
      params, "ThreadColleagues", Event_Colleagues,
      [&params](const Credentials_Structure &credentials, std::vector<Mein_Kalmi_Colleague_Structure> &list,
                bool &sessionEnded) {
        const int count = GetColleagues(credentials, list, GlobalSessionCopy().Cookie, params.stop.flag(), &sessionEnded);
        std::stable_sort(list.begin(), list.end(),
                         [](const auto &x, const auto &y) { return x.accountcode < y.accountcode; });
        return count;
      },
      portal::ColleagueListsDiffer, colleagueJson);
}

int ThreadRecentCalls(PollThreadParams &params) {
  return pollLoop<RecentCallRecord>(
      params, "ThreadRecentCalls", Event_RecentCalls,
      [&params](const Credentials_Structure &credentials, std::vector<RecentCallRecord> &list, bool &sessionEnded) {
        // The poller's session never reads the account page: answered calls carry no callee.
        return GetRecentCalls(std::string(), credentials, list, GlobalSessionCopy().Cookie,
                              portal::CurrentDateValue(), params.stop.flag(), &sessionEnded);
      },
      portal::RecentCallListsDiffer, recentCallJson);
}

void StartPoller(PollThreadParams &params, int (*procedure)(PollThreadParams &)) {
  StopPoller(params);
  params.stop.clear();
  const char *name = procedure == ThreadColleagues ? "colleagues" : "recent calls";
  params.thread.start(name, [&params, procedure](platform::BoundedThread::Control &) { procedure(params); });
}

bool StopPoller(PollThreadParams &params, std::chrono::milliseconds limit) {
  params.stop.raise();
  return params.thread.joinWithin(limit);
}
