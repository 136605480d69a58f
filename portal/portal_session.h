// The customer-portal session: the shared GlobalSession, login, logout and the account page.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/main_settings.h"
#include "portal/https_request.h"
#include "portal/portal_records.h"

// Held by the pollers and the external-contacts request around their portal requests, and by
// the hourly renewal from its logout until its login succeeds or the logout fails. Waiters use
// LockPortalMutexFor, so no request can hang on a renewal.
extern std::recursive_mutex PortalMutex;

// Takes PortalMutex within `wait` (tries every few milliseconds), giving up early when `stop`
// (may be null) is raised or AbortPortalRequests() was called. True when taken; the caller unlocks. Any thread.
bool LockPortalMutexFor(std::chrono::milliseconds wait, const std::atomic<bool> *stop = nullptr);

// The shared session, read and written on several threads: one mutex guards it, and callers
// get copies.
PortalSession GlobalSessionCopy();
void SetGlobalSession(const PortalSession &session);
// Empties sessionid, csrftoken and Cookie and sets logged_in to "False" (after a logout).
void ClearGlobalSessionCookies();
// True when the shared session's logged_in is exactly "True".
bool GlobalSessionLoggedIn();

namespace portal {

// Options every portal and CRM request starts from (time-outs, extra CA). Tests shorten the
// time-outs. Any thread.
HttpsOptions PortalHttpsOptions();
void SetPortalHttpsOptions(const HttpsOptions &options);

// One GET or POST to the portal with the given header lines, on the calling thread's kept
// connection (reused by its next requests; made anew when the options change). It ends early
// (Aborted) when `stop` is raised, or, made without a stop flag of its own, when
// AbortPortalRequests() is called; raised already, it fails at once. The answer's headers and
// body are valid UTF-8.
HttpsResponse PortalRequest(HttpsRequest::Method method, const std::string &url, std::vector<std::string> headerLines,
                            std::string body = {}, const std::atomic<bool> *stop = nullptr);

// Shutdown: ends every running PortalRequest made without a stop flag of its own within about
// 50 ms, and makes every later one fail at once (the command worker's, the renewal's, the
// loaders'). The final logout (CustomerPortalLogoutWithin) is not affected. Any thread.
void AbortPortalRequests();
// Lets requests run again (tests that go on after a shutdown).
void ResumePortalRequests();

}  // namespace portal

// How a login attempt ended: a session, a portal that answered without one (wrong password, a
// locked account), or no usable answer (network, time-out, a server error status).
enum class PortalLoginResult { LoggedIn, Refused, Unreachable };

// CustomerPortalLogin with the reason of a failure.
PortalLoginResult AttemptPortalLogin(PortalSession &session, const Credentials_Structure &credentials, bool publish);

// True when a data page's answer shows that its session has ended at the portal: the page
// redirected to a login page (a Location naming "login") or the portal refused it (401, 403).
bool AnswerShowsEndedSession(const portal::HttpsResponse &answer);

// Logs in to the portal at credentials.pbx: the login page for the cookies, then the form.
// Fills the session's cookie fields. Only a login that the portal confirms (logged_in "True")
// and `publish` copy the session into GlobalSession, so a failed login never replaces a working
// shared session. Returns 1 when logged in, else 0. Never logs the password or cookie values.
int CustomerPortalLogin(PortalSession &session, const Credentials_Structure &credentials, bool publish);

// Ends the session whose Cookie `session` holds (the loaders end their own session this way).
// 1 when the portal's answer holds "logged_in=False", else 0.
int CustomerPortalLogoutSession(const PortalSession &session, const Credentials_Structure &credentials);

// Ends the shared session (GlobalSession's Cookie). Does not change GlobalSession.
int CustomerPortalLogout(const Credentials_Structure &credentials);

// The same logout, given up after `limit` whatever the portal does (shutdown's last request,
// which AbortPortalRequests leaves alone). 0 when given up.
int CustomerPortalLogoutWithin(const Credentials_Structure &credentials, std::chrono::milliseconds limit);

// Reads the account page with the session's own Cookie into its MyAccountID and PhoneAccount
// (PhoneAccount keeps its value when the page has none). 1 when an account id was found.
int GetMyAccountID(PortalSession &session, const Credentials_Structure &credentials);
