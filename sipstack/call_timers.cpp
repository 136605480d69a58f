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

// A request of ours carrying Session-Expires waits for its answer: the answer decides.
bool sessionRequestWaits(const Call *call) {
  return call->offers.refreshSent() || (call->offers.ownSent() && call->reinvite.offeredInterval > 0);
}

void onSessionExpired(void *arg) {
  Call *call = asCall(arg);
  if (sessionRequestWaits(call)) return;
  call->core->endCall(call, 408, "Session timer expired",
                      "no session refresh within " + std::to_string(call->sessionInterval) + " s");
}

void onRefreshResponse(int err, const struct sip_msg *msg, void *arg) {
  auto *pending = static_cast<PendingRequest *>(arg);
  if (!err && msg && msg->scode < 200) return;  // provisional: the transaction goes on
  pending->core->onRefreshAnswer(pending, err, msg);
}

void turnSessionTimerOff(Call *call) {
  call->sessionInterval = 0;
  call->sessionRefreshTimer.cancel();
  call->sessionExpiryTimer.cancel();
}

std::string describe(int code, int err) {
  return code ? std::to_string(code) : errorText(statusFromErrno(err ? err : ETIMEDOUT));
}

}  // namespace

int writeRequestContact(enum sip_transp tp, const struct sa *src, const struct sa *, struct mbuf *mb,
                        void *arg) {
  auto *pending = static_cast<PendingRequest *>(arg);
  const std::string header = contactHeader(pending->contact, tp, src);
  return header.empty() ? ENOMEM : mbuf_write_str(mb, header.c_str());
}

uint64_t glareRetryDelayMs(const Call *call) { return call->role == CallRole::Caller ? 2500 : 1000; }

void StackCore::takeSessionTimerFromRequest(Call *call, const struct sip_msg *request) {
  if (supportsOption(request, "timer")) call->peerSupportsTimer = true;
  if (allowsMethod(request, kUpdate)) call->peerAllowsUpdate = true;
  call->peerMinSe = std::max(call->peerMinSe, readMinSe(request));
  const auto se = readSessionExpires(request);
  if (!se) {
    turnSessionTimerOff(call);
    return;
  }
  const bool peerRefreshed = call->sessionInterval > 0 && !call->weRefresh;
  // Shorter intervals from a peer with the extension were refused 422 (refuseShortSession); a
  // peer without it cannot retry, so a proxy's too short interval is raised instead.
  const uint32_t minimum = std::max(1u, m_config.sessionMinSeconds);
  if (se->seconds < minimum) {
    log(3, "Call " + std::to_string(call->id) + ": session interval " + std::to_string(se->seconds) +
               " s of a peer without session timers raised to " + std::to_string(minimum) + " s");
  }
  call->sessionInterval = std::max(se->seconds, minimum);
  call->weRefresh = !peerRefreshesAfterRequest(se->refresher, call->peerSupportsTimer, peerRefreshed);
}

bool followMinSe(Call *call, uint32_t wanted, uint32_t asked) {
  if (wanted <= asked || call->minSeRetries >= kMaxMinSeRetries) return false;
  ++call->minSeRetries;
  call->peerMinSe = std::max(call->peerMinSe, wanted);
  return true;
}

void StackCore::takeSessionTimerFromAnswer(Call *call, const struct sip_msg *response) {
  call->minSeRetries = 0;
  if (supportsOption(response, "timer")) call->peerSupportsTimer = true;
  if (allowsMethod(response, kUpdate)) call->peerAllowsUpdate = true;
  const auto se = readSessionExpires(response);
  if (!se) {
    // Our request named the interval when there was one: a 2xx without it has none.
    turnSessionTimerOff(call);
    return;
  }
  call->weRefresh = !peerRefreshesAfterAnswer(se->refresher);
  call->sessionInterval = se->seconds;
  restartSessionTimers(call);
}

void StackCore::restartSessionTimers(Call *call) {
  call->sessionRefreshTimer.cancel();
  call->sessionExpiryTimer.cancel();
  if (call->released || call->sessionInterval == 0) return;
  // We refresh when the peer expects it, even below our minimum; a peer that refreshes is
  // given at least our minimum.
  const uint32_t watched = call->weRefresh ? call->sessionInterval
                                           : grantedInterval(call->sessionInterval, m_config.sessionMinSeconds);
  if (call->weRefresh)
    call->sessionRefreshTimer.start(sessionRefreshDelayMs(watched), onRefreshDue, call);
  call->sessionExpiryTimer.start(sessionExpiryDelayMs(watched), onSessionExpired, call);
}

std::string StackCore::sessionHeaders(const Call *call) const {
  if (call->sessionInterval == 0) return {};
  return sessionTimerHeaders(call->sessionInterval, call->weRefresh, call->peerMinSe);
}

void StackCore::sendSessionRefresh(Call *call) {
  if (call->released || !call->sess) return;
  // While an offer is open the refresh waits: our open request carries Session-Expires and its
  // 2xx refreshes the session; should it fail, the refresh goes after it (afterOwnOffer).
  if (!call->offers.askRefresh()) return;
  if (!call->peerAllowsUpdate) {
    if (const Status status = requestReinvite(call, call->offers.agreedHold(), true); status != kSuccess) {
      log(2, "Call " + std::to_string(call->id) + ": session refresh not sent (" + errorText(status) + ")");
      refuseSessionRefresh(call, 503);
    }
    return;
  }
  PendingRequest &pending = m_pendingRequests.emplace_back();
  pending.core = this;
  pending.callId = call->id;
  pending.serial = call->serial;
  pending.contact = dialogContact(account(call->accountId));
  const int err = sip_drequestf(nullptr, sip(), true, kUpdate, sipsess_dialog(call->sess.get()), 0,
                                nullptr, writeRequestContact, onRefreshResponse, &pending,
                                "%s"
                                "Supported: %s\r\n"
                                "Allow: %s\r\n"
                                "Content-Length: 0\r\n\r\n",
                                sessionHeaders(call).c_str(), kSupportedExtensions, kAllowedMethods);
  if (err) {
    m_pendingRequests.pop_back();
    log(2, "Call " + std::to_string(call->id) + ": session refresh not sent (" +
               errorText(statusFromErrno(err)) + ")");
    refuseSessionRefresh(call, 503);
    return;
  }
  call->offers.refreshUpdateSent();
}

void StackCore::onRefreshAnswer(PendingRequest *pending, int err, const struct sip_msg *msg) {
  Call *call = this->call(pending->callId);
  const bool same = call && call->serial == pending->serial && !call->released;
  m_pendingRequests.remove_if([pending](const PendingRequest &p) { return &p == pending; });
  if (!same) return;
  call->offers.refreshUpdateAnswered();
  const int code = err || !msg ? 0 : msg->scode;
  if (code >= 200 && code < 300) {
    takeSessionTimerFromAnswer(call, msg);
    call->offers.sessionRefreshed();
    afterOwnOffer(call);
    return;
  }
  if (code == 405 || code == 501 || code == 401 || code == 407 || code == 420) {
    // The peer takes no UPDATE after all (or wants credentials, which our re-INVITE answers):
    // refresh with a re-INVITE at once.
    call->peerAllowsUpdate = false;
    sendSessionRefresh(call);
    return;
  }
  if (code == 422) {
    // The peer (or a proxy) wants a longer interval: ask again at once with its minimum.
    const uint32_t wanted = readMinSe(msg);
    if (followMinSe(call, wanted, call->sessionInterval)) {
      call->sessionInterval = wanted;
      sendSessionRefresh(call);
      return;
    }
  }
  if (code == 491) {
    // Crossed with a request of the peer's: try again after a pause.
    call->sessionRefreshTimer.start(glareRetryDelayMs(call), onRefreshDue, call);
    endIfSessionExpired(call);
    return;
  }
  if (code == 0 && err != ETIMEDOUT && err != 0) {
    refuseSessionRefresh(call, 503);  // a transport failure: the session may come back
    return;
  }
  if (code == 0 || code == 408 || code == 481) {
    failSessionRefresh(call, code, err);
    return;
  }
  // A busy peer may say when to come back (500, 503): not sooner than that.
  const auto retryAfter = code == 500 || code == 503 ? readRetryAfter(msg) : std::nullopt;
  refuseSessionRefresh(call, code, retryAfter ? uint64_t{*retryAfter} * 1000 : 0);
}

void StackCore::failSessionRefresh(Call *call, int code, int err) {
  call->offers.refreshUpdateAnswered();
  endCall(call, code ? code : 408, "Session refresh failed", "session refresh failed (" + describe(code, err) + ")");
}

void StackCore::refuseSessionRefresh(Call *call, int code, uint64_t notBeforeMs) {
  if (call->released || call->sessionInterval == 0) return;
  const std::string prefix = "Call " + std::to_string(call->id) + ": session refresh refused (" +
                             std::to_string(code) + "), ";
  if (!call->sessionExpiryTimer.running()) {
    endIfSessionExpired(call);
    return;
  }
  const uint64_t untilExpiryMs = call->sessionExpiryTimer.remainingMs();
  uint64_t delay = refreshRetryDelayMs(untilExpiryMs, call->sessionInterval);
  if (delay > 0 && notBeforeMs > delay) delay = notBeforeMs < untilExpiryMs ? notBeforeMs : 0;
  if (delay == 0) {
    log(2, prefix + "the session ends at its expiry");
    return;
  }
  log(2, prefix + "trying again in " + std::to_string(delay) + " ms");
  call->sessionRefreshTimer.start(delay, onRefreshDue, call);
}

void StackCore::endIfSessionExpired(Call *call) {
  if (call->released || call->sessionInterval == 0 || call->sessionExpiryTimer.running()) return;
  endCall(call, 408, "Session timer expired",
          "no session refresh within " + std::to_string(call->sessionInterval) + " s");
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
  const bool holding = call->offers.holdingOrAskingHold();
  const bool expectsRtp = call->state == InviteState::Confirmed &&
                          call->mediaStatus == MediaStatus::Active && !holding &&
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
