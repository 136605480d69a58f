// SIP account registration and the REGSTATE event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sipstack/sip_stack.h"
#include "uichannel/ws_server.h"

// Adds an account "sip:" + user + "@" + domain registering at "sip:" + domain + ";transport=" +
// transport every 300 s with digest credentials (realm "*"); the UDP transport when transport
// is exactly "udp", else TCP. Refused before the stack sees it (kErrInvalidArgument): a user
// that is empty or holds blanks, control characters, '@', ';', '?', '>', '<', ':', '"' or
// '\\'; a domain that is no host[:port]; a transport other than udp/tcp in any case. While the
// stack is down: kErrStackNotRunning. `accountId` is written only on success (0..7). UI
// server's event thread (any thread).
sipstack::Status RegisterAccount(int &accountId, const std::string &user, const std::string &password,
                                 const std::string &domain, const std::string &transport);

// Unregisters and forgets the account. The stack's status (kErrInvalidArgument / kErrNotFound
// for an unknown id).
sipstack::Status UnregisterAccount(int accountId);

// The stack's registration callback: posts Event_RegState (data = account id). Stack thread.
void OnRegState(int accountId, const sipstack::RegistrationEvent &info);

// On Event_RegState: sends "REGSTATE <account id> <status>" to every client of `clients`;
// logs the error text and sends nothing when the account is unknown. 0. Main thread.
int HandleRegState(WsServer *server, const std::vector<WsClientId> &clients, int accountId);
