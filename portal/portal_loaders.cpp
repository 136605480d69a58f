// Request-driven portal loads, each in a session of its own.
#include "portal/portal_loaders.h"

#include <atomic>

#include "core/log.h"
#include "portal/date_mask.h"
#include "portal/page_readers.h"
#include "portal/portal_pages.h"
#include "portal/portal_session.h"

namespace {

// Zero means "not pinned", so today() falls back to the real date. The value is atomic because
// SetPortalTodayForTests may run on any thread while a loader reads it.
std::atomic<int64_t> PinnedToday{0};

int64_t today() {
  const int64_t pinned = PinnedToday.load();
  return pinned != 0 ? pinned : portal::CurrentDateValue();
}

// Adds colleagues only when GetColleagues reports a non-zero count; with none, `contacts` is left
// exactly as it was.
void appendColleagues(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials,
                      const PortalSession &session) {
  std::vector<Mein_Kalmi_Colleague_Structure> colleagues;
  if (GetColleagues(credentials, colleagues, session.Cookie) == 0) return;
  for (const auto &c : colleagues) contacts.push_back(portal::ColleagueContact(c));
}

}  // namespace

void SetPortalTodayForTests(int64_t value) { PinnedToday = value; }

// When the login fails, nothing is fetched and no logout is sent. The caller gets the unchanged
// size, e.g. 3 for a list that already held 3 contacts.
int LoadColleagueContacts(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials) {
  PortalSession session;
  if (CustomerPortalLogin(session, credentials, false) == 0) return static_cast<int>(contacts.size());
  appendColleagues(contacts, credentials, session);
  CustomerPortalLogoutSession(session, credentials);
  return static_cast<int>(contacts.size());
}

// Colleagues are appended only after a successful phone-book download. If the export fails, the
// old contacts are kept without colleagues, but the session is still logged out.
int LoadContacts(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials) {
  PortalSession session;
  if (CustomerPortalLogin(session, credentials, false) == 0) return static_cast<int>(contacts.size());
  if (auto phoneBook = DownloadContactsCsv(credentials, session.Cookie)) {
    contacts = std::move(*phoneBook);
    appendColleagues(contacts, credentials, session);
  }
  CustomerPortalLogoutSession(session, credentials);
  return static_cast<int>(contacts.size());
}

// No login or logout here. This uses the cookie from a copy of the shared session, and on a failed
// export the old contents stay.
int LoadContactsCsv(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials) {
  if (auto phoneBook = DownloadContactsCsv(credentials, GlobalSessionCopy().Cookie)) contacts = std::move(*phoneBook);
  return static_cast<int>(contacts.size());
}

// GetMyAccountID runs first because GetRecentCalls is handed session.PhoneAccount. Its result is
// not checked here, unlike in LoadHistory.
int LoadRecentCalls(std::vector<History_Structure> &list, const Credentials_Structure &credentials) {
  PortalSession session;
  if (CustomerPortalLogin(session, credentials, false) == 0) return static_cast<int>(list.size());
  GetMyAccountID(session, credentials);
  std::vector<RecentCallRecord> records;
  if (GetRecentCalls(session.PhoneAccount, credentials, records, session.Cookie, today()) > 0)
    for (const auto &r : records) list.push_back(portal::HistoryOfRecentCall(r));
  CustomerPortalLogoutSession(session, credentials);
  return static_cast<int>(list.size());
}

// Only writes its log line and returns 0; `list` is not touched.
int RecentCallsStub(const PortalSession &, const Credentials_Structure &, const std::string &,
                    std::vector<RecentCallRecord> &, int) {
  WriteLog("Should not be called !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  return 0;
}

void MergeDayCalls(std::vector<History_Structure> &list, const std::vector<RecentCallRecord> &records,
                   const std::string &dayKey) {
  // Only the entries the caller handed in take a call; the portal's own rows never merge with
  // each other (two calls of one minute stay two entries).
  std::vector<bool> taken(list.size(), false);
  // The size is frozen before the loop, so rows appended for unmatched calls never become merge
  // targets for later calls.
  const size_t given = list.size();
  for (const auto &record : records) {
    // A negative timestamp marks an undated call, which is skipped.
    if (record.timestamp < 0) continue;
    // This uses the same "%yyyy%mm%dd" form as `dayKey`, so the day test is a plain string
    // comparison.
    const std::string recordDay = portal::FormatDate(record.timestamp, "%yyyy%mm%dd");
    WriteLog("LoadHistory: " + recordDay + " = " + dayKey);
    if (recordDay != dayKey) continue;
    bool merged = false;
    for (size_t i = 0; i < given && !merged; ++i) {
      History_Structure &entry = list[i];
      // Only the first 16 characters of the entry are compared with the call's datetime. Example:
      // entries 0 and 1 both match calls A and B of one minute; A takes entry 0, B skips the taken
      // entry and takes entry 1, and a third such call is appended. A shorter datetime is compared
      // whole.
      if (taken[i] || entry.datetime.substr(0, 16) != record.datetime) continue;
      entry.caller = record.caller;
      entry.callee = record.callee;
      entry.state = record.state;
      taken[i] = merged = true;
    }
    if (!merged) list.push_back(portal::HistoryOfRecentCall(record));
  }
}

// `date` is formatted twice: in display form for the stub and as a day key for the merge. The page
// itself is fetched with today(), not `date`.
int LoadHistory(std::vector<History_Structure> &list, int64_t date, const Credentials_Structure &credentials,
                const std::string &) {
  PortalSession session;
  if (CustomerPortalLogin(session, credentials, false) == 0) return static_cast<int>(list.size());
  // Without an account ID no calls are fetched, but the session is still logged out below.
  if (GetMyAccountID(session, credentials) != 0) {
    std::vector<RecentCallRecord> records;
    RecentCallsStub(session, credentials, portal::FormatDate(date, "%dd.%mm.%yyyy"), records, 0);
    // GetRecentCalls clears `records` itself, so the stub's output never reaches the merge.
    if (GetRecentCalls(session.PhoneAccount, credentials, records, session.Cookie, today()) > 0)
      MergeDayCalls(list, records, portal::FormatDate(date, "%yyyy%mm%dd"));
  }
  CustomerPortalLogoutSession(session, credentials);
  return static_cast<int>(list.size());
}
