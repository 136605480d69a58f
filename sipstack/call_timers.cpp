// Calls that outlive their peer: session timers (refresh and expiry) and the media time-out.
#include <algorithm>
#include <cstring>

#include "sipstack/dialog_contact.h"
#include "sipstack/message_checks.h"
#include "sipstack/session_timer.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

constexpr const char *kUpdate = "UPDATE";

Call *asCall(void *arg) { return static_cast<Call *>(arg); }

void onRefreshDue(void *arg) {
  Call *call = asCall(arg);
  call->core->sendSessionRefresh(call);
}

void onSessionExpired(void *arg) {
  Call *call = asCall(arg);
  // The refresher gives up only when its refresh fails: one still waiting for its answer (or
  // for its retry after a 491) decides the session's fate itself.
  if (call->weRefresh && (call->refreshInFlight || call->sessionRefreshTimer.running())) return;
  call->core->endCall(call, 408, "Session timer expired",
                      "no session refresh within " + std::to_string(call->sessionInterval) + " s");
}

int addContact(enum sip_transp tp, const struct sa *src, const struct sa *, struct mbuf *mb,
               void *arg) {
  auto *pending = static_cast<PendingRefresh *>(arg);
  const std::string header = contactHeader(pending->contact, tp, src);
  return header.empty() ? ENOMEM : mbuf_write_str(mb, header.c_str());
}

void onRefreshResponse(int err, const struct sip_msg *msg, void *arg) {
  auto *pending = static_cast<PendingRefresh *>(arg);
  if (!err && msg && msg->scode < 200) return;  // provisional: the transaction goes on
  pending->core->onRefreshAnswer(pending, err, msg);
}

}  // namespace

void StackCore::takeSessionTimerFromRequest(Call *call, const struct sip_msg *request) {
  if (supportsOption(request, "timer")) call->peerSupportsTimer = true;
  if (allowsMethod(request, kUpdate)) call->peerAllowsUpdate = true;
  const auto se = readSessionExpires(request);
  if (!se) {
    call->sessionInterval = 0;
    call->sessionRefreshTimer.cancel();
    call->sessionExpiryTimer.cancel();
    return;
  }
  const bool peerRefreshed = call->sessionInterval > 0 && !call->weRefresh;
  call->sessionInterval = std::max<uint32_t>(se->seconds, 1);
  call->weRefresh = !peerRefreshesAfterRequest(se->refresher, call->peerSupportsTimer, peerRefreshed);
}

void StackCore::takeSessionTimerFromAnswer(Call *call, const struct sip_msg *response) {
  if (supportsOption(response, "timer")) call->peerSupportsTimer = true;
  if (allowsMethod(response, kUpdate)) call->peerAllowsUpdate = true;
  if (call->refreshByReinvite) call->refreshInFlight = false;
  if (const auto se = readSessionExpires(response)) {
    call->sessionInterval = grantedInterval(se->seconds, m_config.sessionMinSeconds);
    call->weRefresh = !peerRefreshesAfterAnswer(se->refresher);
  }
  // Without Session-Expires the answer still refreshed what was agreed: our re-INVITEs (libre
  // writes them) carry no Session-Expires of their own.
  restartSessionTimers(call);
}

void StackCore::restartSessionTimers(Call *call) {
  call->sessionRefreshTimer.cancel();
  call->sessionExpiryTimer.cancel();
  if (call->released || call->sessionInterval == 0) return;
  if (call->weRefresh)
    call->sessionRefreshTimer.start(sessionRefreshDelayMs(call->sessionInterval), onRefreshDue, call);
  call->sessionExpiryTimer.start(sessionExpiryDelayMs(call->sessionInterval), onSessionExpired, call);
}

void StackCore::sendSessionRefresh(Call *call) {
  if (call->released || !call->sess || call->refreshInFlight) return;
  if (!call->peerAllowsUpdate) {
    // A re-INVITE with our current offer; its 2xx restarts the timers (call_events.cpp), a
    // failure ends the call (onReinviteRefused). While a re-INVITE of ours (a hold, say) is
    // open, its 2xx refreshes the session; should it fail, our own goes then.
    call->refreshCseq = 0;
    if (!call->offerPending) {
      if (const Status status = reinvite(call->id, 0); status != kSuccess) {
        log(2, "Call " + std::to_string(call->id) + ": session refresh not sent (" + errorText(status) + ")");
        return;
      }
      // libre numbers the request as it sends it.
      call->refreshCseq = sip_dialog_lseq(sipsess_dialog(call->sess.get())) - 1;
    }
    call->refreshInFlight = true;
    call->refreshByReinvite = true;
    return;
  }
  PendingRefresh &pending = m_pendingRefreshes.emplace_back();
  pending.core = this;
  pending.callId = call->id;
  pending.serial = call->serial;
  pending.contact = dialogContact(account(call->accountId));
  const int err = sip_drequestf(nullptr, sip(), true, kUpdate, sipsess_dialog(call->sess.get()), 0,
                                nullptr, addContact, onRefreshResponse, &pending,
                                "Session-Expires: %u;refresher=uac\r\n"
                                "Supported: %s\r\n"
                                "Allow: %s\r\n"
                                "Content-Length: 0\r\n\r\n",
                                call->sessionInterval, kSupportedExtensions, kAllowedMethods);
  if (err) {
    m_pendingRefreshes.pop_back();
    log(2, "Call " + std::to_string(call->id) + ": session refresh not sent (" +
               errorText(statusFromErrno(err)) + ")");
    return;
  }
  call->refreshInFlight = true;
  call->refreshByReinvite = false;
}

void StackCore::onRefreshAnswer(PendingRefresh *pending, int err, const struct sip_msg *msg) {
  Call *call = this->call(pending->callId);
  const bool same = call && call->serial == pending->serial && !call->released;
  m_pendingRefreshes.remove_if([pending](const PendingRefresh &p) { return &p == pending; });
  if (!same) return;
  call->refreshInFlight = false;
  const int code = err || !msg ? 0 : msg->scode;
  if (code >= 200 && code < 300) {
    takeSessionTimerFromAnswer(call, msg);
    // Our UPDATE asked for a timer: an answer without Session-Expires turns it off.
    if (!readSessionExpires(msg)) {
      call->sessionInterval = 0;
      call->sessionRefreshTimer.cancel();
      call->sessionExpiryTimer.cancel();
    }
    return;
  }
  if (code == 405 || code == 501 || code == 401 || code == 407 || code == 420) {
    // The peer takes no UPDATE after all (or wants credentials, which libre's session answers):
    // refresh with a re-INVITE at once.
    call->peerAllowsUpdate = false;
    sendSessionRefresh(call);
    return;
  }
  if (code == 422) {
    // The peer wants a longer interval: ask again at once with its minimum.
    const uint32_t wanted = readMinSe(msg);
    if (wanted > call->sessionInterval) {
      call->sessionInterval = wanted;
      sendSessionRefresh(call);
      return;
    }
  }
  if (code == 491) {
    // Crossed with a request of the peer's: try again after a pause, longer when the Call-ID
    // is ours, so that the two sides do not cross again.
    call->sessionRefreshTimer.start(call->role == CallRole::Caller ? 2500 : 1000, onRefreshDue, call);
    return;
  }
  failSessionRefresh(call, code, err);
}

void StackCore::failSessionRefresh(Call *call, int code, int err) {
  call->refreshInFlight = false;
  endCall(call, code ? code : 408, "Session refresh failed",
          "session refresh failed (" +
              (code ? std::to_string(code) : errorText(statusFromErrno(err ? err : ETIMEDOUT))) + ")");
}

void StackCore::onReinviteRefused(const struct sip_msg *response) {
  const int code = response->scode;
  if (code < 300 || pl_strcmp(&response->cseq.met, "INVITE")) return;
  Call *call = nullptr;
  for (const auto &candidate : m_calls) {
    if (candidate && !candidate->released && candidate->sess && candidate->state == InviteState::Confirmed &&
        !pl_strcmp(&response->callid, candidate->callIdHeader.c_str()) &&
        !pl_strcmp(&response->from.tag, candidate->localTag.c_str()))
      call = candidate.get();
  }
  // A copy of a refusal already taken (over UDP it comes again until our ACK) is not news.
  if (!call || !call->offerPending || response->cseq.num <= call->refusedInviteCseq) return;
  // libre's session sends these again itself (answering the challenge, after a pause); 408 and
  // 481 end its session.
  if (code == 401 || code == 407 || code == 491 || code == 408 || code == 481 ||
      (code == 500 && sip_msg_hdr(response, SIP_HDR_RETRY_AFTER)))
    return;
  call->refusedInviteCseq = response->cseq.num;
  call->offerPending = false;
  if (!call->refreshInFlight || !call->refreshByReinvite) return;
  if (response->cseq.num == call->refreshCseq) {
    failSessionRefresh(call, code, 0);
    return;
  }
  // The re-INVITE our refresh waited on failed: send the refresh itself, once libre's session
  // has finished with that one.
  call->refreshInFlight = false;
  call->sessionRefreshTimer.start(0, onRefreshDue, call);
}

void StackCore::endCall(Call *call, int status, const std::string &text, const std::string &why) {
  if (call->released) return;
  log(2, "Call " + std::to_string(call->id) + ": " + why + ", ending the call");
  call->lastStatus = status;
  call->lastStatusText = text;
  CallEvent event;
  event.type = EventType::TransactionState;
  event.source = EventSource::SentMessage;
  event.hasMessage = true;
  event.isRequest = true;
  event.statusCode = static_cast<int>(SipMethod::Bye);
  // Releasing the session sends the BYE.
  setCallState(call, InviteState::Disconnected, event);
}

namespace {

uint64_t mediaWatchPeriodMs(unsigned timeoutMs) {
  return std::clamp<uint64_t>(timeoutMs / 4, 50, 5000);
}

void onMediaWatch(void *arg) {
  Call *call = asCall(arg);
  StackCore *core = call->core;
  if (call->released || !call->media) return;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t packets = call->media->receivedPackets();
  // Held or inactive audio (or a peer that only listens) brings no RTP by design; only silence
  // on an active stream we receive counts. Our hold counts from its offer on: the peer may stop
  // sending before it answers.
  const bool expectsRtp = call->state == InviteState::Confirmed &&
                          call->mediaStatus == MediaStatus::Active && !call->localHold &&
                          call->sdp && call->sdp->result().receive;
  if (packets != call->mediaPacketsSeen || !expectsRtp) {
    call->mediaPacketsSeen = packets;
    call->mediaSeenAt = now;
  }
  const unsigned timeoutMs = core->config().mediaTimeoutMs;
  if (now - call->mediaSeenAt >= std::chrono::milliseconds(timeoutMs)) {
    const std::string span = timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " s"
                                                   : std::to_string(timeoutMs) + " ms";
    core->endCall(call, 408, "Media timeout", "no RTP for " + span + " while the audio is active");
    return;
  }
  call->mediaWatchTimer.start(mediaWatchPeriodMs(timeoutMs), onMediaWatch, call);
}

}  // namespace

void StackCore::watchMedia(Call *call) {
  if (m_config.mediaTimeoutMs == 0 || !call->media || call->mediaWatchTimer.running()) return;
  call->mediaPacketsSeen = call->media->receivedPackets();
  call->mediaSeenAt = std::chrono::steady_clock::now();
  call->mediaWatchTimer.start(mediaWatchPeriodMs(m_config.mediaTimeoutMs), onMediaWatch, call);
}

}  // namespace sipstack
