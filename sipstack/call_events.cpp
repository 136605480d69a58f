// Call protocol handlers: incoming INVITEs, session events, SDP exchange and state changes.
#include <cstring>

#include "sipstack/codec_registry.h"
#include "sipstack/dialog_contact.h"
#include "sipstack/message_checks.h"
#include "sipstack/session_timer.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

constexpr const char *kSdpType = "application/sdp";

Call *asCall(void *arg) { return static_cast<Call *>(arg); }

// Copies the Call-ID, both dialog tags and, where it applies, the peer's Contact from a received
// message into the call. A null message changes nothing, and a tag missing from the message leaves
// the stored one as it was.
void recordDialog(Call *call, const struct sip_msg *msg) {
  if (!msg) return;
  call->callIdHeader = plToString(msg->callid);
  // Every message here was received: a response answers our request (From is us), a request
  // is the peer's (From is the peer), whichever side placed the call.
  const bool fromUs = !msg->req;
  // Example: for a 180 to our INVITE, fromUs is true, so our tag comes from From and the peer's
  // tag from To. For the peer's re-INVITE the two sides swap.
  const struct sip_taddr &local = fromUs ? msg->from : msg->to;
  const struct sip_taddr &remote = fromUs ? msg->to : msg->from;
  if (pl_isset(&local.tag)) call->localTag = plToString(local.tag);
  if (pl_isset(&remote.tag)) call->remoteTag = plToString(remote.tag);
  if (const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT)) {
    // Any response updates the remote Contact. A request updates it only when we are the callee,
    // as with the initial INVITE. When we placed the call, a request from the peer leaves the
    // stored contact as it was.
    if (!msg->req || call->role == CallRole::Callee) call->remoteContact = plToString(contact->val);
  }
}

// The peer's SDP in a re-INVITE libre's session answers (or a request for our offer when it has
// none).
int onOffer(struct mbuf **descp, const struct sip_msg *msg, void *arg) {
  // Answers a peer offer, or builds our own offer, through answerPeerOffer. A refusal returns
  // EPROTO and hands no body back. On success the SDP is copied into an mbuf whose ownership
  // passes out through descp.
  Call *call = asCall(arg);
  std::string sdp;
  if (call->core->answerPeerOffer(call, msg, &sdp) != kSuccess) return EPROTO;
  // Only a request (a re-INVITE) resets the session timer state from its headers and restarts the
  // timers. A response reaching this handler leaves them alone.
  if (msg && msg->req) {
    // A re-INVITE without Session-Expires (those with one are answered in
    // dialog_requests.cpp): our 2xx carries none, so the session has no timer any more.
    call->core->takeSessionTimerFromRequest(call, msg);
    call->core->restartSessionTimers(call);
  }
  ReHandle<struct mbuf> mb = bodyBuffer(sdp);
  if (!mb) return ENOMEM;
  *descp = mb.release();
  return 0;
}

// The peer's answer to our offer (the 2xx of our INVITE, or the ACK to our 2xx that offered).
int onAnswer(const struct sip_msg *msg, void *arg) {
  Call *call = asCall(arg);
  // Only a 2xx response carries the session timer terms we asked for. An ACK or a non-2xx reaching
  // this handler does not touch them.
  if (msg && !msg->req && msg->scode >= 200 && msg->scode < 300)
    call->core->takeSessionTimerFromAnswer(call, msg);
  const std::string body = messageBody(msg);
  // This branch handles the case where we offered in our 2xx and the ACK carries the answer. Every
  // other message falls through to the plain answer path below.
  if (msg && msg->req && call->offers.offerInAnswerOpen()) {
    // The ACK settles our offer, with an answer or (against the rules) without one; what
    // waited behind it goes after this handler.
    call->core->loop().post([core = call->core, id = call->id, serial = call->serial] {
      if (Call *c = core->call(id); c && c->serial == serial) core->afterOwnOffer(c);
    });
    // An ACK without a body ends the open exchange as failed and withdraws our offer. The media
    // stays as last negotiated.
    if (body.empty()) {
      call->offers.offerInAnswerSettled(false);
      call->sdp->withdrawOffer();
      return 0;
    }
    if (call->sdp->receiveAnswer(body) != kSuccess) {
      call->sdp->withdrawOffer();
      // An unusable answer is reported to answerNotUsable with a request built from the hold state
      // already agreed. The call itself is not ended here.
      const OfferAnswer::Request asked{call->offers.agreedHold(), false, false};
      call->core->answerNotUsable(call, asked, call->offers.agreedHold());
      return 0;
    }
    call->offers.offerInAnswerSettled(true);
    call->remoteSdp = body;
    call->core->applyNegotiation(call);
    return 0;
  }
  // This is the path for a response to our INVITE, or an ACK when no offer-in-answer is open. A
  // message without a body leaves the negotiation untouched.
  if (body.empty()) return 0;
  call->remoteSdp = body;
  // An unusable answer marks the media as Error and tells the application through
  // onCallMediaState. The call stays up and the handler still returns 0.
  if (call->sdp->receiveAnswer(body) != kSuccess) {
    call->mediaStatus = MediaStatus::Error;
    call->core->log(2, "Call " + std::to_string(call->id) + ": SDP answer not usable");
    const int id = call->id;
    call->core->notify([id](const StackCallbacks &cb) {
      if (cb.onCallMediaState) cb.onCallMediaState(id);
    });
    return 0;
  }
  call->core->applyNegotiation(call);
  return 0;
}

// Handles provisional responses to our INVITE: it records dialog data and status, starts early
// media when the body is a usable answer, and moves the call to Early.
void onProgress(const struct sip_msg *msg, void *arg) {
  Call *call = asCall(arg);
  // Runs for every message, 100 Trying included, before the early return below.
  disableNagle(msg);
  // A null message or a 100 carries no dialog or status to record, so a 100 alone never moves the
  // call to Early.
  if (!msg || msg->scode <= 100) return;
  recordDialog(call, msg);
  call->lastStatus = msg->scode;
  call->lastStatusText = plToString(msg->reason);
  const std::string body = messageBody(msg);
  // An SDP that fails to parse here is dropped without marking the media as Error, unlike in
  // onAnswer. The state still moves to Early.
  if (!body.empty() && call->sdp->receiveAnswer(body) == kSuccess) {
    call->remoteSdp = body;
    call->core->applyNegotiation(call);  // early media
  }
  call->core->setCallState(call, InviteState::Early, messageEvent(msg, true, InviteState::Early));
}

void onEstablished(const struct sip_msg *msg, void *arg) {
  Call *call = asCall(arg);
  recordDialog(call, msg);
  // A caller passes through Connecting before Confirmed, so the application sees both states. A
  // callee goes straight to Confirmed. Without a message the status defaults to 200 "OK".
  if (call->role == CallRole::Caller) {
    call->lastStatus = msg ? msg->scode : 200;
    call->lastStatusText = msg ? plToString(msg->reason) : "OK";
    call->core->setCallState(call, InviteState::Connecting,
                             messageEvent(msg, true, InviteState::Connecting));
  }
  call->core->setCallState(call, InviteState::Confirmed,
                           messageEvent(msg, true, InviteState::Confirmed));
}

void onClose(int err, const struct sip_msg *msg, void *arg) {
  Call *call = asCall(arg);
  // A 422 to our initial INVITE is retried with the peer's Min-SE when possible. In that case the
  // call lives on under a new session and no Disconnected state is reported.
  if (msg && !msg->req && msg->scode == 422 && call->core->retryInviteWithMinSe(call, msg)) return;
  CallEvent event;
  if (msg) {
    recordDialog(call, msg);
    event = messageEvent(msg, true, InviteState::Disconnected);
    if (!msg->req) {
      call->lastStatus = msg->scode;
      call->lastStatusText = plToString(msg->reason);
    }
  } else if (call->endedByUs) {
    event.type = EventType::TransactionState;
    event.source = EventSource::SentMessage;
    event.hasMessage = true;
    event.isRequest = true;
    // For request events, statusCode carries the method code rather than a SIP status.
    event.statusCode = static_cast<int>(SipMethod::Bye);
    event.state = InviteState::Disconnected;
    call->lastStatus = 200;
    call->lastStatusText = "Answer without Contact";
  } else if (err == ECONNRESET) {
    // The peer ended the session: BYE, or CANCEL of a call we had not answered yet.
    const bool cancelled = call->role == CallRole::Callee && call->state != InviteState::Confirmed &&
                           call->state != InviteState::Connecting;
    event.type = EventType::TransactionState;
    event.source = EventSource::ReceivedMessage;
    event.hasMessage = true;
    event.isRequest = true;
    event.statusCode = static_cast<int>(cancelled ? SipMethod::Cancel : SipMethod::Bye);
    event.state = InviteState::Disconnected;
    call->lastStatus = cancelled ? 487 : 200;
    call->lastStatusText = cancelled ? "Request Terminated" : "Normal call clearing";
  } else if (err == ETIMEDOUT) {
    event = plainEvent(EventType::Timer, InviteState::Disconnected);
    call->lastStatus = 408;
    call->lastStatusText = "Request Timeout";
  } else {
    event = plainEvent(EventType::TransportError, InviteState::Disconnected);
    call->lastStatus = 503;
    call->lastStatusText = errorText(statusFromErrno(err));
  }
  // Setting Disconnected also releases the call, so `call` must not be used after this line.
  call->core->setCallState(call, InviteState::Disconnected, event);
}

void onRefer(struct sip *, const struct sip_msg *msg, void *arg) {
  Call *call = asCall(arg);
  // An in-dialog REFER is passed on whole to the transfer logic.
  call->core->onTransferRequest(call, msg);
}

// INFO requests are answered 200 without looking at their body.
void onInfo(struct sip *sip, const struct sip_msg *msg, void *) {
  (void)sip_treply(nullptr, sip, msg, 200, "OK");
}

// Receive handler for the reserved RTP socket: incoming packets are discarded.
void ignorePacket(const struct sa *, struct mbuf *, void *) {}

// Replaces: "call-id;to-tag=..;from-tag=..".
struct ReplacesTarget {
  // Filled only by parseReplaces, and only when all three parts are present.
  std::string callId, toTag, fromTag;
};

// Returns false and leaves target untouched when the header is missing or any of its three parts
// is absent. Example: "abc@h;to-tag=1;from-tag=2" gives callId "abc@h", toTag "1" and fromTag "2".
bool parseReplaces(const struct sip_msg *msg, ReplacesTarget *target) {
  const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_REPLACES);
  if (!hdr) return false;
  struct pl callid, totag, fromtag;
  if (re_regex(hdr->val.p, hdr->val.l, "[^;]+", &callid)) return false;
  if (msg_param_decode(&hdr->val, "to-tag", &totag) ||
      msg_param_decode(&hdr->val, "from-tag", &fromtag))
    return false;
  target->callId = plToString(callid);
  target->toTag = plToString(totag);
  target->fromTag = plToString(fromtag);
  return true;
}

}  // namespace

// Shared by offers and answers: SendOnly while a hold is agreed, SendRecv otherwise.
MediaDirection wantedDirection(const Call *call) {
  return call->offers.agreedHold() ? MediaDirection::SendOnly : MediaDirection::SendRecv;
}

// Fills in the local host, contact and RTP port, then creates the SDP negotiator. Every later SDP
// step uses call->sdp, so this must succeed first.
Status StackCore::prepareMedia(Call *call) {
  call->localHost = localHostFor(TransportType::Tcp);
  if (const Account *acc = account(call->accountId)) {
    // The contact comes from the first TCP transport whose address parses. With no account, or no
    // such transport, localContact keeps its earlier value.
    for (const TransportInfo &info : m_transports) {
      struct sa laddr;
      if (info.type != TransportType::Tcp ||
          sa_set_str(&laddr, info.localHost.c_str(), info.localPort) != 0)
        continue;
      call->localContact = contactValue(dialogContact(acc), SIP_TRANSP_TCP, &laddr);
      break;
    }
  }
  if (m_mediaFactory) {
    call->media = m_mediaFactory->create(call->id, call->localHost);
    if (!call->media) return kErrMediaUnavailable;
    call->rtpPort = call->media->localRtpPort();
  } else {
    // No media engine: keep an RTP port of our own so the SDP names a port nobody else uses.
    struct sa laddr;
    if (sa_set_str(&laddr, call->localHost.c_str(), 0)) return kErrInvalidArgument;
    // Port 0 lets the system pick a free port. The socket is held in reservedRtp so the port stays
    // taken.
    const int err = udp_listen(call->reservedRtp.out(), &laddr, ignorePacket, nullptr);
    if (err) return statusFromErrno(err);
    struct sa bound;
    if (udp_local_get(call->reservedRtp.get(), &bound) == 0) call->rtpPort = sa_port(&bound);
  }
  // Both paths fail here when no port could be learned.
  if (call->rtpPort == 0) return kErrMediaUnavailable;
  return SdpNegotiator::create(call->localHost, call->rtpPort,
                               CodecRegistry::instance().offerFormats(), &call->sdp);
}

Status StackCore::answerPeerOffer(Call *call, const struct sip_msg *msg, std::string *sdp) {
  const std::string body = messageBody(msg);
  if (body.empty()) {
    // Our offer goes in the 2xx and is answered in the ACK (onAnswer).
    if (!call->offers.peerAsksOffer()) return statusFromSipCode(491);
    const Status status = call->sdp->makeOffer(wantedDirection(call), sdp);
    if (status != kSuccess) {
      call->offers.peerOfferRefused();
      return status;
    }
    call->localSdp = *sdp;
    return status;
  }
  if (!call->offers.peerOffers()) return statusFromSipCode(491);
  Status status = call->sdp->receiveOffer(body);
  // An answer is made only when the offer parsed. Any failure marks the peer's offer refused so
  // the offer state does not stay open.
  if (status == kSuccess) status = call->sdp->makeAnswer(wantedDirection(call), sdp);
  if (status != kSuccess) {
    call->offers.peerOfferRefused();
    return status;
  }
  // The exchange is recorded as answered before the media is applied.
  call->offers.peerOfferAnswered();
  call->remoteSdp = body;
  call->localSdp = *sdp;
  applyNegotiation(call);
  return kSuccess;
}

void StackCore::applyNegotiation(Call *call) {
  const NegotiatedMedia media = call->sdp->result();
  const MediaDirection remote = call->sdp->remoteDirection();
  // The peer holds when it only sends, is inactive or gives port 0. Precedence: our agreed hold,
  // then the peer's hold, then Active. Example: a=sendonly on port 4000 without our hold gives
  // RemoteHold.
  const bool remoteHolds = remote == MediaDirection::SendOnly || remote == MediaDirection::Inactive ||
                           media.remotePort == 0;
  if (call->offers.agreedHold()) {
    call->mediaStatus = MediaStatus::LocalHold;
  } else if (remoteHolds) {
    call->mediaStatus = MediaStatus::RemoteHold;
  } else {
    call->mediaStatus = MediaStatus::Active;
  }
  if (call->media) {
    call->media->update(media);
    // A stream the peer left enabled that found no place (codec it cannot run, bridge full).
    if (media.remotePort != 0 && !media.remoteHost.empty() && call->media->bridgeSlot() < 0) {
      call->mediaStatus = MediaStatus::Error;
      log(2, "Call " + std::to_string(call->id) + ": audio stream could not start");
    }
  }
  const int id = call->id;
  notify([id](const StackCallbacks &cb) {
    if (cb.onCallMediaState) cb.onCallMediaState(id);
  });
}

void StackCore::setCallState(Call *call, InviteState state, const CallEvent &event) {
  // Once the call is released, later state changes are dropped, so a second Disconnected is not
  // reported.
  if (call->released) return;
  call->state = state;
  CallEvent copy = event;
  // The event's state is overwritten so the notification always matches the state set on the call.
  copy.state = state;
  if (state == InviteState::Confirmed) {
    call->confirmedAt = std::chrono::steady_clock::now();
    // Only Confirmed stamps the connect time, restarts the session timers and starts watching the
    // media.
    restartSessionTimers(call);
    watchMedia(call);
  }
  const int id = call->id;
  notify([id, copy](const StackCallbacks &cb) {
    if (cb.onCallState) cb.onCallState(id, copy);
  });
  if (call->transferNotifier) reportTransferProgress(call);
  // The notification and transfer report are issued before the release, so both still see the call
  // as it ended.
  if (state == InviteState::Disconnected) releaseCall(call);
}

void StackCore::releaseCall(Call *call) {
  // The released flag makes repeated calls harmless. All six call timers are stopped before the
  // handles are let go.
  if (call->released) return;
  call->released = true;
  call->state = InviteState::Disconnected;
  call->mediaStatus = MediaStatus::None;
  call->referNotifyTimer.cancel();
  call->sessionRefreshTimer.cancel();
  call->sessionExpiryTimer.cancel();
  call->reinviteRetryTimer.cancel();
  call->reinviteGiveUpTimer.cancel();
  call->mediaWatchTimer.cancel();
  // libre objects may be inside their own handler right now: let go of them afterwards. The
  // call's slot frees after the application has seen the DISCONNECTED state.
  auto sess = std::make_shared<ReHandle<struct sipsess>>(std::move(call->sess));
  auto sub = std::make_shared<ReHandle<struct sipsub>>(std::move(call->referSub));
  auto invite = std::make_shared<ReHandle<struct sip_msg>>(std::move(call->pendingInvite));
  const int id = call->id;
  const uint64_t serial = call->serial;
  auto release = [this, id, serial, sess, sub, invite]() mutable {
    sess.reset();
    sub.reset();
    invite.reset();
    // The serial check keeps the job from clearing a slot already given to a newer call.
    if (m_calls[id] && m_calls[id]->serial == serial) m_calls[id].reset();
  };
  // During shutdown, or when posting fails, the handles and media are freed right away instead.
  if (m_phase == Phase::ShuttingDown || !m_loop.post(release)) {
    call->media.reset();
    // The caller holds `call`; its slot is dropped by the shutdown itself.
    sess->reset();
    sub->reset();
    invite->reset();
  }
}

// Returns the lowest empty slot, or kInvalidId when all kMaxCalls are taken. Example: slots 0 and
// 1 used and slot 2 empty gives 2.
int StackCore::freeCallId() const {
  for (int i = 0; i < kMaxCalls; ++i) {
    if (!m_calls[i]) return i;
  }
  return kInvalidId;
}

void StackCore::onIncomingInvite(const struct sip_msg *msg) {
  // A retransmission of an INVITE we hold unanswered: say again that we are working on it.
  for (const auto &call : m_calls) {
    // A retransmission is recognised by Call-ID plus the CSeq number of the INVITE still held
    // unanswered.
    if (call && call->pendingInvite && !pl_strcmp(&msg->callid, call->callIdHeader.c_str()) &&
        msg->cseq.num == call->pendingInvite.get()->cseq.num) {
      (void)sip_reply(sip(), msg, 100, "Trying");
      return;
    }
  }
  const int id = freeCallId();
  if (id == kInvalidId) {
    (void)sip_treply(nullptr, sip(), msg, 486, "Busy Here");
    return;
  }
  // The checks run in order: busy, then missing Contact or From tag, then session interval, then
  // media. A full stack therefore answers 486 before looking at headers.
  if (!sip_msg_hdr(msg, SIP_HDR_CONTACT) || !pl_isset(&msg->from.tag)) {
    (void)sip_treply(nullptr, sip(), msg, 400, "Bad Request");
    return;
  }
  if (refuseShortSession(msg)) return;
  auto call = std::make_unique<Call>();
  call->core = this;
  call->id = id;
  call->serial = m_nextCallSerial++;
  call->role = CallRole::Callee;
  call->state = InviteState::Incoming;
  call->created = std::chrono::steady_clock::now();
  Account *acc = accountForIncoming(msg);
  call->accountId = acc ? acc->id : kInvalidId;
  call->remoteUri = plToString(msg->from.auri);
  call->remoteInfo = formatNameAddr(plToString(msg->from.dname), call->remoteUri);
  call->localInfo = formatNameAddr(plToString(msg->to.dname), plToString(msg->to.auri));
  recordDialog(call.get(), msg);
  takeSessionTimerFromRequest(call.get(), msg);
  // On any refusal from here until the slot is filled, the unique_ptr frees the Call and no slot
  // is taken.
  const Status media = prepareMedia(call.get());
  if (media != kSuccess) {
    (void)sip_treply(nullptr, sip(), msg, 500, "Internal Server Error");
    return;
  }
  const std::string body = messageBody(msg);
  if (!body.empty()) {
    const Status offer = call->sdp->receiveOffer(body);
    if (offer != kSuccess) {
      // A failed offer returns a SIP code offset by kSipErrorBase. Example: kSipErrorBase + 488
      // gives 488 "Not Acceptable Here", and 400 gives "Bad Request".
      const int code = offer - kSipErrorBase;
      (void)sip_treply(nullptr, sip(), msg, static_cast<uint16_t>(code),
                       code == 400 ? "Bad Request" : "Not Acceptable Here");
      return;
    }
    call->remoteSdp = body;
  }
  ReplacesTarget replaces;
  Call *replaced = nullptr;
  if (parseReplaces(msg, &replaces)) {
    // Our local tag must match the header's to-tag and the peer's tag its from-tag. Released calls
    // are skipped, and if several calls match, the last one wins.
    for (const auto &other : m_calls) {
      if (other && !other->released && other->callIdHeader == replaces.callId &&
          other->localTag == replaces.toTag && other->remoteTag == replaces.fromTag)
        replaced = other.get();
    }
    if (!replaced) {
      (void)sip_treply(nullptr, sip(), msg, 481, "Call/Transaction Does Not Exist");
      return;
    }
  }
  // A reference to the INVITE is kept for the later answer, CANCEL matching and retransmission
  // checks.
  call->pendingInvite.reset(static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
  Call *raw = call.get();
  // The slot is filled only after every check has passed.
  m_calls[id] = std::move(call);
  const int accountId = raw->accountId;
  log(3, "Incoming call " + std::to_string(id) + " from " + raw->remoteInfo);
  // The application hears of the call before any of its state changes.
  notify([accountId, id](const StackCallbacks &cb) {
    if (cb.onIncomingCall) cb.onIncomingCall(accountId, id);
  });
  if (!replaced) {
    (void)sip_reply(sip(), msg, 100, "Trying");
    return;
  }
  // An attended transfer: the new call takes over at once and the old one ends.
  if (answerCall(id, 200) != kSuccess) {
    (void)sip_treply(nullptr, sip(), msg, 500, "Internal Server Error");
    // If answering the replacing call fails, only that new call ends. The call it was meant to
    // replace is left as it was.
    setCallState(raw, InviteState::Disconnected,
                 plainEvent(EventType::Unknown, InviteState::Disconnected));
    return;
  }
  (void)hangupCall(replaced->id, 200);
}

// Targets the last unreleased outgoing call with the response's Call-ID. The endedByUs flag makes
// repeated answers do nothing.
void StackCore::onAnswerWithoutContact(const struct sip_msg *msg) {
  Call *call = nullptr;
  for (const auto &candidate : m_calls) {
    if (candidate && !candidate->released && candidate->role == CallRole::Caller &&
        !pl_strcmp(&msg->callid, candidate->callIdHeader.c_str()))
      call = candidate.get();
  }
  if (!call || call->endedByUs) return;
  // The answer is acknowledged and the dialog it opened ended at once, both sent where the
  // INVITE went (without Contact there is no other target); libre then drops the session.
  call->endedByUs = true;
  log(2, "Call " + std::to_string(call->id) + ": answer without Contact, ending the call");
  // The ACK reuses the INVITE's CSeq and the BYE takes the next one. Example: CSeq 1 gives ACK 1
  // and BYE 2.
  const std::string target = call->remoteUri;
  (void)sip_requestf(nullptr, sip(), false, "ACK", target.c_str(), nullptr, nullptr, nullptr,
                     nullptr, nullptr,
                     "From: %r\r\nTo: %r\r\nCall-ID: %r\r\nCSeq: %u ACK\r\n"
                     "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                     &msg->from.val, &msg->to.val, &msg->callid, msg->cseq.num);
  (void)sip_requestf(nullptr, sip(), true, "BYE", target.c_str(), nullptr, nullptr, nullptr,
                     [](int, const struct sip_msg *, void *) {}, nullptr,
                     "From: %r\r\nTo: %r\r\nCall-ID: %r\r\nCSeq: %u BYE\r\n"
                     "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                     &msg->from.val, &msg->to.val, &msg->callid, msg->cseq.num + 1);
}

// A CANCEL matches a held INVITE by Call-ID and top Via branch. It gets 200, the INVITE gets 487,
// and the call is disconnected with the CANCEL as its event.
bool StackCore::onCancelForPending(const struct sip_msg *msg) {
  for (const auto &call : m_calls) {
    if (!call || !call->pendingInvite) continue;
    const struct sip_msg *invite = call->pendingInvite.get();
    if (pl_cmp(&invite->callid, &msg->callid) || pl_cmp(&invite->via.branch, &msg->via.branch))
      continue;
    (void)sip_reply(sip(), msg, 200, "OK");
    (void)sip_treply(nullptr, sip(), invite, 487, "Request Terminated");
    call->lastStatus = 487;
    call->lastStatusText = "Request Terminated";
    CallEvent event = messageEvent(msg, true, InviteState::Disconnected);
    setCallState(call.get(), InviteState::Disconnected, event);
    return true;
  }
  return false;  // libre's transaction layer or a session handles it
}

bool StackCore::retryInviteWithMinSe(Call *call, const struct sip_msg *response) {
  // A retry is allowed only for an outgoing call not yet answered (Calling or Early).
  if (call->released || call->role != CallRole::Caller ||
      (call->state != InviteState::Calling && call->state != InviteState::Early))
    return false;
  const uint32_t wanted = readMinSe(response);
  // followMinSe decides whether the interval the 422 asks for is acceptable. If not, onClose goes
  // on to end the call.
  if (!followMinSe(call, wanted, call->sessionInterval)) return false;
  // libre's session ends with this answer: a new one (a new Call-ID) asks again, for the
  // session interval the 422 names. The old one goes once libre is done with it.
  auto old = std::make_shared<ReHandle<struct sipsess>>(std::move(call->sess));
  // The empty job keeps the old session alive until a later loop turn.
  loop().post([old] {});
  call->sessionInterval = wanted;
  // The retry names us as refresher and starts from a fresh SendRecv offer.
  call->weRefresh = true;
  std::string offer;
  Status status = call->sdp->makeOffer(MediaDirection::SendRecv, &offer);
  if (status == kSuccess) status = connectSession(call, call->remoteUri, offer, sessionHeaders(call));
  if (status != kSuccess) {
    log(2, "Call " + std::to_string(call->id) + ": INVITE with a session of " + std::to_string(wanted) +
               " s not sent (" + errorText(status) + ")");
    return false;
  }
  log(3, "Call " + std::to_string(call->id) + ": 422 to our INVITE, asking again for a session of " +
             std::to_string(wanted) + " s");
  call->localSdp = offer;
  // The new session has a new Call-ID and no peer tag yet, so the old values are replaced.
  call->remoteTag.clear();
  if (const char *cid = sip_dialog_callid(sipsess_dialog(call->sess.get()))) call->callIdHeader = cid;
  return true;
}

Status StackCore::connectSession(Call *call, const std::string &destination, const std::string &offer,
                                 const std::string &extraHeaders) {
  Account *acc = account(call->accountId);
  const std::string contact = dialogContact(acc);
  ReHandle<struct mbuf> desc = bodyBuffer(offer);
  if (!desc) return kErrNoMemory;
  // Registers every session handler in this file, with the call as the argument each of them
  // receives.
  const int err = sipsess_connect(
      call->sess.out(), m_sessionSocket.get(), destination.c_str(),
      acc->displayName.empty() ? nullptr : acc->displayName.c_str(), acc->uri.c_str(),
      contact.c_str(), nullptr, 0, kSdpType, desc.get(),
      authHandler, acc ? acc->auth.get() : nullptr, acc != nullptr, onOffer, onAnswer, onProgress, onEstablished, onInfo, onRefer,
      onClose, call, "Allow: %s\r\nSupported: %s\r\n%s", kAllowedMethods, kSupportedExtensions,
      extraHeaders.c_str());
  return statusFromErrno(err);
}

// An empty sdp sends the reply without a body. Reason phrases: 180 "Ringing", 183 "Session
// Progress", other codes below 200 "Progress", and "OK" otherwise.
Status StackCore::acceptSession(Call *call, int code, const std::string &sdp) {
  Account *acc = account(call->accountId);
  const std::string contact = dialogContact(acc);
  const char *cuser = contact.c_str();
  ReHandle<struct mbuf> desc;
  if (!sdp.empty()) {
    desc = bodyBuffer(sdp);
    if (!desc) return kErrNoMemory;
  }
  const int err = sipsess_accept(call->sess.out(), m_sessionSocket.get(), call->pendingInvite.get(),
                                 static_cast<uint16_t>(code), code == 180 ? "Ringing"
                                 : code == 183 ? "Session Progress" : code < 200 ? "Progress" : "OK",
                                 cuser, kSdpType, desc.get(), authHandler, acc ? acc->auth.get() : nullptr, acc != nullptr, onOffer,
                                 onAnswer, onEstablished, onInfo, onRefer, onClose, call, "%s",
                                 answerHeaders(call, code).c_str());
  return statusFromErrno(err);
}

std::string StackCore::answerHeaders(const Call *call, int code) const {
  std::string headers = std::string("Allow: ") + kAllowedMethods + "\r\nSupported: " +
                        kSupportedExtensions + "\r\n";
  // Session-Expires goes only on a 2xx and only when an interval is set. Example: interval 1800
  // with weRefresh set gives "Session-Expires: 1800;refresher=uas". Require: timer is added only
  // when the peer supports it.
  if (code >= 200 && code < 300 && call->sessionInterval > 0) {
    // "uac" names the side that sent the request we answer.
    headers += "Session-Expires: " + std::to_string(call->sessionInterval) +
               (call->weRefresh ? ";refresher=uas" : ";refresher=uac") + "\r\n";
    if (call->peerSupportsTimer) headers += "Require: timer\r\n";
  }
  return headers;
}

}  // namespace sipstack
