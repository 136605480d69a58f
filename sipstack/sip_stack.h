// The SIP user agent: one stack instance with transports, accounts, calls and presence buddies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/media_ops.h"
#include "sipstack/media_port.h"
#include "sipstack/status.h"

namespace sipstack {

inline constexpr int kMaxCalls = 4;        // call ids 0..3
inline constexpr int kMaxAccounts = 8;     // account ids 0..7
inline constexpr int kMaxBuddies = 256;    // buddy ids 0..255
inline constexpr int kInvalidId = -1;

enum class TransportType { Udp, Tcp };

// Invite-session states, numbered as the telephony layer reports them.
enum class InviteState : int {
  Null = 0,          // not yet sent
  Calling = 1,       // INVITE sent
  Incoming = 2,      // INVITE received, not yet answered
  Early = 3,         // provisional response with a tag
  Connecting = 4,    // answered, ACK pending
  Confirmed = 5,     // established
  Disconnected = 6,  // ended
};

enum class CallRole { Caller, Callee };

enum class MediaStatus : int { None = 0, Active = 1, LocalHold = 2, RemoteHold = 3, Error = 4 };

// SIP method numbers as they appear in a call event when its message is a request.
enum class SipMethod : int { Invite = 0, Cancel = 1, Ack = 2, Bye = 3, Register = 4, Options = 5,
                             Other = 6 };

// What caused a call-state change.
enum class EventType { Unknown, Timer, TransactionState, TransportError, User };
enum class EventSource { None, ReceivedMessage, SentMessage, Timer, TransportError };

// The view of the event that caused a call-state change.
struct CallEvent {
  EventType type = EventType::Unknown;
  EventSource source = EventSource::None;  // for TransactionState: where the message came from
  bool hasMessage = false;                 // source is ReceivedMessage or SentMessage
  int statusCode = 0;                      // response code, or the SipMethod number of a request
  bool isRequest = false;
  bool hasBody = false;                    // the message carries a body (SDP)
  InviteState state = InviteState::Null;   // the call's state right after the change
};

struct RegistrationEvent {
  int statusCode = 0;        // SIP status of the outcome (408 time-out, 503 transport failure)
  std::string reason;        // reason phrase or error text
  Status status = kSuccess;  // error of the transaction (0 when a response arrived)
  uint32_t expires = 0;      // granted expiry, 0 after a failure or an unregistration
};

// Callbacks; each runs on the stack's worker thread, one at a time, in the order of the events.
// A callback may call every operation of this header except destroy().
struct StackCallbacks {
  std::function<void(int callId, const CallEvent &event)> onCallState;
  std::function<void(int accountId, int callId)> onIncomingCall;
  std::function<void(int callId)> onCallMediaState;
  std::function<void(int accountId, const RegistrationEvent &event)> onRegState;
  std::function<void(int buddyId)> onBuddyState;
  // Progress of our transfer (REFER) of a call: the status code of the sipfrag in each NOTIFY
  // of the peer, `final` for a final one. A transfer that ends without a final NOTIFY is
  // reported final once with the REFER's refusal (its response code), 408 when no NOTIFY came
  // within StackConfig::transferNotifyTimeoutMs, or 500 when the subscription ended otherwise.
  // Not for a call that has ended.
  std::function<void(int callId, int statusCode, bool final)> onCallTransferStatus;
  // Our hold or resume (setHold, reinvite with kCallUnhold) was refused by the peer
  // (`statusCode`; 503 when it could not be sent), given up after crossing the peer's requests
  // or for want of a final answer (408), or answered with SDP we cannot use (488; the call is
  // then offered again as agreed, or ends): the call keeps the media last agreed (its
  // mediaStatus stays) and goes on.
  std::function<void(int callId, int statusCode)> onCallOfferRefused;
};

struct LoggingConfig {
  int level = 4;            // 0..7; lines with a higher level are not reported
  bool messageLogging = true;  // report every SIP message sent or received (level 4)
  // Receives each log line with its trailing "\n"; any thread of the stack. Optional.
  std::function<void(int level, const std::string &line)> onLog;
};

struct StackConfig {
  std::string userAgent;  // User-Agent header of requests and Server header of responses
  StackCallbacks callbacks;
  // How long a transfer waits for the peer's first NOTIFY before it counts as failed.
  unsigned transferNotifyTimeoutMs = 32000;

  // Calls that outlive their peer: session timers and the media time-out.
  // The shortest session interval we accept (our Min-SE, seconds, >= 1); a peer asking for a
  // shorter Session-Expires gets 422.
  unsigned sessionMinSeconds = 90;
  // A confirmed call whose audio is active (not held, not inactive) and receives no RTP for
  // this long ends with BYE; 0 never ends a call for that.
  unsigned mediaTimeoutMs = 60000;
  // A re-INVITE of ours (hold, resume, refresh) with no final answer this long after its first
  // provisional answer is given up: CANCEL, and it counts as refused (the call stays as last
  // agreed). One with no answer at all ends the call after the transaction's own 32 s.
  unsigned reinviteAnswerTimeoutMs = 32000;

  // Registration upkeep. A refused or unanswered registration is tried again after the first
  // wait, doubling up to the longest (a 503's Retry-After is honoured up to the longest too). A
  // lost TCP connection is registered again at once, then from one second up, doubling, while
  // bindings keep ending before they held `registrationStableMs`; successes do not start the
  // waits over until a binding has held that long. Accounts registered over UDP send a CRLF
  // keep-alive to the registrar at the interval (0: none).
  unsigned registrationRetryFirstMs = 60000;
  unsigned registrationRetryLongestMs = 300000;
  unsigned registrationStableMs = 20000;
  unsigned udpKeepAliveIntervalMs = 15000;
  // A registration's first REGISTER waits for the unregistration of the same address at the same
  // registrar that is still waiting for its answer (a registrar may otherwise process the two in
  // the other order and remove the new binding), at most this long.
  unsigned unregistrationWaitMs = 32000;
};

struct TransportConfig {
  std::string bindAddress;  // numeric address; empty: the address of the default route's
                            // interface (loopback when there is none)
  uint16_t port = 0;        // 0: a port that the system chooses
};

struct TransportInfo {
  TransportType type = TransportType::Udp;
  std::string localHost;  // numeric address the transport is bound to
  uint16_t localPort = 0;
};

struct Credential {
  std::string realm = "*";  // "*" answers a challenge from any realm
  std::string scheme = "digest";
  std::string username;
  int dataType = 0;         // 0: data is the plain password
  std::string data;
};

struct AccountConfig {
  std::string id;                    // "sip:user@domain", optionally with a display name
  std::string regUri;                // registrar; empty for an account without registration
  unsigned regTimeout = 300;         // seconds
  std::vector<Credential> credentials;
  int transportId = kInvalidId;      // transport the account prefers, or kInvalidId
};

struct AccountInfo {
  int id = kInvalidId;
  bool isDefault = false;
  std::string accUri;
  bool hasRegistration = false;
  int expires = -1;          // seconds left, -1 when not registered
  int status = 0;            // SIP status of the last registration, 0 before the first
  std::string statusText;
  Status regLastError = kSuccess;
  bool online = false;
};

struct CallInfo {
  int id = kInvalidId;
  CallRole role = CallRole::Caller;
  int accountId = kInvalidId;
  std::string localInfo;      // our name-address
  std::string localContact;
  std::string remoteInfo;     // "\"Display Name\" <sip:user@host>" or "<sip:user@host>"
  std::string remoteContact;
  std::string callIdHeader;   // the SIP Call-ID
  std::string localTag;       // our dialog tag
  std::string remoteTag;      // the peer's dialog tag
  InviteState state = InviteState::Null;
  std::string stateText;      // "NULL", "CALLING", "INCOMING", "EARLY", "CONNECTING",
                              // "CONFIRMED", "DISCONNCTD"
  int lastStatus = 0;         // last SIP status code seen
  std::string lastStatusText;
  MediaStatus mediaStatus = MediaStatus::None;
  int confSlot = kInvalidId;  // bridge slot of the call's audio, -1 without audio
  std::string localSdp;       // our last SDP
  std::string remoteSdp;      // the peer's last SDP
  double connectSeconds = 0;  // time since CONFIRMED
  double totalSeconds = 0;    // time since the call was created
};

enum class BuddyStatus { Unknown, Online, Offline };

struct BuddyConfig {
  std::string uri;
  bool subscribe = true;
};

struct BuddyInfo {
  int id = kInvalidId;
  std::string uri;
  std::string contact;
  BuddyStatus status = BuddyStatus::Unknown;
  std::string statusText;     // the note of the presence document, else "Online", "Offline"
                              // or "?" while nothing is known
  bool monitorPresence = false;
  std::string subStateName;   // "NULL", "SENT", "ACCEPTED", "PENDING", "ACTIVE", "TERMINATED"
  int subTermCode = 0;        // SIP status that ended the subscription
  std::string subTermReason;
};

// Options of reinvite().
inline constexpr unsigned kCallUnhold = 1;
// Options of transferReplaces(): leave out "Require: replaces".
inline constexpr unsigned kXferNoRequireReplaces = 1;

// Flags of destroy().
inline constexpr unsigned kDestroyNoRxMsg = 1;  // ignore what arrives during the destruction
inline constexpr unsigned kDestroyNoTxMsg = 2;  // send nothing (no BYE, no unregistration)

// ---- Instance ------------------------------------------------------------------------------
// Lifecycle: create -> init -> createTransport (TCP, then UDP) -> start -> destroy. At most one
// instance exists; every function may be called from any thread, also from inside a callback.
// Operations while no instance runs return kErrStackNotRunning; ids out of range kErrInvalidArgument.

// Starts the worker thread. kErrExists while an instance exists.
Status create();
// Installs the configuration and the callbacks. Once per instance.
Status init(const StackConfig &config, const LoggingConfig &logging = {});
// Adds a listening transport; its id (0..) goes to *id.
Status createTransport(TransportType type, const TransportConfig &config, int *id);
Status getTransportInfo(int transportId, TransportInfo *info);
// Begins handling requests.
Status start();
// Ends every call (BYE/CANCEL), unregisters every account and ends subscriptions, waiting up to
// two seconds for the replies, then stops the worker thread. With kDestroyNoTxMsg nothing is
// sent. Not from inside a callback (kErrWrongThread). Without an instance: kSuccess.
Status destroy(unsigned flags = 0);
// Whether an instance was created and not destroyed.
bool isCreated();

// Thread registration: kept for callers that register each thread; any thread may call in.
Status registerThread(const std::string &name);
bool isThreadRegistered();

// ---- Accounts -------------------------------------------------------------------------------
// Adds an account and begins its registration when regUri is set. *accountId gets 0..7.
Status addAccount(const AccountConfig &config, bool isDefault, int *accountId);
// Unregisters (when registered) and forgets the account; no callback fires for it afterwards.
Status deleteAccount(int accountId);
Status getAccountInfo(int accountId, AccountInfo *info);
// Re-sends the registration (renew true) or unregisters while keeping the account (false).
Status setRegistration(int accountId, bool renew);
int defaultAccount();

// ---- Calls ----------------------------------------------------------------------------------
// Sends an INVITE with an SDP offer; *callId gets 0..3. kErrTooMany (nothing sent) when four
// calls exist; kErrSipInvalidUri for a destination that is no SIP URI.
Status makeCall(int accountId, const std::string &destination, int *callId);
// Incoming call: 180 (no SDP) or 183 for provisional, 200 with the SDP answer, 300..699 to
// refuse. Outgoing or established calls: kErrInvalidState; ended: kErrSessionTerminated.
Status answerCall(int callId, int code);
// Ends the call whatever its state: refuses (code, 603 when 0), cancels or sends BYE.
Status hangupCall(int callId, int code = 603);
// Puts the call on hold with a re-INVITE offering sendonly (inactive when the peer holds us).
// The hold is in force once the peer answers; a refusal leaves the call as it was
// (onCallOfferRefused). While an offer of ours is still open, the request waits for it.
Status setHold(int callId);
// Sends a re-INVITE; with kCallUnhold the offer resumes the media (sendrecv), else it repeats
// the direction last agreed. Waits and refusals as for setHold.
Status reinvite(int callId, unsigned options);
// Blind transfer: REFER with Refer-To destination.
Status transfer(int callId, const std::string &destination);
// Attended transfer: REFER asking the peer of callId to replace destCallId.
Status transferReplaces(int callId, int destCallId, unsigned options);
// RFC 4733 digits (0-9, *, #, A-D) through the call's media stream, 160 ms each, queued.
// kErrInvalidArgument for other characters; a media error when the call has no audio yet or
// the peer takes no telephone events.
Status sendDtmf(int callId, const std::string &digits);
Status getCallInfo(int callId, CallInfo *info);
bool isCallActive(int callId);
// Ids of the calls that exist, ascending; at most maxCount.
Status enumCalls(std::vector<int> *ids, size_t maxCount = kMaxCalls);
int callCount();
// Bridge slot of the call's audio in *slot (-1 without audio).
Status getCallConfPort(int callId, int *slot);
void hangupAll();

// The factory that makes every new call's audio stream; nullptr removes it. Not owned: it must
// outlive the calls that use it. Without one, calls negotiate SDP on a reserved port.
Status setCallMediaFactory(CallMediaFactory *factory);

// ---- Presence -------------------------------------------------------------------------------
// Adds a buddy (*buddyId 0..255) and subscribes to its presence with the default account.
Status addBuddy(const BuddyConfig &config, int *buddyId);
// Ends the subscription and forgets the buddy; an id 0..255 without buddy is kSuccess.
Status deleteBuddy(int buddyId);
Status getBuddyInfo(int buddyId, BuddyInfo *info);
// Refreshes (subscribe true) or ends the subscription.
Status subscribeBuddy(int buddyId, bool subscribe);
bool isBuddyValid(int buddyId);

}  // namespace sipstack
