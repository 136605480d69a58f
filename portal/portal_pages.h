// The portal's data pages fetched and read: colleagues, recent calls, phone book. Each fetch
// carries the Cookie it is given (the shared session's for the pollers, the caller's own for
// the loaders) and neither logs in nor out.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/main_settings.h"
#include "portal/portal_records.h"

// Replaces `colleagues` with the start page's colleagues, the own record last. Returns the count.
// `sessionEnded` (may be null) is set to whether the answer showed the session ended.
int GetColleagues(const Credentials_Structure &credentials, std::vector<Mein_Kalmi_Colleague_Structure> &colleagues,
                  const std::string &cookie, const std::atomic<bool> *stop = nullptr, bool *sessionEnded = nullptr);

// Replaces `list` with the recent-calls page's rows; answered incoming calls carry
// `phoneAccount` as callee; `today` dates the rows. Returns the count. `sessionEnded` as above.
int GetRecentCalls(const std::string &phoneAccount, const Credentials_Structure &credentials,
                   std::vector<RecentCallRecord> &list, const std::string &cookie, int64_t today,
                   const std::atomic<bool> *stop = nullptr, bool *sessionEnded = nullptr);

// The phone-book export read in memory. nullopt when the answer is empty, failed, or is not a
// CSV export (an expired session's login page, say).
std::optional<std::vector<Contact_Structure>> DownloadContactsCsv(const Credentials_Structure &credentials,
                                                                  const std::string &cookie);
