// Fetching the portal's data pages.
#include "portal/portal_pages.h"

#include <chrono>

#include "core/log.h"
#include "portal/page_readers.h"
#include "portal/portal_session.h"

namespace {

// Uses the steady clock, so a change to the wall clock cannot distort the logged durations.
int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// `stop` is handed to PortalRequest to abort the read. `sessionEnded`, when given, reports whether
// the answer shows the session ended. `colleagues` is replaced by whatever the page body parses
// to, even after a failed request, and the count returned is its size.
int GetColleagues(const Credentials_Structure &credentials, std::vector<Mein_Kalmi_Colleague_Structure> &colleagues,
                  const std::string &cookie, const std::atomic<bool> *stop, bool *sessionEnded) {
  const auto start = std::chrono::steady_clock::now();
  auto page = portal::PortalRequest(portal::HttpsRequest::Method::Get, credentials.pbx + "/",
                                    {"Cookie: " + cookie, "Referer: " + credentials.pbx + "/"}, {}, stop);
  if (sessionEnded) *sessionEnded = AnswerShowsEndedSession(page);
  colleagues = portal::ReadColleaguePage(page.body);
  WriteLog("GetColleagues took: " + std::to_string(millisecondsSince(start)) + "ms");
  return static_cast<int>(colleagues.size());
}

int GetRecentCalls(const std::string &phoneAccount, const Credentials_Structure &credentials,
                   std::vector<RecentCallRecord> &list, const std::string &cookie, int64_t today,
                   const std::atomic<bool> *stop, bool *sessionEnded) {
  const auto start = std::chrono::steady_clock::now();
  // The list is emptied before the request, then replaced by the parse of the body. The parse uses
  // the phone account, `today` and the answer headers.
  list.clear();
  auto page = portal::PortalRequest(portal::HttpsRequest::Method::Get, credentials.pbx + "/stats/recent/",
                                    {"Referer: " + credentials.pbx + "/", "Cookie: " + cookie}, {}, stop);
  if (sessionEnded) *sessionEnded = AnswerShowsEndedSession(page);
  list = portal::ReadRecentCallsPage(page.body, phoneAccount, today, page.headers);
  WriteLog("GetRecentCalls took: " + std::to_string(millisecondsSince(start)) + "ms");
  return static_cast<int>(list.size());
}

// The optional separates a failed export from an empty phone book. Callers keep their old contacts
// on nullopt, but take an empty list as it is. No stop flag is passed, so this read cannot be
// aborted that way.
std::optional<std::vector<Contact_Structure>> DownloadContactsCsv(const Credentials_Structure &credentials,
                                                                  const std::string &cookie) {
  auto answer = portal::PortalRequest(portal::HttpsRequest::Method::Get,
                                      credentials.pbx + "/phonebook/export/?format=csv",
                                      {"Origin: " + credentials.pbx,
                                       "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                       "Cookie: " + cookie, "Referer: " + credentials.pbx + "/user/myaccount/"});
  // Three tests must all pass: a transport success, HTTP 200, and a body that looks like
  // phone-book CSV. A 200 answer with a non-CSV page therefore also counts as a failure.
  if (!answer.ok() || answer.httpStatus != 200 || !portal::LooksLikePhoneBookCsv(answer.body)) {
    WriteLog("DownloadContactsCsv: no phone-book export in the answer");
    return std::nullopt;
  }
  return portal::ReadPhoneBookCsv(answer.body);
}
