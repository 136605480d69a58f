// The state of one running stack instance; owned by and used only on its loop thread.
#pragma once

#include <array>
#include <list>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sipstack/loop_thread.h"
#include "sipstack/offer_answer.h"
#include "sipstack/pidf.h"
#include "sipstack/registration.h"
#include "sipstack/registration_retry.h"
#include "sipstack/re_handle.h"
#include "sipstack/sdp_negotiator.h"
#include "sipstack/sip_stack.h"

namespace sipstack {

namespace media {
class MediaEngine;
}

class StackCore;

// Credentials handed to libre as a reference-counted object, so that requests which outlive
// their account (an unregistration, a BYE) can still answer a challenge.
struct AuthData {
  std::vector<Credential> credentials;
  static AuthData *create(const std::vector<Credential> &credentials);  // one reference
};

struct Account {
  StackCore *core = nullptr;
  int id = kInvalidId;
  AccountConfig config;
  std::string user;         // user part of the account URI (Contact user)
  std::string displayName;  // display name of the account id, if any
  std::string uri;          // the account URI without display name
  ReHandle<AuthData> auth;
  ReHandle<struct sip_dialog> regDialog;  // Call-ID and CSeq shared by its registrations
  ReHandle<struct sip_auth> regAuth;      // digest nonces carried from one registration to the next
  std::unique_ptr<Registration> reg;
  ReTimer retry;               // the next attempt after a failed registration
  RegistrationBackoff backoff;  // when a failed registration is tried again
  bool reconnectAtOnce = false;  // the next attempt follows a lost connection at once
  std::string staleContact;      // a Contact left bound by a lost connection, removed by the next success
  int status = 0;           // SIP status of the last registration outcome
  std::string statusText;
  Status lastError = kSuccess;
  uint32_t expires = 0;
  std::chrono::steady_clock::time_point registeredAt;

  // What calls put in their Contact: the address the registrar saw us at when it differs from
  // ours (behind NAT), as a whole URI; over TCP else our listening address as a whole URI (never
  // a connection's own port); else the Contact user, the address being ours.
  std::string callContact() const;
};

struct PendingRequest;

// How our re-INVITE of a confirmed call (a hold, a resume, a session refresh) goes out, from
// the request until its final answer, through the times it is sent again (a challenge, a 422,
// a 491); what it asks for is the call's OfferAnswer's.
struct OwnReinvite {
  unsigned retries = 0;     // sent again after a challenge, a 491 or a 500 with Retry-After
  uint32_t askedInterval = 0;    // the session a 422 asked for (0: the call's own interval)
  uint32_t offeredInterval = 0;  // the Session-Expires it carries, 0 without one
  std::string offer;        // its SDP, kept as the call's own once answered
  PendingRequest *request = nullptr;  // its transaction on the wire (in m_pendingRequests)
};

// A transfer the peer asked for by REFER: the call it made us place, whose progress goes back
// to the peer as NOTIFYs (incoming_transfer.cpp).
struct TransferNotifier;

struct Call {
  StackCore *core = nullptr;
  int id = kInvalidId;
  uint64_t serial = 0;      // distinguishes successive calls that reuse an id
  CallRole role = CallRole::Caller;
  int accountId = kInvalidId;
  InviteState state = InviteState::Null;
  bool released = false;    // DISCONNECTED reported; the id frees after the callback

  ReHandle<struct sipsess> sess;
  ReHandle<struct sip_msg> pendingInvite;  // incoming INVITE held until the first answer
  ReHandle<struct sipsub> referSub;        // our transfer's implicit subscription
  ReTimer referNotifyTimer;                // the transfer's wait for the peer's first NOTIFY
  bool referSettled = true;                // the transfer's final outcome was reported
  // Set on a call placed for the peer's REFER of another call: its progress goes back there.
  std::shared_ptr<TransferNotifier> transferNotifier;
  ReHandle<struct udp_sock> reservedRtp;   // RTP port reserved when no media factory is set
  std::unique_ptr<CallMedia> media;
  std::unique_ptr<SdpNegotiator> sdp;
  std::string localHost;
  uint16_t rtpPort = 0;

  MediaStatus mediaStatus = MediaStatus::None;
  // The session's offer/answer: our hold as agreed, open offers, what waits behind them. The
  // peer's offers get 491 while one of ours is open.
  OfferAnswer offers;
  OwnReinvite reinvite;
  ReTimer reinviteRetryTimer;        // sends it again after a 491 or a 500 with Retry-After
  ReTimer reinviteGiveUpTimer;       // gives it up when no final answer comes
  ReHandle<struct sip_auth> dialogAuth;  // answers challenges to our in-dialog requests
  bool endedByUs = false;     // a 2xx without Contact that we acknowledged and ended with BYE

  std::string localInfo, remoteInfo, localContact, remoteContact;
  std::string remoteUri;      // the peer's address (URI only)
  std::string callIdHeader, localTag, remoteTag;
  int lastStatus = 0;
  std::string lastStatusText;
  std::string localSdp, remoteSdp;
  std::chrono::steady_clock::time_point created, confirmedAt;

  // Session timer: the interval agreed with the peer (seconds, 0 without one) and who refreshes.
  uint32_t sessionInterval = 0;
  bool weRefresh = false;
  bool peerSupportsTimer = false;  // the peer listed "timer" in Supported
  bool peerAllowsUpdate = false;   // the peer listed UPDATE in Allow: we refresh with UPDATE
  uint32_t peerMinSe = 0;          // the largest Min-SE of a 422 or a request of the peer's
  unsigned minSeRetries = 0;       // 422s followed since the last 2xx to a request of ours
  ReTimer sessionRefreshTimer;     // our next refresh
  ReTimer sessionExpiryTimer;      // the end of the session when no refresh came
  // Media time-out: when RTP (or a hold) was last seen.
  ReTimer mediaWatchTimer;
  uint64_t mediaPacketsSeen = 0;
  std::chrono::steady_clock::time_point mediaSeenAt;
};

// Our in-dialog request (a refresh UPDATE, a re-INVITE) waiting for its answer, which finds its
// call through this (the call may have ended or its id been reused by then).
struct PendingRequest {
  StackCore *core = nullptr;
  int callId = kInvalidId;
  uint64_t serial = 0;
  std::string contact;  // the dialog's Contact (dialogContact)
  ReHandle<struct sip_dialog> dialog;  // a re-INVITE's, for the ACK of a 2xx that comes late
  // libre's transaction, to CANCEL it; libre clears it when the request ends (not ours to free).
  struct sip_request *request = nullptr;
};

struct Buddy {
  StackCore *core = nullptr;
  int id = kInvalidId;
  BuddyConfig config;
  ReHandle<struct sipsub> sub;
  ReTimer retry;  // re-subscription after the subscription ended
  std::string contact;
  BuddyStatus status = BuddyStatus::Unknown;
  std::string note;
  std::string subState = "NULL";
  int termCode = 0;
  std::string termReason;
};

class StackCore {
 public:
  StackCore();
  ~StackCore();

  LoopThread &loop() { return m_loop; }
  const StackConfig &config() const { return m_config; }

  // Lifecycle steps, each on the loop thread.
  Status setupLoop();                                  // inside LoopThread::start
  Status init(const StackConfig &config, const LoggingConfig &logging);
  Status createTransport(TransportType type, const TransportConfig &config, int *id);
  Status transportInfo(int id, TransportInfo *info) const;
  Status start();
  void beginShutdown(bool quiet);                      // ends the loop when done
  void teardown();                                     // after the loop ended

  // Accounts (account.cpp).
  Status addAccount(const AccountConfig &config, bool isDefault, int *id);
  Status deleteAccount(int id);
  Status accountInfo(int id, AccountInfo *info) const;
  Status setRegistration(int id, bool renew);
  int defaultAccount() const { return m_defaultAccount; }

  // Calls (call_control.cpp, call_events.cpp).
  // `extraHeaders` (complete lines) go into the INVITE.
  Status makeCall(int accountId, const std::string &destination, int *callId,
                  const std::string &extraHeaders = {});
  Status answerCall(int callId, int code);
  Status hangupCall(int callId, int code);
  Status setHold(int callId);
  Status reinvite(int callId, unsigned options);
  Status transfer(int callId, const std::string &destination);
  Status transferReplaces(int callId, int destCallId, unsigned options);
  Status sendDtmf(int callId, const std::string &digits);
  Status callInfo(int callId, CallInfo *info) const;
  Status enumCalls(std::vector<int> *ids, size_t maxCount) const;
  Status callConfPort(int callId, int *slot) const;
  void hangupAll();
  // nullptr goes back to no audio; the stack's own engine is only installed by start().
  void setMediaFactory(CallMediaFactory *factory) { m_mediaFactory = factory; }
  // The media engine made by start(), or nullptr before start() and after the shutdown. Any
  // thread: media operations run on the caller's thread, not on the loop.
  std::shared_ptr<media::MediaEngine> mediaEngine() const;

  // Buddies (buddy.cpp).
  Status addBuddy(const BuddyConfig &config, int *id);
  Status deleteBuddy(int id);
  Status buddyInfo(int id, BuddyInfo *info) const;
  Status subscribeBuddy(int id, bool subscribe);

  // Used by the protocol handlers.
  struct sip *sip() const { return m_sip.get(); }
  // Un-registrations waiting for their answer, which new registrations of their binding await.
  const std::shared_ptr<PendingUnregistrations> &unregistrations() const { return m_unregistrations; }
  struct sipevent_sock *eventSocket() const { return m_eventSocket.get(); }
  bool running() const { return m_phase == Phase::Started; }
  void log(int level, const std::string &text);
  // Queues a callback for the application (runs after the current libre handler returns).
  void notify(std::function<void(const StackCallbacks &)> fn);
  Account *account(int id) const;
  Account *accountForIncoming(const struct sip_msg *msg) const;
  Call *call(int id) const;
  static int authHandler(char **user, char **pass, const char *realm, void *arg);
  std::string localHostFor(TransportType type) const;

  // Call protocol handlers (call_events.cpp).
  void onIncomingInvite(const struct sip_msg *msg);
  bool onCancelForPending(const struct sip_msg *msg);
  // A 2xx to our INVITE without Contact: acknowledged and ended with BYE (libre cannot make a
  // dialog of it).
  void onAnswerWithoutContact(const struct sip_msg *msg);
  void setCallState(Call *call, InviteState state, const CallEvent &event);
  void releaseCall(Call *call);
  Status prepareMedia(Call *call);
  void applyNegotiation(Call *call);
  // Sends our INVITE in a new session; `extraHeaders` (complete lines) go with Allow and
  // Supported.
  Status connectSession(Call *call, const std::string &destination, const std::string &offer,
                        const std::string &extraHeaders = {});
  // A 422 to our INVITE: asked again in a new session with the Min-SE it names (true), unless
  // it names none longer than what we asked for.
  bool retryInviteWithMinSe(Call *call, const struct sip_msg *response);
  Status acceptSession(Call *call, int code, const std::string &sdp);
  // Headers of our provisional and final answers to an INVITE (Allow, Supported and, on a 2xx
  // with a session timer, Session-Expires and Require).
  std::string answerHeaders(const Call *call, int code) const;

  // Session timers and the media time-out (call_timers.cpp).
  // The peer's INVITE, re-INVITE or UPDATE: we take the interval of its Session-Expires (raised
  // to our minimum for a peer without the extension, whose proxy asked for it) and the
  // refresher role it names (we refresh when it names none); without one there is no timer.
  void takeSessionTimerFromRequest(Call *call, const struct sip_msg *request);
  // A 2xx to our INVITE, re-INVITE or UPDATE: the session was refreshed with the interval and
  // the refresher it names; without Session-Expires the session has no timer any more.
  void takeSessionTimerFromAnswer(Call *call, const struct sip_msg *response);
  // Restarts the refresh and expiry timers after a refresh (either side's).
  void restartSessionTimers(Call *call);
  // Our refresh is due: an UPDATE when the peer takes it, else a re-INVITE with our offer as
  // last agreed; it rides on an offer of ours that is still open (sent after it if needed).
  void sendSessionRefresh(Call *call);
  // The answer to a refresh UPDATE of ours came (or the request failed: `msg` null).
  void onRefreshAnswer(PendingRequest *pending, int err, const struct sip_msg *msg);
  // Our refresh timed out or got 408 or 481 (`code` 0: `err`, a time-out when none): the call
  // ends with BYE.
  void failSessionRefresh(Call *call, int code, int err);
  // Our refresh was refused otherwise (`code`, or 503 for a transport error): tried again
  // while the session lasts (refreshRetryDelayMs, and not before `notBeforeMs`, a Retry-After),
  // the session left to its expiry.
  void refuseSessionRefresh(Call *call, int code, uint64_t notBeforeMs = 0);
  // A request of ours that would have refreshed the session ended without doing so: when the
  // session's expiry passed meanwhile, the call ends now.
  void endIfSessionExpired(Call *call);
  // The session timer's headers of our requests in the call's dialog; empty without a timer.
  std::string sessionHeaders(const Call *call) const;
  // Starts (or keeps) watching a confirmed call's received RTP.
  void watchMedia(Call *call);
  // Ends a call from our side with BYE, telling the application why (`status` and `text` go to
  // the call's last status; `why` to the log).
  void endCall(Call *call, int status, const std::string &text, const std::string &why);

  // Our re-INVITEs (own_reinvite.cpp).
  // Asks for a re-INVITE of a confirmed call offering our hold (`hold`) or not; `refresh` when
  // it is due as a session refresh. While an offer of ours is open the request waits for its
  // end (a refresh rides on it). kErrInvalidState for a call that is not confirmed; the
  // status of the SDP or of the sending otherwise.
  Status requestReinvite(Call *call, bool hold, bool refresh);
  // Starts the re-INVITE the call's OfferAnswer has just opened (own()): its first offer.
  Status startReinvite(Call *call);
  // Sends the call's re-INVITE (what call->offers.own() asks for) with a new offer.
  Status sendReinvite(Call *call);
  // A provisional answer to our re-INVITE: from the first on, the wait for the final answer is
  // bounded (StackConfig::reinviteAnswerTimeoutMs).
  void onReinviteProgress(PendingRequest *pending);
  // The final answer to our re-INVITE came (or the request failed: `msg` null).
  void onReinviteAnswer(PendingRequest *pending, int err, const struct sip_msg *msg);
  // No final answer within the bounded wait: CANCEL, and the re-INVITE counts as refused (408).
  void giveUpReinvite(Call *call);
  // A 2xx to our re-INVITE: the session timer and the media follow its answer.
  void acceptReinviteAnswer(Call *call, const struct sip_msg *msg);
  // The answer to our offer (asking `asked`, `agreedHold` before it) cannot be used: the call
  // stays as last agreed and offers that again once (afterOwnOffer), else it ends with BYE;
  // the application hears of a hold or resume that did not take.
  void answerNotUsable(Call *call, const OfferAnswer::Request &asked, bool agreedHold);
  // Our re-INVITE was refused (`code`, or 503 when it could not go; `reason` for the log): the
  // offer is withdrawn and the call stays as last agreed; the application hears of a refused
  // hold or resume. A refused new offer after an unusable answer ends the call.
  void refuseReinvite(Call *call, int code, const std::string &reason);
  // The session is stable again: what waited behind the offer (a new offer, a hold or resume, a
  // refresh) goes.
  void afterOwnOffer(Call *call);
  // The credentials that answer challenges to the call's own in-dialog requests.
  struct sip_auth *dialogAuth(Call *call);
  // A request of a known dialog that libre's session does not handle (dialog_requests.cpp):
  // UPDATE, OPTIONS; anything else 405. False when `msg` belongs to no call of ours.
  bool onDialogRequest(const struct sip_msg *msg);
  // A peer's re-INVITE with Session-Expires in a confirmed call, answered here so that our 2xx
  // carries the interval and the refresher. False when libre's session should take it.
  bool onSessionReinvite(Call *call, const struct sip_msg *msg);
  // The peer's offer (or its request for ours when `msg` has no body) in a re-INVITE or
  // UPDATE: our answer (or offer) in `sdp`, the media following an answered offer.
  Status answerPeerOffer(Call *call, const struct sip_msg *msg, std::string *sdp);
  // Whether a peer's request asks for a session interval shorter than ours; if so it is
  // answered 422 here.
  bool refuseShortSession(const struct sip_msg *msg);
  Call *callForDialog(const struct sip_msg *msg) const;

  // The peer's REFER in the dialog of `call` (incoming_transfer.cpp): 202 and a new call to
  // its Refer-To from the call's account, or a refusal (4xx for a call not confirmed or a
  // Refer-To we cannot follow, 491 while an earlier one of the call is being placed, 603 without
  // a free call slot or account).
  void onTransferRequest(Call *call, const struct sip_msg *msg);
  // The state of a call placed for a REFER changed: its progress goes to the peer that asked.
  void reportTransferProgress(Call *call);

 private:
  enum class Phase { Created, Initialised, Started, ShuttingDown };
  static bool onRequest(const struct sip_msg *msg, void *arg);
  static bool onLeftoverRequest(const struct sip_msg *msg, void *arg);
  static bool onResponse(const struct sip_msg *msg, void *arg);
  static void onTrace(bool tx, enum sip_transp tp, const struct sa *src, const struct sa *dst,
                      const uint8_t *pkt, size_t len, void *arg);
  static void onSipExit(void *arg);
  static void onShutdownTimeout(void *arg);
  static bool onSubscribeRequest(const struct sip_msg *msg, void *arg);
  void finishShutdown();
  int freeCallId() const;

  // What libre's SIP instance calls back with (exit and trace handlers): it may outlive us.
  struct SipLink {
    StackCore *core;
  };
  SipLink *m_sipLink;  // kept after teardown, with `core` cleared
  LoopThread m_loop;
  Phase m_phase = Phase::Created;
  StackConfig m_config;
  std::shared_ptr<PendingUnregistrations> m_unregistrations = std::make_shared<PendingUnregistrations>();
  LoggingConfig m_logging;
  ReHandle<struct dnsc> m_dnsc;
  ReHandle<struct sip> m_sip;
  ReHandle<struct sip_lsnr> m_requestListener;
  ReHandle<struct sip_lsnr> m_leftoverListener;
  ReHandle<struct sip_lsnr> m_responseListener;  // checks responses ahead of the transactions
  ReHandle<struct sipsess_sock> m_sessionSocket;
  ReHandle<struct sipevent_sock> m_eventSocket;
  ReTimer m_shutdownTimer;
  struct sip *m_closingSip = nullptr;  // handed to libre by a graceful close
  bool m_sipExited = false;            // libre reported the end of that close
  std::vector<TransportInfo> m_transports;
  std::array<std::unique_ptr<Account>, kMaxAccounts> m_accounts;
  int m_defaultAccount = kInvalidId;
  std::array<std::unique_ptr<Call>, kMaxCalls> m_calls;
  uint64_t m_nextCallSerial = 1;
  std::array<std::unique_ptr<Buddy>, kMaxBuddies> m_buddies;
  // Freed by their answer, or at teardown when none came (libre drops unanswered requests).
  std::list<PendingRequest> m_pendingRequests;
  CallMediaFactory *m_mediaFactory = nullptr;
  mutable std::mutex m_engineMutex;  // guards m_engine (read from any thread)
  std::shared_ptr<media::MediaEngine> m_engine;
};

// The running instance, or nullptr (api.cpp). Any thread.
std::shared_ptr<StackCore> currentStack();

// Helpers shared by the handlers.
std::string plToString(const struct pl &pl);
std::string formatNameAddr(const std::string &displayName, const std::string &uri);
std::string messageBody(const struct sip_msg *msg);
// A message body for libre (read position at its start); empty handle when out of memory.
ReHandle<struct mbuf> bodyBuffer(const std::string &text);
// The direction our offers and answers ask for: sendonly while we hold the call.
MediaDirection wantedDirection(const Call *call);
CallEvent messageEvent(const struct sip_msg *msg, bool received, InviteState state);
CallEvent plainEvent(EventType type, InviteState state);
int methodNumber(const struct pl &method);
std::string stateName(InviteState state);
// Sets TCP_NODELAY on the connection a message came over (no-op for UDP).
void disableNagle(const struct sip_msg *msg);
// libre's send handler for our in-dialog requests: the Contact of the PendingRequest `arg`.
int writeRequestContact(enum sip_transp tp, const struct sa *src, const struct sa *dst, struct mbuf *mb,
                        void *arg);
// The pause before our request crossed by the peer's (491) goes again: longer when the
// Call-ID is ours, so that the two sides do not cross again.
uint64_t glareRetryDelayMs(const Call *call);
// How many 422s in a row a call follows (each asking for a longer session).
inline constexpr unsigned kMaxMinSeRetries = 3;
// Whether a 422 naming `wanted` seconds is followed after asking for `asked`: it must ask for
// more, and only a few times in a row; if so, the call remembers it as the peer's Min-SE.
bool followMinSe(Call *call, uint32_t wanted, uint32_t asked);

}  // namespace sipstack
