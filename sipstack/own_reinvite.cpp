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

// What the re-INVITE asked for, for the log.
std::string offerName(const OwnReinvite &reinvite, bool agreedHold) {
  if (reinvite.hold != agreedHold) return reinvite.hold ? "hold" : "resume";
  return reinvite.refresh ? "session refresh" : "re-INVITE";
}

void notifyOfferRefused(Call *call, int code) {
  const int id = call->id;
  call->core->notify([id, code](const StackCallbacks &cb) {
    if (cb.onCallOfferRefused) cb.onCallOfferRefused(id, code);
  });
}

void onReinviteResponse(int err, const struct sip_msg *msg, void *arg) {
  auto *pending = static_cast<PendingRequest *>(arg);
  if (!err && msg && msg->scode < 200) return;  // provisional: the transaction goes on
  pending->core->onReinviteAnswer(pending, err, msg);
}

void onRetryDue(void *arg) {
  Call *call = asCall(arg);
  if (call->released || !call->reinvite.open) return;
  if (call->offerPending) {
    // The peer's offer without SDP took the turn; ours goes once that one is settled.
    call->reinvite.open = false;
    call->queuedHold = call->reinvite.hold;
    call->refreshDue = call->refreshDue || call->reinvite.refresh;
    return;
  }
  if (const Status status = call->core->sendReinvite(call); status != kSuccess)
    call->core->refuseReinvite(call, 503, errorText(status));
}

// How long to wait before sending again after `msg`; 0 when it is no request to wait.
uint64_t retryDelayMs(const Call *call, const struct sip_msg *msg) {
  if (msg->scode == 491) return glareRetryDelayMs(call);
  if (msg->scode != 500) return 0;
  const struct sip_hdr *retryAfter = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
  if (!retryAfter) return 0;
  return std::clamp<uint64_t>(uint64_t{pl_u32(&retryAfter->val)} * 1000, 1, kLongestRetryAfterMs);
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
  if (call->offerPending || call->reinvite.open) {
    // One offer at a time (RFC 3264): this one follows when the open one is settled.
    if (refresh) {
      call->refreshDue = true;
    } else {
      call->queuedHold = hold;
    }
    return kSuccess;
  }
  call->reinviteRetryTimer.cancel();
  call->reinvite = OwnReinvite{};
  call->reinvite.open = true;
  call->reinvite.hold = hold;
  call->reinvite.refresh = refresh || call->refreshDue;
  call->refreshDue = false;
  const Status status = sendReinvite(call);
  if (status != kSuccess) call->reinvite.open = false;
  return status;
}

Status StackCore::sendReinvite(Call *call) {
  OwnReinvite &reinvite = call->reinvite;
  MediaDirection direction = MediaDirection::SendRecv;
  if (reinvite.hold) {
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
  const int err = sip_drequestf(nullptr, sip(), true, "INVITE", dialog, 0, dialogAuth(call),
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
  call->offerPending = true;
  return kSuccess;
}

void StackCore::onReinviteAnswer(PendingRequest *pending, int err, const struct sip_msg *msg) {
  Call *call = this->call(pending->callId);
  const bool same = call && call->serial == pending->serial && !call->released;
  const int code = err || !msg ? 0 : msg->scode;
  if (code >= 200 && code < 300 && m_sessionSocket) {
    // Acknowledged even when the call is gone (its BYE may be on its way).
    (void)sipsess_ack(m_sessionSocket.get(), pending->dialog.get(), msg->cseq.num,
                      same ? call->dialogAuth.get() : nullptr, kSdpType, nullptr);
  }
  m_pendingRequests.remove_if([pending](const PendingRequest &p) { return &p == pending; });
  if (!same || !call->reinvite.open) return;
  call->offerPending = false;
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
      call->reinviteRetryTimer.start(delay, onRetryDue, call);
      return;
    }
  }
  if (code == 408 || code == 481 || (code == 0 && err == ETIMEDOUT)) {
    // The dialog is gone (RFC 3261, section 14.1): end the call.
    const std::string what = offerName(reinvite, call->localHold);
    reinvite.open = false;
    if (reinvite.refresh) {
      failSessionRefresh(call, code, err);
    } else {
      endCall(call, code ? code : 408, code ? plToString(msg->reason) : "Request Timeout",
              what + " failed (" + (code ? std::to_string(code) : std::string("no answer")) + ")");
    }
    return;
  }
  refuseReinvite(call, code ? code : 503, code ? plToString(msg->reason) : errorText(statusFromErrno(err)));
}

void StackCore::acceptReinviteAnswer(Call *call, const struct sip_msg *msg) {
  const OwnReinvite reinvite = call->reinvite;
  call->reinvite.open = false;
  (void)sip_dialog_update(sipsess_dialog(call->sess.get()), msg);  // a 2xx refreshes the remote target
  if (const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT))
    call->remoteContact = plToString(contact->val);
  takeSessionTimerFromAnswer(call, msg);
  const std::string body = messageBody(msg);
  if (body.empty()) {
    log(2, "Call " + std::to_string(call->id) + ": answer to our " + offerName(reinvite, call->localHold) +
               " without SDP, the call stays as agreed");
    call->sdp->withdrawOffer();
  } else if (call->sdp->receiveAnswer(body) != kSuccess) {
    call->mediaStatus = MediaStatus::Error;
    log(2, "Call " + std::to_string(call->id) + ": SDP answer not usable");
    const int id = call->id;
    notify([id](const StackCallbacks &cb) {
      if (cb.onCallMediaState) cb.onCallMediaState(id);
    });
  } else {
    call->localHold = reinvite.hold;
    call->localSdp = reinvite.offer;
    call->remoteSdp = body;
    applyNegotiation(call);
  }
  afterOwnOffer(call);
}

void StackCore::refuseReinvite(Call *call, int code, const std::string &reason) {
  const OwnReinvite reinvite = call->reinvite;
  call->reinvite.open = false;
  call->offerPending = false;
  call->reinviteRetryTimer.cancel();
  call->sdp->withdrawOffer();
  // RFC 3261, section 14.1: the session goes on as if the request had not been sent.
  log(2, "Call " + std::to_string(call->id) + ": " + offerName(reinvite, call->localHold) + " refused (" +
             std::to_string(code) + (reason.empty() ? "" : " " + reason) + "), the call stays as agreed");
  if (reinvite.hold != call->localHold) notifyOfferRefused(call, code);
  if (reinvite.refresh) {
    refuseSessionRefresh(call, code);
  } else if (reinvite.offeredInterval > 0) {
    endIfSessionExpired(call);
  }
  afterOwnOffer(call);
}

void StackCore::afterOwnOffer(Call *call) {
  if (call->released || call->offerPending || call->reinvite.open) return;
  if (call->queuedHold) {
    const bool hold = *call->queuedHold;
    call->queuedHold.reset();
    if (hold != call->localHold || call->refreshDue) {
      const bool refresh = call->refreshDue;
      if (const Status status = requestReinvite(call, hold, refresh); status != kSuccess) {
        log(2, "Call " + std::to_string(call->id) + ": " + (hold ? "hold" : "resume") + " not sent (" +
                   errorText(status) + ")");
        if (hold != call->localHold) notifyOfferRefused(call, 503);
        if (refresh) refuseSessionRefresh(call, 503);
      }
      return;
    }
  }
  if (call->refreshDue) sendSessionRefresh(call);
}

}  // namespace sipstack
