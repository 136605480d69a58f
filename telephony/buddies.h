// Presence buddies and the BUDDYSTATE event.
#pragma once

#include <string>
#include <vector>

#include "sipstack/status.h"
#include "uichannel/ws_server.h"

// Adds a buddy "sip:" + user + "@" + domain + ";transport=" + transport with a presence
// subscription; `buddyId` (0..255) written only on success. user/domain/transport checked as
// in RegisterAccount (kErrInvalidArgument). Any thread (UI event thread).
sipstack::Status AddBuddy(int &buddyId, const std::string &user, const std::string &domain,
                          const std::string &transport);
// Deletes the buddy; an id 0..255 without buddy is 0, ids outside kErrInvalidArgument.
sipstack::Status DeleteBuddy(int buddyId);
// Stack callback: posts Event_BuddyState (data = buddy id).
void OnBuddyState(int buddyId);
// On Event_BuddyState: "BUDDYSTATE <id> <status text>" to every client, or the error text
// logged. Main thread.
void HandleBuddyState(WsServer *server, const std::vector<WsClientId> &clients, int buddyId);
