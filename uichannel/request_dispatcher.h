// The request dispatcher: every command the user-interface page may send, answered as text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uichannel/ui_protocol.h"

// Runs one request: `command` is compared exactly (case counts) with the command table in its
// order; `arguments` are the request's fields (a0, a1, ...; an index beyond the end reads as the
// empty text). Returns "OK", "OK " + payload, or an error text ("ERROR ..." and, for the four
// volume commands' storage failures, "Error ..."); "ERROR command not implemented" for a command
// outside the table. Never throws: an unexpected exception inside a branch is logged and
// answered "ERROR internal error". The UI server's event thread calls it, one request at a
// time; tests and fuzzers may call it from one other thread as long as no server runs.
std::string HandleRequest(const std::string &command, std::vector<std::string> &arguments);

// Puts HandleRequest into `hooks` as the request handler; the caller then passes the hooks to
// SetUiChannelHooks before the UI server opens.
void InstallRequestHandler(UiChannelHooks &hooks);

// The ten portal, provisioning and branding commands (DECRYPTQR, LOGIN, LOGOUT, USEREXT,
// LOAD_DEVICE_BRANDING, CONTACTS, LOAD_COLLEAGUES, LOAD_EXTERNAL_CONTACTS, HISTORY,
// LOAD_RECENT_CALLS) go to this handler, with the same arguments and result rules as
// HandleRequest. With none installed each answers the failure its empty operation slot gives
// ("ERROR Could not decrypt QR code", "ERROR Authentication failed", "ERROR logout failed",
// "ERROR Loading extensions failed", "ERROR Loading device branding failed", "ERROR Loading
// contacts failed", "ERROR Loading colleagues failed", "ERROR Loading external contacts failed",
// "OK []" for HISTORY, whose loader failing answers that, and "ERROR Loading Recent Calls, no
// calls were found"). Install before the UI server opens, or pass an empty function to remove;
// any thread (a mutex guards the slot; the handler itself runs on the caller's thread).
using PortalRequestHandler = std::function<std::string(const std::string &command, std::vector<std::string> &arguments)>;
void SetPortalRequestHandler(PortalRequestHandler handler);

// Opens `url` in the system's default browser, without waiting for the browser; its result is
// not looked at. The dispatcher calls it only with addresses it has checked (http, https,
// mailto or tel; no control characters; never starting with "-"). Until the main window
// installs its own, OpenUrlWithSystemOpener is used. Any thread; guarded like the portal slot.
using OpenUrlOperation = std::function<int(const std::string &url)>;
void SetOpenUrlOperation(OpenUrlOperation operation);

// Starts "xdg-open" (looked up in PATH) with `url` as its only argument, without a shell and
// without waiting for it to end. Returns 0 when started, -1 otherwise. Any thread.
int OpenUrlWithSystemOpener(const std::string &url);

// Where the portal view goes: the rectangle of the page that the last EXTERNAL_BROWSER request
// asked for (page coordinates; the window places the view over the page exactly there); height
// -1 asks to hide it. Sizes arrive clamped to [0, ExternalBrowserMaximum] (except the hide
// marker) and edges to [-ExternalBrowserMaximum, ExternalBrowserMaximum].
struct ExternalBrowser_Structure {
  int64_t width = 0;
  int64_t height = 0;
  int64_t top = 0;
  int64_t left = 0;
};
inline constexpr int64_t ExternalBrowserMaximum = 16777215;

// A copy of the last requested placement (all zero before the first request). EXTERNAL_BROWSER
// replaces it before it posts Event_PortalView; the main loop reads it when it takes the
// event. Any thread (a mutex guards the record).
ExternalBrowser_Structure ExternalBrowser();
