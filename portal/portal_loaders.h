// The request-driven loads: colleagues, phone book, recent calls and a day's history. Each
// that logs in does so with a session of its own and ends exactly that session again, so the
// shared session the pollers use is never touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/main_settings.h"
#include "portal/portal_records.h"

// Appends the colleagues as contacts. Returns the count of `contacts` afterwards.
int LoadColleagueContacts(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials);

// Replaces `contacts` with the phone book and appends the colleagues. Returns the count.
int LoadContacts(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials);

// The phone book alone, with the shared session (the caller holds PortalMutex). Returns the count.
int LoadContactsCsv(std::vector<Contact_Structure> &contacts, const Credentials_Structure &credentials);

// Appends the recent calls (answered incoming calls carry the own phone account). Returns the count.
int LoadRecentCalls(std::vector<History_Structure> &list, const Credentials_Structure &credentials);

// The calls of the day of `date` (a date value in seconds) from the recent-calls page, merged
// with MergeDayCalls. `unused` is not read. Returns the count.
int LoadHistory(std::vector<History_Structure> &list, int64_t date, const Credentials_Structure &credentials,
                const std::string &unused);

// Merges the portal's calls of the day `dayKey` ("YYYYMMDD") into `list`, in page order: a call
// goes into the first entry that was in `list` before the merge, has not taken a call yet, and
// whose datetime starts with the call's datetime (its caller, callee and state are taken);
// every other call of the day is appended as an entry of its own. Calls of other days and
// undated ones are left out.
void MergeDayCalls(std::vector<History_Structure> &list, const std::vector<RecentCallRecord> &records,
                   const std::string &dayKey);

// The history loader of one day, not offered by this portal: writes its log line, returns 0.
int RecentCallsStub(const PortalSession &session, const Credentials_Structure &credentials, const std::string &day,
                    std::vector<RecentCallRecord> &list, int flag);

// The current date value the loaders date the recent-calls page with; tests pin it. Any thread.
void SetPortalTodayForTests(int64_t today);  // 0 restores the clock
