// Requests inside a call's dialog that libre's session leaves to us: UPDATE (a session refresh,
// maybe with a new offer), OPTIONS, 405 for the methods we do not take, and the re-INVITEs that
// carry a session timer (our 2xx must name the interval and the refresher).
#include <algorithm>
#include <cstdarg>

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

// An offer we cannot take: 400 when it does not parse, else 488.
void refuseOffer(struct sip *sip, const struct sip_msg *msg, Status status) {
  const int code = status - kSipErrorBase == 400 ? 400 : 488;
  (void)sip_treply(nullptr, sip, msg, static_cast<uint16_t>(code),
                   code == 400 ? "Bad Request" : "Not Acceptable Here");
}

// libre's session writes the 2xx to a re-INVITE itself and sends it again until the ACK comes,
// but takes no headers of ours for it through its public calls; its own reply function (which
// the library exports) does, and keeps that 2xx in the session so the ACK is matched as usual.
extern "C" int sipsess_reply_2xx(struct sipsess *sess, const struct sip_msg *msg, uint16_t scode,
                                 const char *reason, struct mbuf *desc, const char *fmt,
                                 va_list *ap);

int replySessionOk(struct sipsess *sess, const struct sip_msg *msg, struct mbuf *desc,
                   const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int err = sipsess_reply_2xx(sess, msg, 200, "OK", desc, fmt, &ap);
  va_end(ap);
  return err;
}

}  // namespace

bool StackCore::onSessionReinvite(Call *call, const struct sip_msg *msg) {
  // Anything else (a call not yet confirmed, no session timer asked for) libre's session takes.
  const bool offerOpen = call->offers.state() != OfferAnswer::State::Stable;
  if (call->state != InviteState::Confirmed || (!offerOpen && !readSessionExpires(msg))) return false;
  struct sip_dialog *dialog = sipsess_dialog(call->sess.get());
  if (!sip_dialog_rseq_valid(dialog, msg)) {
    (void)sip_treply(nullptr, sip(), msg, 500, "Server Internal Error");
    return true;
  }
  // Our own re-INVITE (which libre's session knows nothing of) or the offer in our 2xx waits.
  if (offerOpen) {
    (void)sip_treply(nullptr, sip(), msg, 491, "Request Pending");
    return true;
  }
  std::string sdp;
  if (const Status status = answerPeerOffer(call, msg, &sdp); status != kSuccess) {
    refuseOffer(sip(), msg, status);
    return true;
  }
  ReHandle<struct mbuf> desc = bodyBuffer(sdp);
  if (!desc) {
    (void)sip_treply(nullptr, sip(), msg, 500, "Server Internal Error");
    return true;
  }
  (void)sip_dialog_update(dialog, msg);  // a re-INVITE refreshes the remote target
  takeSessionTimerFromRequest(call, msg);
  const int err = replySessionOk(call->sess.get(), msg, desc.get(), "%s", answerHeaders(call, 200).c_str());
  if (err) {
    log(2, "Call " + std::to_string(call->id) + ": answer to the re-INVITE not sent (" +
               errorText(statusFromErrno(err)) + ")");
    return true;
  }
  restartSessionTimers(call);
  return true;
}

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
  // A requester without the extension cannot ask again: its proxy's interval is raised
  // instead (takeSessionTimerFromRequest).
  if (!se || se->seconds >= minimum || !supportsOption(msg, "timer")) return false;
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
    if (call->state != InviteState::Confirmed || call->offers.state() != OfferAnswer::State::Stable) {
      (void)sip_treplyf(nullptr, nullptr, sip(), msg, false, 491, "Request Pending",
                        "Content-Length: 0\r\n\r\n");
      return true;
    }
    if (const Status status = answerPeerOffer(call, msg, &answer); status != kSuccess) {
      refuseOffer(sip(), msg, status);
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
  }
  restartSessionTimers(call);
  return true;
}

}  // namespace sipstack
