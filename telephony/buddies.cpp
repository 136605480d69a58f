// Presence buddies and the BUDDYSTATE event.
#include "telephony/buddies.h"

#include "core/custom_events.h"
#include "core/log.h"
#include "sipstack/sip_stack.h"
#include "telephony/call_control.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/ui_protocol.h"

// Input is checked before the running check, so malformed input gets kErrInvalidArgument even
// while the stack is down.
sipstack::Status AddBuddy(int &buddyId, const std::string &user, const std::string &domain,
                          const std::string &transport) {
  if (!IsValidSipUser(user) || !IsValidSipDomain(domain) || !IsValidSipTransport(transport))
    return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  sipstack::BuddyConfig config;
  config.subscribe = true;
  SetPjString(&config.uri, "sip:" + user + "@" + domain + ";transport=" + transport);
  int id = -1;
  sipstack::Status status = sipstack::addBuddy(config, &id);
  // buddyId is written only on success, so a failed add leaves the caller's value unchanged.
  if (status == sipstack::kSuccess) buddyId = id;
  return status;
}

sipstack::Status DeleteBuddy(int buddyId) {
  // An id outside 0..kMaxBuddies-1 is refused here and never passed to the stack.
  if (buddyId < 0 || buddyId >= sipstack::kMaxBuddies) return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  return sipstack::deleteBuddy(buddyId);
}

// Stack callback: only the id travels in the event, and HandleBuddyState reads the state later on
// the main thread.
void OnBuddyState(int buddyId) { PostCustomEvent(Event_BuddyState, 0, 0, buddyId); }

void HandleBuddyState(WsServer *server, const std::vector<WsClientId> &clients, int buddyId) {
  sipstack::BuddyInfo info;
  // This initial value remains only when the id is in range but the stack is down.
  sipstack::Status status = sipstack::kErrStackNotRunning;
  if (buddyId < 0 || buddyId >= sipstack::kMaxBuddies) {
    status = sipstack::kErrInvalidArgument;
  } else if (IsSipStackRunning()) {
    status = sipstack::getBuddyInfo(buddyId, &info);
  }
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return;
  }
  // The stack's status text is appended after one space, unchanged.
  SendEvent(server, clients, "BUDDYSTATE " + std::to_string(buddyId) + " " + PjStrToString(info.statusText));
}
