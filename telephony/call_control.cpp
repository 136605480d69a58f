// Placing and acting on calls: dial, answer, reject, hang up, hold, resume, transfer, DTMF.
#include "telephony/call_control.h"

#include <cctype>

#include "sipstack/sip_stack.h"
#include "telephony/call_audio.h"
#include "telephony/sip_stack_lifecycle.h"

namespace {

// These five characters are removed before the prefix test; any other non-digit except "*"
// survives until the final filter.
bool IsDroppedSeparator(char c) { return c == ' ' || c == '/' || c == '-' || c == '(' || c == ')'; }

bool IsCallId(int callId) { return callId >= 0 && callId < sipstack::kMaxCalls; }

// The stack refuses ids outside its range with an error; we answer before it sees them, and
// while the stack is down.
sipstack::Status CheckCall(int callId) {
  // The id is checked before the stack state, so an id outside 0..kMaxCalls-1 gets
  // kErrInvalidArgument even while the stack is down.
  if (!IsCallId(callId)) return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  return sipstack::kSuccess;
}

// The host[:port] of an account's URI: after the "@" of the URI (inside the angle brackets of a
// name-address), up to its parameters.
std::string AccountDomain(std::string_view accUri) {
  size_t open = accUri.find('<');
  if (open != std::string_view::npos) {
    accUri.remove_prefix(open + 1);
    accUri = accUri.substr(0, accUri.find('>'));
  }
  size_t at = accUri.find('@');
  if (at != std::string_view::npos) accUri.remove_prefix(at + 1);
  return std::string(accUri.substr(0, accUri.find_first_of(";?")));
}

}  // namespace

std::string NormalizeNumber(std::string_view number) {
  // The limit applies to the raw input, separators included, so 257 characters give "" even if the
  // compact form would be shorter.
  if (number.size() > kMaxDialledNumberLength) return {};
  // Separators go first, so the prefix test sees "+49 (0)30" as "+49030".
  std::string compact;
  compact.reserve(number.size());
  for (char c : number) {
    if (!IsDroppedSeparator(c)) compact.push_back(c);
  }
  std::string_view rest = compact;
  std::string out;
  out.reserve(compact.size() + 1);
  // The "0049" and "+49" tests come before the plain "+" test; otherwise a German number would get
  // "00". Example: "+49 30 1234" compacts to "+49301234" and becomes "0301234"; "+1 555" becomes
  // "001555".
  if (rest.substr(0, 4) == "0049") {
    out = "0";
    rest.remove_prefix(4);
  } else if (rest.substr(0, 3) == "+49") {
    out = "0";
    rest.remove_prefix(3);
  } else if (rest.substr(0, 1) == "+") {
    out = "00";
    rest.remove_prefix(1);
  }
  // The remaining letters and "#" are dropped here, so input made only of such characters gives
  // "", which MakeCall rejects.
  for (char c : rest) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '*') out.push_back(c);
  }
  return out;
}

sipstack::Status MakeCall(int &callId, int accountId, const std::string &number, const std::string &transport) {
  // The transport is checked first, so a bad transport gives kErrInvalidArgument even while the
  // stack is down.
  if (!IsValidSipTransport(transport)) return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  sipstack::AccountInfo account;
  sipstack::Status status = sipstack::getAccountInfo(accountId, &account);
  if (status != sipstack::kSuccess) return status;
  std::string domain = AccountDomain(PjStrToString(account.accUri));
  std::string user = NormalizeNumber(number);
  if (user.empty()) return sipstack::kErrInvalidArgument;
  std::string destination;
  SetPjString(&destination, "sip:" + user + "@" + domain + ";transport=" + transport);
  int id = -1;
  status = sipstack::makeCall(accountId, destination, &id);
  // On failure the caller's callId keeps its old value.
  if (status == sipstack::kSuccess) callId = id;
  return status;
}

sipstack::Status AnswerCall(int callId) {
  sipstack::Status status = CheckCall(callId);
  return status != sipstack::kSuccess ? status : sipstack::answerCall(callId, 200);
}

sipstack::Status RejectCall(int callId) {
  sipstack::Status status = CheckCall(callId);
  return status != sipstack::kSuccess ? status : sipstack::answerCall(callId, 603);
}

sipstack::Status HangupCall(int callId) {
  sipstack::Status status = CheckCall(callId);
  return status != sipstack::kSuccess ? status : sipstack::hangupCall(callId, 603);
}

sipstack::Status HoldCall(int callId) {
  sipstack::Status status = CheckCall(callId);
  if (status != sipstack::kSuccess) return status;
  // The microphone leaves before the re-INVITE goes out: nothing said after HOLD reaches the peer.
  SetHeldByUs(callId, true);
  // If the re-INVITE cannot be sent, the mark is taken back so the microphone rule of SetHeldByUs
  // applies again.
  status = sipstack::setHold(callId);
  if (status != sipstack::kSuccess) SetHeldByUs(callId, false);
  return status;
}

sipstack::Status UnholdCall(int callId) {
  sipstack::Status status = CheckCall(callId);
  if (status != sipstack::kSuccess) return status;
  status = sipstack::reinvite(callId, sipstack::kCallUnhold);
  // The microphone comes back with the resumed media (ConnectCallAudio).
  if (status == sipstack::kSuccess) SetHeldByUs(callId, false);
  return status;
}

sipstack::Status BlindTransfer(int callId, const std::string &user, const std::string &domain,
                               const std::string &transport) {
  // The text checks come before CheckCall, so malformed input gives kErrInvalidArgument even while
  // the stack is down.
  if (!IsValidSipUser(user) || !IsValidSipDomain(domain) || !IsValidSipTransport(transport))
    return sipstack::kErrInvalidArgument;
  sipstack::Status status = CheckCall(callId);
  if (status != sipstack::kSuccess) return status;
  std::string destination;
  SetPjString(&destination, "sip:" + user + "@" + domain + ";transport=" + transport);
  return sipstack::transfer(callId, destination);
}

sipstack::Status AttendedTransfer(int callId, int destCallId) {
  // Only the range of destCallId is checked here; whether that call exists is left to the stack.
  if (!IsCallId(destCallId)) return sipstack::kErrInvalidArgument;
  sipstack::Status status = CheckCall(callId);
  return status != sipstack::kSuccess ? status : sipstack::transferReplaces(callId, destCallId, 0);
}

sipstack::Status SendDtmf(int callId, const std::string &digits) {
  sipstack::Status status = CheckCall(callId);
  // The digits themselves are not checked here; the stack's status is returned as it is.
  return status != sipstack::kSuccess ? status : sipstack::sendDtmf(callId, digits);
}
