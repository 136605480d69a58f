// Readers of the customer portal's pages and the CRM's answers: pure functions from the text
// the server sent to records. None fetches anything, logs anything or keeps state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/device_branding_record.h"
#include "portal/portal_records.h"

namespace portal {

// The value of cookie `name` from the first "Set-Cookie:" line of `headers` (every header block
// of a redirect chain, earliest first) that sets it, or empty when no line sets it or its value
// is empty or breaks the cookie-value grammar (quotes around it are allowed; blanks, controls,
// commas, semicolons and backslashes are not), so nothing but a plain token can reach a
// "Cookie:" header.
std::string SetCookieValue(std::string_view headers, std::string_view name);

// Sets sessionid, csrftoken and logged_in of `session` from `headers` and rebuilds Cookie as
// "csrftoken=<c>; logged_in=<l>; sessionid=<s>" (empty values included). MyAccountID and
// PhoneAccount stay. 1 when all three cookies were found, else 0.
int ParsePortalCookies(PortalSession &session, std::string_view headers);

// What the account page ("/user/myaccount/") tells: the user's own account id (empty when its
// marker is missing) and the first phone account (nullopt when its marker is missing).
struct AccountPage {
  std::string accountId;
  std::optional<std::string> phoneAccount;
};
AccountPage ReadAccountPage(std::string_view body);

// The colleagues embedded in the start page, in the portal's order, followed by the user's own
// record when it carries an accountcode. The embedded blocks are JavaScript string literals
// holding JSON; their escapes (\uXXXX, \', \", \\, \/, \n, \r, \t, \b, \f, \xHH) are decoded
// before the JSON is read. A block that is not valid JSON is skipped.
std::vector<Mein_Kalmi_Colleague_Structure> ReadColleaguePage(std::string_view body);

// A colleague as a contact: names through UnescapeUnicode, organisation " Meine Kollegen",
// status = initial_status, statusMsg = custom_away_status when in use, one number "Intern".
Contact_Structure ColleagueContact(const Mein_Kalmi_Colleague_Structure &colleague);

// The rows of the recent-calls page. `phoneAccount` is what answered incoming calls carry as
// callee; `today` is the current date value (see date_mask.h), from which weekday names and
// today's calls are dated. Pages in "de" and "en" are dated and timed; others kept as written.
// The language is the body's "Content-Language:" line; when the body has none, the
// Content-Language field of the answer's last header block in `headers` (its first tag's
// primary subtag in lower case, "de-DE, en" giving "de").
std::vector<RecentCallRecord> ReadRecentCallsPage(std::string_view body, std::string_view phoneAccount,
                                                  int64_t today, std::string_view headers = {});

// A recent call as the UI receives it (caller and callee through UnescapeUnicode).
History_Structure HistoryOfRecentCall(const RecentCallRecord &record);

// The phone book's CSV export: the first line is the header row, each further non-empty line a
// contact (contactType 1) with the numbers of fields 4 to 8 and 12 labelled by the header row.
std::vector<Contact_Structure> ReadPhoneBookCsv(std::string_view text);

// True when an answer of the phone-book export looks like CSV: not empty, not an HTML page
// (as the portal sends once the session has expired), and a header row with a ";".
bool LooksLikePhoneBookCsv(std::string_view body);

// The CRM's list answer to a branding search.
struct BrandingSearchAnswer {
  int64_t total = 0;
  std::vector<ESPOCRM_DeviceBranding_Structure> list;
};
// Reads the answer body (member names without regard to case; "list" is the record list).
// nullopt when the body is not JSON. A root that is not an object gives an empty answer.
std::optional<BrandingSearchAnswer> ReadBrandingSearchAnswer(std::string_view body);

}  // namespace portal
