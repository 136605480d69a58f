// Call operations: place, answer, refuse, hang up, hold, resume, transfer, information.
#include <cctype>
#include <cstring>
#include <string_view>

#include "sipstack/dialog_contact.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

bool validSipUri(const std::string &text) {
  // The URI must be 1 to 2048 characters long. Before decoding, it is rejected for any control
  // character, space, DEL, '<', '>' or '"'. Only the sip and sips schemes pass, in any case:
  // "SIP:bob@host" passes, while "tel:123" fails after decoding.
  if (text.empty() || text.size() > 2048) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"')
      return false;
  }
  struct uri uri;
  struct pl pl;
  pl_set_str(&pl, text.c_str());
  if (uri_decode(&uri, &pl) != 0) return false;
  return !pl_strcasecmp(&uri.scheme, "sip") || !pl_strcasecmp(&uri.scheme, "sips");
}

// Characters that may stand unescaped in a URI header value.
std::string escapeHeaderValue(const std::string &text) {
  // Every byte outside letters, digits and -_.!~*'() becomes %XX in upper-case hex. Example:
  // "a1@h;to-tag=r" becomes "a1%40h%3Bto-tag%3Dr", because '@' is 0x40, ';' is 0x3B and '=' is
  // 0x3D.
  static const char *kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char *reasonFor(int code) {
  switch (code) {
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 486: return "Busy Here";
    case 603: return "Decline";
    case 480: return "Temporarily Unavailable";
    case 487: return "Request Terminated";
    // Codes not listed get a phrase by class. For example, 181 gives "Progress", 202 gives "OK",
    // and 404 or 500 give "Declined".
    default: return code < 200 ? "Progress" : code < 300 ? "OK" : "Declined";
  }
}

// The event describes a message this side sent. For requests, statusCode carries the SipMethod
// cast to int (makeCall passes Invite, hangupCall Cancel or Bye). For responses, it carries the
// response code.
CallEvent sentEvent(int statusCode, bool isRequest, bool hasBody, InviteState state) {
  CallEvent event;
  event.type = EventType::TransactionState;
  event.source = EventSource::SentMessage;
  event.hasMessage = true;
  event.isRequest = isRequest;
  event.statusCode = statusCode;
  event.hasBody = hasBody;
  event.state = state;
  return event;
}

// The status code of a message/sipfrag body ("SIP/2.0 486 Busy Here"); 0 when it has none.
int sipfragStatus(const std::string &body) {
  static constexpr std::string_view kVersion = "SIP/2.0 ";
  // Trace: "  SIP/2.0 486 Busy Here" skips the two spaces, matches the version, reads 4, 8, 6,
  // finds a space after them and returns 486. "SIP/2.0 4860" returns 0 because '0' follows the
  // three digits. "SIP/2.0 099" returns 0 because it is outside 100 to 699.
  size_t at = body.find_first_not_of(" \t\r\n");
  if (at == std::string::npos || body.compare(at, kVersion.size(), kVersion) != 0) return 0;
  at += kVersion.size();
  // At least three characters must follow "SIP/2.0 ", or there is no status.
  if (body.size() < at + 3) return 0;
  int code = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(body[i]))) return 0;
    code = code * 10 + (body[i] - '0');
  }
  if (body.size() > at + 3 && body[at + 3] != ' ' && body[at + 3] != '\r' && body[at + 3] != '\n') return 0;
  return code >= 100 && code <= 699 ? code : 0;
}

// Tells the application how the call's transfer goes. A final outcome is reported once; after
// it nothing more of this transfer reaches the application.
void reportTransfer(Call *call, int statusCode, bool final) {
  // Reports for a released call, or after a final outcome, are dropped here. This covers the case
  // where onReferNotify, onReferClose and onReferNotifyTimeout each try to report one end. The
  // NOTIFY timer is cancelled with the final report, so it cannot add a second final outcome.
  if (call->released || call->referSettled) return;
  if (final) {
    call->referSettled = true;
    call->referNotifyTimer.cancel();
  }
  const int id = call->id;
  call->core->notify([id, statusCode, final](const StackCallbacks &cb) {
    if (cb.onCallTransferStatus) cb.onCallTransferStatus(id, statusCode, final);
  });
}

// Lets go of the transfer's subscription after libre has finished with it; a new transfer of
// the call may start at once.
void dropReferSub(Call *call) {
  // Moving the handle out empties call->referSub at once, so transfer()'s busy check passes
  // immediately. The subscription itself is destroyed by the posted task on a later loop turn.
  auto sub = std::make_shared<ReHandle<struct sipsub>>(std::move(call->referSub));
  call->core->loop().post([sub] {});
}

void onReferNotify(struct sip *sip, const struct sip_msg *msg, void *arg) {
  auto *call = static_cast<Call *>(arg);
  call->referNotifyTimer.cancel();  // the peer is working on it
  const std::string body = messageBody(msg);
  call->core->log(3, "Call " + std::to_string(call->id) + ": transfer progress " +
                         body.substr(0, body.find('\r')));
  (void)sip_treply(nullptr, sip, msg, 200, "OK");
  // Only a NOTIFY whose sipfrag has a valid status is reported. 1xx is reported as progress and
  // 200 or above as final. For example, "SIP/2.0 200 OK" settles the transfer, and a later close
  // reports nothing.
  if (const int code = sipfragStatus(body)) reportTransfer(call, code, code >= 200);
}

void onReferClose(int err, const struct sip_msg *msg, const struct sipevent_substate *,
                  void *arg) {
  auto *call = static_cast<Call *>(arg);
  std::string how = err ? errorText(statusFromErrno(err))
                        : msg ? std::to_string(msg->scode) : std::string("ended");
  call->core->log(3, "Call " + std::to_string(call->id) + ": transfer subscription ended (" +
                         how + ")");
  // Without a final NOTIFY before it, the end of the subscription is the transfer's failure:
  // the REFER refused or never answered, or the subscription ended early.
  int code = 500;
  if (msg && !msg->req && msg->scode >= 300) {
    code = msg->scode;
  } else if (err == ETIMEDOUT) {
    code = 408;
  }
  reportTransfer(call, code, true);
  dropReferSub(call);
}

// This fires when no NOTIFY arrived within transferNotifyTimeoutMs of the REFER, because every
// NOTIFY cancels the timer. It reports 408 as final and lets go of the subscription.
void onReferNotifyTimeout(void *arg) {
  auto *call = static_cast<Call *>(arg);
  if (call->released || call->referSettled) return;
  call->core->log(2, "Call " + std::to_string(call->id) + ": no NOTIFY for the transfer, giving up");
  reportTransfer(call, 408, true);
  dropReferSub(call);
}

}  // namespace

Status StackCore::makeCall(int accountId, const std::string &destination, int *callId,
                           const std::string &extraHeaders) {
  if (!running()) return kErrStackNotRunning;
  if (!callId) return kErrInvalidArgument;
  Account *acc = account(accountId);
  if (!acc) return kErrInvalidArgument;
  // The destination and a free slot are checked before media is prepared. Media preparation and
  // the SDP offer both happen before the call takes its slot, so their failure leaves nothing to
  // undo.
  if (!validSipUri(destination)) return kErrSipInvalidUri;
  const int id = freeCallId();
  if (id == kInvalidId) return kErrTooMany;
  auto call = std::make_unique<Call>();
  call->core = this;
  call->id = id;
  // serial grows with every call, while id is a slot that a later call may reuse.
  call->serial = m_nextCallSerial++;
  call->role = CallRole::Caller;
  call->accountId = accountId;
  call->created = std::chrono::steady_clock::now();
  call->remoteUri = destination;
  call->remoteInfo = formatNameAddr({}, destination);
  call->localInfo = formatNameAddr(acc->displayName, acc->uri);
  Status status = prepareMedia(call.get());
  std::string offer;
  if (status == kSuccess) status = call->sdp->makeOffer(MediaDirection::SendRecv, &offer);
  if (status != kSuccess) return status;
  call->localSdp = offer;
  Call *raw = call.get();
  // The call takes its slot before connectSession. If connectSession fails, the slot is emptied
  // again and the caller gets no id.
  m_calls[id] = std::move(call);
  status = connectSession(raw, destination, offer, extraHeaders);
  if (status != kSuccess) {
    m_calls[id].reset();
    return status;
  }
  // The Call-ID is copied only when the session's dialog provides one. transferReplaces needs it
  // later.
  if (const char *cid = sip_dialog_callid(sipsess_dialog(raw->sess.get()))) raw->callIdHeader = cid;
  *callId = id;
  setCallState(raw, InviteState::Calling,
               sentEvent(static_cast<int>(SipMethod::Invite), true, true, InviteState::Calling));
  return kSuccess;
}

Status StackCore::answerCall(int callId, int code) {
  if (!running()) return kErrStackNotRunning;
  // Codes outside 100 to 699 are refused before any lookup. A call that is already Connecting or
  // Confirmed, or that we placed ourselves, cannot be answered.
  if (callId < 0 || callId >= kMaxCalls || code < 100 || code > 699) return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  if (c->role != CallRole::Callee || c->state == InviteState::Connecting ||
      c->state == InviteState::Confirmed)
    return kErrInvalidState;
  // 100 changes no state. It is sent only when an INVITE is still waiting for its answer.
  if (code == 100) {
    if (c->pendingInvite) (void)sip_reply(sip(), c->pendingInvite.get(), 100, "Trying");
    return kSuccess;
  }
  if (code >= 300) {
    // A refusal goes through the session when one exists, otherwise as a reply to the pending
    // INVITE.
    int err = 0;
    if (c->sess) {
      err = sipsess_reject(c->sess.get(), static_cast<uint16_t>(code), reasonFor(code), nullptr);
    } else {
      err = sip_treply(nullptr, sip(), c->pendingInvite.get(), static_cast<uint16_t>(code),
                       reasonFor(code));
    }
    c->lastStatus = code;
    c->lastStatusText = reasonFor(code);
    // The call ends here even when the refusal could not be sent: its slot must not stay taken.
    setCallState(c, InviteState::Disconnected,
                 sentEvent(code, false, false, InviteState::Disconnected));
    return err ? statusFromErrno(err) : kSuccess;
  }
  const bool haveOffer = !c->remoteSdp.empty();
  std::string sdp;
  Status status = kSuccess;
  // A 2xx always carries SDP, and a 183 carries SDP only when the INVITE had an offer; 180 and
  // other 1xx carry none. Example: answering 200 to an INVITE without SDP sends our offer in the
  // 200, while answering with an offer present sends an answer.
  if (code >= 200 || (code == 183 && haveOffer)) {
    status = haveOffer ? c->sdp->makeAnswer(MediaDirection::SendRecv, &sdp)
                       : c->sdp->makeOffer(MediaDirection::SendRecv, &sdp);
    if (status != kSuccess) return status;
  }
  // Without a session, acceptSession creates it from the pending INVITE, which is then dropped.
  // With a session, the response is sent on it: below 200 as provisional, otherwise as the final
  // answer.
  if (!c->sess) {
    status = acceptSession(c, code, sdp);
    if (status != kSuccess) {
      // An INVITE we cannot answer still gets a final response, and the call ends.
      if (c->pendingInvite)
        (void)sip_treply(nullptr, sip(), c->pendingInvite.get(), 500, "Internal Server Error");
      c->lastStatus = 500;
      c->lastStatusText = "Internal Server Error";
      setCallState(c, InviteState::Disconnected,
                   sentEvent(500, false, false, InviteState::Disconnected));
      return status;
    }
    c->pendingInvite.reset();
  } else {
    ReHandle<struct mbuf> desc;
    if (!sdp.empty()) desc = bodyBuffer(sdp);
    const std::string headers = answerHeaders(c, code);
    const int err = code < 200 ? sipsess_progress(c->sess.get(), static_cast<uint16_t>(code),
                                                  reasonFor(code), desc.get(), "%s", headers.c_str())
                               : sipsess_answer(c->sess.get(), static_cast<uint16_t>(code),
                                                reasonFor(code), desc.get(), "%s", headers.c_str());
    if (err) return statusFromErrno(err);
  }
  if (!sdp.empty()) c->localSdp = sdp;
  c->lastStatus = code;
  c->lastStatusText = reasonFor(code);
  // Negotiation is applied here only when the SDP sent was our answer to the remote's offer.
  if (!sdp.empty() && haveOffer) applyNegotiation(c);
  // A provisional answer leaves the call Early. A final answer moves it to Connecting, which a
  // later call to this method rejects.
  const InviteState next = code < 200 ? InviteState::Early : InviteState::Connecting;
  setCallState(c, next, sentEvent(code, false, !sdp.empty(), next));
  return kSuccess;
}

Status StackCore::hangupCall(int callId, int code) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  // An unanswered incoming call is refused instead. Its code is kept when it lies between 300 and
  // 699, otherwise 603: hangupCall(id, 200) on a ringing call sends 603.
  const bool unanswered = c->role == CallRole::Callee &&
                          (c->state == InviteState::Incoming || c->state == InviteState::Early);
  if (unanswered) return answerCall(callId, code >= 300 && code <= 699 ? code : 603);
  // Releasing the session sends CANCEL before an answer and BYE after it.
  const bool early = c->role == CallRole::Caller &&
                     (c->state == InviteState::Calling || c->state == InviteState::Early ||
                      c->state == InviteState::Null);
  // A call we placed counts as early before Confirmed or Connecting. Its end is recorded as 487
  // with CANCEL, otherwise as 200 with BYE. This method only sets the state and its event.
  const SipMethod method = early ? SipMethod::Cancel : SipMethod::Bye;
  c->lastStatus = early ? 487 : 200;
  c->lastStatusText = early ? "Request Terminated" : "Normal call clearing";
  setCallState(c, InviteState::Disconnected,
               sentEvent(static_cast<int>(method), true, false, InviteState::Disconnected));
  return kSuccess;
}

Status StackCore::setHold(int callId) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  return requestReinvite(c, true, false);
}

Status StackCore::reinvite(int callId, unsigned options) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  // Without kCallUnhold, the re-INVITE keeps the hold state both sides last agreed on.
  return requestReinvite(c, (options & kCallUnhold) ? false : c->offers.agreedHold(), false);
}

Status StackCore::transfer(int callId, const std::string &destination) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  // Only a Confirmed call with a session can transfer, and only one transfer at a time: kErrBusy
  // while the previous subscription is held.
  if (c->state != InviteState::Confirmed || !c->sess) return kErrInvalidState;
  // The destination may carry URI headers (Replaces) that the plain URI check rejects.
  const std::string plain = destination.substr(0, destination.find('?'));
  if (!validSipUri(plain)) return kErrSipInvalidUri;
  if (c->referSub) return kErrBusy;
  Account *acc = account(c->accountId);
  const std::string contact = dialogContact(acc);
  const char *cuser = contact.c_str();
  // Without the account, Referred-By falls back to a fixed placeholder URI and no credentials are
  // used.
  const std::string referredBy = acc ? acc->uri : std::string("sip:sipstack@invalid");
  const int err = sipevent_drefer(c->referSub.out(), m_eventSocket.get(),
                                  sipsess_dialog(c->sess.get()), cuser, authHandler, acc ? acc->auth.get() : nullptr, acc != nullptr,
                                  onReferNotify, onReferClose, c,
                                  "Refer-To: <%s>\r\nReferred-By: <%s>\r\n", destination.c_str(),
                                  referredBy.c_str());
  if (err) return statusFromErrno(err);
  // Clearing referSettled lets the new transfer's reports through. The timer gives the peer
  // transferNotifyTimeoutMs to send its first NOTIFY.
  c->referSettled = false;
  c->referNotifyTimer.start(m_config.transferNotifyTimeoutMs, onReferNotifyTimeout, c);
  return kSuccess;
}

Status StackCore::transferReplaces(int callId, int destCallId, unsigned options) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls || destCallId < 0 || destCallId >= kMaxCalls ||
      callId == destCallId)
    return kErrInvalidArgument;
  Call *dest = call(destCallId);
  if (!dest || dest->released) return kErrSessionTerminated;
  // The call being replaced must be Confirmed and know its Call-ID and both tags.
  if (dest->state != InviteState::Confirmed || dest->callIdHeader.empty() ||
      dest->localTag.empty() || dest->remoteTag.empty())
    return kErrInvalidState;
  // The tags are seen from the target's side: its to-tag is our remote tag, its from-tag our local
  // tag. Example: Call-ID "a1@h", remote "r", local "l" give Replaces
  // "a1%40h%3Bto-tag%3Dr%3Bfrom-tag%3Dl".
  const std::string replaces = dest->callIdHeader + ";to-tag=" + dest->remoteTag +
                               ";from-tag=" + dest->localTag;
  std::string target = dest->remoteUri + "?Replaces=" + escapeHeaderValue(replaces);
  if (!(options & kXferNoRequireReplaces)) target += "&Require=replaces";
  return transfer(callId, target);
}

Status StackCore::sendDtmf(int callId, const std::string &digits) {
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  // Only the sixteen DTMF symbols, in either case for A to D, are accepted, and an empty string is
  // refused.
  if (digits.empty() ||
      digits.find_first_not_of("0123456789*#ABCDabcd") != std::string::npos)
    return kErrInvalidArgument;
  Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  if (!c->media) return kErrMediaUnavailable;
  return statusFromMedia(c->media->sendDtmf(digits));
}

Status StackCore::callInfo(int callId, CallInfo *info) const {
  if (!info) return kErrInvalidArgument;
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  const Call *c = call(callId);
  // Unlike the other calls here, a released call that still holds its slot is reported, with
  // conference slot kInvalidId.
  if (!c) return kErrSessionTerminated;
  const auto now = std::chrono::steady_clock::now();
  *info = {};
  info->id = c->id;
  info->role = c->role;
  info->accountId = c->accountId;
  info->localInfo = c->localInfo;
  info->localContact = c->localContact;
  info->remoteInfo = c->remoteInfo;
  info->remoteContact = c->remoteContact;
  info->callIdHeader = c->callIdHeader;
  info->localTag = c->localTag;
  info->remoteTag = c->remoteTag;
  info->state = c->state;
  info->stateText = stateName(c->state);
  info->lastStatus = c->lastStatus;
  info->lastStatusText = c->lastStatusText;
  info->mediaStatus = c->mediaStatus;
  info->confSlot = c->media && !c->released ? c->media->bridgeSlot() : kInvalidId;
  info->localSdp = c->localSdp;
  info->remoteSdp = c->remoteSdp;
  info->totalSeconds = std::chrono::duration<double>(now - c->created).count();
  // The connected time is filled only while the call is Confirmed, and is 0 otherwise.
  if (c->state == InviteState::Confirmed)
    info->connectSeconds = std::chrono::duration<double>(now - c->confirmedAt).count();
  return kSuccess;
}

Status StackCore::enumCalls(std::vector<int> *ids, size_t maxCount) const {
  if (!ids) return kErrInvalidArgument;
  if (!running()) return kErrStackNotRunning;
  ids->clear();
  // Released calls are skipped, and the list stops at maxCount ids even when more calls exist.
  for (int i = 0; i < kMaxCalls && ids->size() < maxCount; ++i) {
    if (m_calls[i] && !m_calls[i]->released) ids->push_back(i);
  }
  return kSuccess;
}

Status StackCore::callConfPort(int callId, int *slot) const {
  if (!slot) return kErrInvalidArgument;
  if (!running()) return kErrStackNotRunning;
  if (callId < 0 || callId >= kMaxCalls) return kErrInvalidArgument;
  const Call *c = call(callId);
  if (!c || c->released) return kErrSessionTerminated;
  *slot = c->media ? c->media->bridgeSlot() : kInvalidId;
  return kSuccess;
}

void StackCore::hangupAll() {
  for (int i = 0; i < kMaxCalls; ++i) {
    Call *c = m_calls[i].get();
    if (!c || c->released) continue;
    // Outside shutdown, each call is ended through hangupCall with 603. During shutdown, any
    // unanswered incoming call gets a 603 sent directly, then every call is released at once.
    if (m_phase != Phase::ShuttingDown) {
      (void)hangupCall(i, 603);
      continue;
    }
    // An incoming call without a session is refused statelessly from its pending INVITE, but only
    // while the SIP stack is still there.
    if (c->role == CallRole::Callee && !c->sess && c->pendingInvite && m_sip) {
      (void)sip_treply(nullptr, sip(), c->pendingInvite.get(), 603, "Decline");
    } else if (c->role == CallRole::Callee && c->sess &&
               (c->state == InviteState::Incoming || c->state == InviteState::Early)) {
      (void)sipsess_reject(c->sess.get(), 603, "Decline", nullptr);
    }
    releaseCall(c);
  }
}

}  // namespace sipstack
