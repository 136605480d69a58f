// Placing and acting on calls: dial, answer, reject, hang up, hold, resume, transfer, DTMF.
#pragma once

#include <string>
#include <string_view>

#include "sipstack/status.h"

// Longest number that NormalizeNumber takes; longer input normalises to "".
inline constexpr size_t kMaxDialledNumberLength = 256;

// A dialled number as a SIP user part: blanks, "/", "-", "(" and ")" removed; a leading
// "0049" or "+49" becomes "0", another leading "+" becomes "00"; then every character other
// than a digit or "*" is removed. One linear pass; input longer than kMaxDialledNumberLength
// gives "". Pure.
std::string NormalizeNumber(std::string_view number);

// Calls "sip:" + NormalizeNumber(number) + "@" + the account's domain + ";transport=" +
// transport. `callId` is written only on success (0..3). kErrInvalidArgument for a transport
// other than udp/tcp (any case) or a number that normalises to nothing; the account query's
// status for an unknown account; kErrTooMany with four calls. Any thread (UI event thread).
sipstack::Status MakeCall(int &callId, int accountId, const std::string &number, const std::string &transport);

// 200 to an incoming call.
sipstack::Status AnswerCall(int callId);
// 603 to an incoming call.
sipstack::Status RejectCall(int callId);
// Ends the call in any state (603 / CANCEL / BYE).
sipstack::Status HangupCall(int callId);
// re-INVITE putting the call on hold; the microphone stops reaching the call first (it stays
// away while the call is held, SetHeldByUs).
sipstack::Status HoldCall(int callId);
// re-INVITE resuming the call; the microphone returns with the resumed media unless muted.
sipstack::Status UnholdCall(int callId);
// REFER to "sip:" + user + "@" + domain + ";transport=" + transport; user, domain and
// transport are checked as in RegisterAccount (kErrInvalidArgument).
sipstack::Status BlindTransfer(int callId, const std::string &user, const std::string &domain,
                               const std::string &transport);
// REFER asking the peer of callId to replace destCallId (Require: replaces).
sipstack::Status AttendedTransfer(int callId, int destCallId);
// RFC 4733 digits (0-9, *, #, A-D) of 160 ms each.
sipstack::Status SendDtmf(int callId, const std::string &digits);

// Checks shared by the operations that build SIP URIs from UI text.
bool IsValidSipUser(std::string_view user);
bool IsValidSipDomain(std::string_view domain);  // host[:port], host a name, IPv4 or [IPv6]
bool IsValidSipTransport(std::string_view transport);  // "udp" or "tcp", any case
