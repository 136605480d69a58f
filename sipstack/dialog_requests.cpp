// Requests inside a call's dialog that libre's session leaves to us: UPDATE (a session refresh,
// maybe with a new offer), OPTIONS, and 405 for the methods we do not take.
#include <algorithm>

#include "sipstack/dialog_contact.h"
#include "sipstack/message_checks.h"
#include "sipstack/session_timer.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

// Our Contact for a response sent back where `msg` came from.
std::string contactFor(struct sip *sip, const struct sip_msg *msg, const std::string &contact) {
  struct sa laddr;
  if (sip_transp_laddr(sip, &laddr, msg->tp, &msg->src) != 0) return {};
  return contactHeader(contact, msg->tp, &laddr);
}

}  // namespace

Call *StackCore::callForDialog(const struct sip_msg *msg) const {
  if (!pl_isset(&msg->to.tag)) return nullptr;
  for (const auto &call : m_calls) {
    if (call && !call->released && call->sess &&
        sip_dialog_cmp(sipsess_dialog(call->sess.get()), msg))
      return call.get();
  }
  return nullptr;
}

bool StackCore::refuseShortSession(const struct sip_msg *msg) {
  const auto se = readSessionExpires(msg);
  const uint32_t minimum = std::max(1u, m_config.sessionMinSeconds);
  if (!se || se->seconds >= minimum) return false;
  log(3, "Refused " + plToString(msg->met) + ": session interval " + std::to_string(se->seconds) +
             " s is below our minimum of " + std::to_string(minimum) + " s");
  (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 422, "Session Interval Too Small",
                    "Min-SE: %u\r\nContent-Length: 0\r\n\r\n", minimum);
  return true;
}

bool StackCore::onDialogRequest(const struct sip_msg *msg) {
  Call *call = callForDialog(msg);
  if (!call) return false;
  struct sip_dialog *dialog = sipsess_dialog(call->sess.get());
  if (!pl_strcmp(&msg->met, "OPTIONS")) {
    (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 200, "OK",
                      "Allow: %s\r\nSupported: %s\r\nAccept: application/sdp\r\n"
                      "Content-Length: 0\r\n\r\n",
                      kAllowedMethods, kSupportedExtensions);
    return true;
  }
  if (!pl_strcmp(&msg->met, "NOTIFY")) return false;  // of no subscription of ours: 481
  if (pl_strcmp(&msg->met, "UPDATE")) {
    (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 405, "Method Not Allowed",
                      "Allow: %s\r\nContent-Length: 0\r\n\r\n", kAllowedMethods);
    return true;
  }
  if (!sip_dialog_rseq_valid(dialog, msg)) {
    (void)sip_treply(nullptr, sip(), msg, 500, "Server Internal Error");
    return true;
  }
  const std::string body = messageBody(msg);
  std::string answer;
  if (!body.empty()) {
    // A new offer: only once the call's own offer/answer is complete and none of ours waits.
    if (call->state != InviteState::Confirmed || call->offerPending) {
      (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 491, "Request Pending",
                        "Content-Length: 0\r\n\r\n");
      return true;
    }
    Status status = call->sdp->receiveOffer(body);
    if (status == kSuccess) status = call->sdp->makeAnswer(wantedDirection(call), &answer);
    if (status != kSuccess) {
      const int code = status - kSipErrorBase == 400 ? 400 : 488;
      (void)sip_treply(nullptr, sip(), msg, static_cast<uint16_t>(code),
                       code == 400 ? "Bad Request" : "Not Acceptable Here");
      return true;
    }
  }
  (void)sip_dialog_update(dialog, msg);  // UPDATE refreshes the remote target
  takeSessionTimerFromRequest(call, msg);
  const std::string headers =
      contactFor(sip(), msg, dialogContact(account(call->accountId))) + answerHeaders(call, 200);
  if (answer.empty()) {
    (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n",
                      headers.c_str());
  } else {
    (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 200, "OK",
                      "%sContent-Type: application/sdp\r\nContent-Length: %u\r\n\r\n%s",
                      headers.c_str(), static_cast<unsigned>(answer.size()), answer.c_str());
    call->remoteSdp = body;
    call->localSdp = answer;
    applyNegotiation(call);
  }
  restartSessionTimers(call);
  return true;
}

}  // namespace sipstack
