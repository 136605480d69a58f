// Our re-INVITEs in a confirmed call (hold, resume, session refresh): sent with the session
// timer's headers, answered, sent again after a challenge, a 422 or a crossing request, and
// refused, after which the call stays as last agreed.
#include <algorithm>

#include "sipstack/dialog_contact.h"
#include "sipstack/message_checks.h"
#include "sipstack/session_timer.h"
#include "sipstack/stack_core.h"

// libre's sessions acknowledge the 2xx to their INVITEs through this function of the library
// (exported, not in its headers): the ACK is kept and sent again for each copy of that 2xx.
extern "C" int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg, uint32_t cseq,
                           struct sip_auth *auth, const char *ctype, struct mbuf *desc);

namespace sipstack {
namespace {

constexpr const char *kSdpType = "application/sdp";
// A re-INVITE challenged, or crossed by the peer's request (491, or 500 with Retry-After), goes
// again at most this often; then it counts as refused.
constexpr unsigned kMaxReinviteRetries = 3;
// The longest Retry-After of a 500 that we wait for.
constexpr uint64_t kLongestRetryAfterMs = 10000;

Call *asCall(void *arg) { return static_cast<Call *>(arg); }

// What a re-INVITE asks for, for the log.
std::string offerName(const OfferAnswer::Request &asked, bool agreedHold) {
  if (asked.hold != agreedHold) return asked.hold ? "hold" : "resume";
  if (asked.repair) return "new offer";
  return asked.refresh ? "session refresh" : "re-INVITE";
}

std::string callName(const Call *call) { return "Call " + std::to_string(call->id); }

void notifyOfferRefused(Call *call, int code) {
  const int id = call->id;
  call->core->notify([id, code](const StackCallbacks &cb) {
    if (cb.onCallOfferRefused) cb.onCallOfferRefused(id, code);
  });
}

void onReinviteResponse(int err, const struct sip_msg *msg, void *arg) {
  auto *pending = static_cast<PendingRequest *>(arg);
  if (!err && msg && msg->scode < 200) {
    pending->core->onReinviteProgress(pending);  // the transaction goes on
    return;
  }
  pending->core->onReinviteAnswer(pending, err, msg);
}

void onRetryDue(void *arg) {
  Call *call = asCall(arg);
  if (call->released) return;
  const OfferAnswer::Request asked = call->offers.own();
  if (!call->offers.retryDue()) {
    if (!call->offers.ownOpen()) {
      // The peer's offer took the turn: ours goes once that one is settled (afterOwnOffer).
      call->core->log(3, callName(call) + ": our " + offerName(asked, call->offers.agreedHold()) +
                             " waits behind the peer's offer");
    }
    return;
  }
  if (const Status status = call->core->sendReinvite(call); status != kSuccess)
    call->core->refuseReinvite(call, 503, errorText(status));
}

void onGiveUp(void *arg) {
  Call *call = asCall(arg);
  call->core->giveUpReinvite(call);
}

// How long to wait before sending again after `msg`; 0 when it is no request to wait.
uint64_t retryDelayMs(const Call *call, const struct sip_msg *msg) {
  if (msg->scode == 491) return glareRetryDelayMs(call);
  if (msg->scode != 500) return 0;
  const auto seconds = readRetryAfter(msg);
  if (!seconds) return 0;
  return std::clamp<uint64_t>(uint64_t{*seconds} * 1000, 1, kLongestRetryAfterMs);
}

}  // namespace

struct sip_auth *StackCore::dialogAuth(Call *call) {
  if (!call->dialogAuth) {
    if (Account *acc = account(call->accountId))
      (void)sip_auth_alloc(call->dialogAuth.out(), authHandler, acc->auth.get(), true);
  }
  return call->dialogAuth.get();
}

Status StackCore::requestReinvite(Call *call, bool hold, bool refresh) {
  if (call->released || call->state != InviteState::Confirmed || !call->sess) return kErrInvalidState;
  // One offer at a time (RFC 3264): otherwise this one follows when the open one is settled.
  if (!call->offers.ask(hold, refresh)) return kSuccess;
  return startReinvite(call);
}

Status StackCore::startReinvite(Call *call) {
  call->reinviteRetryTimer.cancel();
  call->reinvite = OwnReinvite{};
  const Status status = sendReinvite(call);
  if (status != kSuccess) call->offers.ownSettled();
  return status;
}

Status StackCore::sendReinvite(Call *call) {
  OwnReinvite &reinvite = call->reinvite;
  MediaDirection direction = MediaDirection::SendRecv;
  if (call->offers.own().hold) {
    direction =
        call->mediaStatus == MediaStatus::RemoteHold ? MediaDirection::Inactive : MediaDirection::SendOnly;
  }
  std::string offer;
  const Status status = call->sdp->makeOffer(direction, &offer);
  if (status != kSuccess) return status;
  struct sip_dialog *dialog = sipsess_dialog(call->sess.get());
  PendingRequest &pending = m_pendingRequests.emplace_back();
  pending.core = this;
  pending.callId = call->id;
  pending.serial = call->serial;
  pending.contact = dialogContact(account(call->accountId));
  pending.dialog.reset(static_cast<struct sip_dialog *>(mem_ref(dialog)));
  // A 422 asked for a session the call does not have yet: asked for, with us as the refresher;
  // the 2xx decides.
  const uint32_t interval = std::max(call->sessionInterval, reinvite.askedInterval);
  const std::string timer =
      interval == 0 ? std::string()
                    : sessionTimerHeaders(interval, call->sessionInterval > 0 ? call->weRefresh : true,
                                          call->peerMinSe);
  const int err = sip_drequestf(&pending.request, sip(), true, "INVITE", dialog, 0, dialogAuth(call),
                                writeRequestContact, onReinviteResponse, &pending,
                                "%s"
                                "Supported: %s\r\n"
                                "Allow: %s\r\n"
                                "Content-Type: %s\r\n"
                                "Content-Length: %zu\r\n\r\n"
                                "%s",
                                timer.c_str(), kSupportedExtensions, kAllowedMethods, kSdpType, offer.size(),
                                offer.c_str());
  if (err) {
    m_pendingRequests.pop_back();
    call->sdp->withdrawOffer();
    return statusFromErrno(err);
  }
  reinvite.offeredInterval = interval;
  reinvite.offer = offer;
  reinvite.request = &pending;
  call->reinviteGiveUpTimer.cancel();
  call->offers.offerSent();
  return kSuccess;
}

void StackCore::onReinviteProgress(PendingRequest *pending) {
  Call *call = this->call(pending->callId);
  if (!call || call->serial != pending->serial || call->released || call->reinvite.request != pending) return;
  // libre's INVITE transaction waits without end once a provisional answer came: the wait for
  // the final one is ours to bound.
  if (!call->reinviteGiveUpTimer.running() && m_config.reinviteAnswerTimeoutMs > 0)
    call->reinviteGiveUpTimer.start(m_config.reinviteAnswerTimeoutMs, onGiveUp, call);
}

void StackCore::onReinviteAnswer(PendingRequest *pending, int err, const struct sip_msg *msg) {
  Call *call = this->call(pending->callId);
  const bool same = call && call->serial == pending->serial && !call->released;
  const int code = err || !msg ? 0 : msg->scode;
  if (code >= 200 && code < 300) {
    // The 2xx to a target refresh replaces the remote target, and the ACK goes to the new one
    // (RFC 3261, sections 12.2.1.2 and 13.2.2.4).
    (void)sip_dialog_update(pending->dialog.get(), msg);
    if (m_sessionSocket) {
      // Acknowledged even when the call is gone (its BYE may be on its way).
      (void)sipsess_ack(m_sessionSocket.get(), pending->dialog.get(), msg->cseq.num,
                        same ? call->dialogAuth.get() : nullptr, kSdpType, nullptr);
    }
  }
  const bool current = same && call->reinvite.request == pending;
  m_pendingRequests.remove_if([pending](const PendingRequest &p) { return &p == pending; });
  if (!same) return;
  if (!current) {
    if (code >= 200 && code < 300) {
      // A re-INVITE we gave up on was taken after all: the peer may now believe an offer we
      // withdrew, so the call is offered again as last agreed.
      log(2, callName(call) + ": late answer to a re-INVITE we gave up, offering the call as agreed again");
      call->offers.offerAgain();
      afterOwnOffer(call);
    }
    return;
  }
  call->reinvite.request = nullptr;
  call->reinviteGiveUpTimer.cancel();
  OwnReinvite &reinvite = call->reinvite;
  if (code >= 200 && code < 300) {
    acceptReinviteAnswer(call, msg);
    return;
  }
  if ((code == 401 || code == 407) && reinvite.retries < kMaxReinviteRetries &&
      sip_auth_authenticate(dialogAuth(call), msg) == 0) {
    ++reinvite.retries;
    if (sendReinvite(call) == kSuccess) return;
  }
  if (code == 422) {
    // The peer (or a proxy) asks for a longer session: ask again with its minimum.
    const uint32_t wanted = readMinSe(msg);
    if (followMinSe(call, wanted, reinvite.offeredInterval)) {
      reinvite.askedInterval = wanted;
      if (sendReinvite(call) == kSuccess) return;
    }
  }
  if (msg) {
    if (const uint64_t delay = retryDelayMs(call, msg); delay > 0 && reinvite.retries < kMaxReinviteRetries) {
      // The peer's offer may come first meanwhile; ours is made anew when it goes.
      ++reinvite.retries;
      call->sdp->withdrawOffer();
      call->offers.ownWaits();
      call->reinviteRetryTimer.start(delay, onRetryDue, call);
      return;
    }
  }
  if (code == 408 || code == 481 || (code == 0 && err == ETIMEDOUT)) {
    // The dialog is gone (RFC 3261, section 14.1): end the call.
    const OfferAnswer::Request asked = call->offers.own();
    const std::string what = offerName(asked, call->offers.agreedHold());
    call->offers.ownSettled();
    call->sdp->withdrawOffer();
    if (asked.refresh) {
      failSessionRefresh(call, code, err);
    } else {
      endCall(call, code ? code : 408, code ? plToString(msg->reason) : "Request Timeout",
              what + " failed (" + (code ? std::to_string(code) : std::string("no answer")) + ")");
    }
    return;
  }
  refuseReinvite(call, code ? code : 503, code ? plToString(msg->reason) : errorText(statusFromErrno(err)));
}

void StackCore::giveUpReinvite(Call *call) {
  if (call->released || !call->offers.ownSent() || !call->reinvite.request) return;
  PendingRequest *pending = call->reinvite.request;
  log(2, callName(call) + ": no final answer to our " +
             offerName(call->offers.own(), call->offers.agreedHold()) + " within " +
             std::to_string(m_config.reinviteAnswerTimeoutMs) + " ms, cancelling it");
  // Its answer, should one still come, is no longer the call's (a late 2xx is acknowledged).
  call->reinvite.request = nullptr;
  if (pending->request) sip_request_cancel(pending->request);
  refuseReinvite(call, 408, "no final answer");
}

void StackCore::acceptReinviteAnswer(Call *call, const struct sip_msg *msg) {
  const OfferAnswer::Request asked = call->offers.own();
  const bool agreedHold = call->offers.agreedHold();
  if (const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT))
    call->remoteContact = plToString(contact->val);
  takeSessionTimerFromAnswer(call, msg);
  call->offers.sessionRefreshed();
  const std::string body = messageBody(msg);
  if (body.empty()) {
    log(2, callName(call) + ": answer to our " + offerName(asked, agreedHold) +
               " without SDP, the call stays as agreed");
    call->sdp->withdrawOffer();
    call->offers.ownSettled();
    if (asked.hold != agreedHold) notifyOfferRefused(call, msg->scode);
  } else if (call->sdp->receiveAnswer(body) != kSuccess) {
    call->sdp->withdrawOffer();
    answerNotUsable(call, asked, agreedHold);
    if (call->released) return;
  } else {
    call->offers.ownAccepted();
    call->localSdp = call->reinvite.offer;
    call->remoteSdp = body;
    applyNegotiation(call);
  }
  afterOwnOffer(call);
}

void StackCore::answerNotUsable(Call *call, const OfferAnswer::Request &asked, bool agreedHold) {
  // The peer believes its answer holds; we cannot use it. The media, the hold mark and the
  // media watch stay as last agreed; a new offer of that puts both sides in step again.
  if (!call->offers.answerUnusable()) {
    log(2, callName(call) + ": SDP answer not usable, again");
    endCall(call, 488, "Not Acceptable Here", "no usable answer to our new offer");
    return;
  }
  log(2, callName(call) + ": SDP answer not usable, offering the call as agreed again");
  if (asked.hold != agreedHold) notifyOfferRefused(call, 488);
}

void StackCore::refuseReinvite(Call *call, int code, const std::string &reason) {
  const OfferAnswer::Request asked = call->offers.own();
  const bool agreedHold = call->offers.agreedHold();
  call->offers.ownSettled();
  call->reinvite.request = nullptr;
  call->reinviteRetryTimer.cancel();
  call->reinviteGiveUpTimer.cancel();
  call->sdp->withdrawOffer();
  // RFC 3261, section 14.1: the session goes on as if the request had not been sent.
  log(2, callName(call) + ": " + offerName(asked, agreedHold) + " refused (" + std::to_string(code) +
             (reason.empty() ? "" : " " + reason) + "), the call stays as agreed");
  if (asked.repair) {
    // The peer may still believe an answer we could not use: no way left to agree.
    endCall(call, code, reason, "new offer refused (" + std::to_string(code) + ")");
    return;
  }
  if (asked.hold != agreedHold) notifyOfferRefused(call, code);
  if (asked.refresh) {
    refuseSessionRefresh(call, code);
  } else if (call->reinvite.offeredInterval > 0) {
    endIfSessionExpired(call);
  }
  afterOwnOffer(call);
}

void StackCore::afterOwnOffer(Call *call) {
  if (call->released) return;
  switch (call->offers.next()) {
    case OfferAnswer::Next::Nothing:
      return;
    case OfferAnswer::Next::Refresh:
      sendSessionRefresh(call);
      return;
    case OfferAnswer::Next::Reinvite:
      break;
  }
  const OfferAnswer::Request asked = call->offers.own();
  const bool agreedHold = call->offers.agreedHold();
  const Status status =
      call->state == InviteState::Confirmed && call->sess ? startReinvite(call) : kErrInvalidState;
  if (status == kSuccess) return;
  call->offers.ownSettled();
  log(2, callName(call) + ": " + offerName(asked, agreedHold) + " not sent (" + errorText(status) + ")");
  if (asked.repair) {
    endCall(call, 503, errorText(status), "new offer not sent");
    return;
  }
  if (asked.hold != agreedHold) notifyOfferRefused(call, 503);
  if (asked.refresh) refuseSessionRefresh(call, 503);
}

}  // namespace sipstack
