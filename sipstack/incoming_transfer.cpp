// Transfers the peer asks for: a REFER in a confirmed call is answered 202, the Refer-To is
// called from the same account, and that call's progress goes back to the peer as NOTIFYs.
#include <cerrno>
#include <string_view>

#include "sipstack/dialog_contact.h"
#include "sipstack/header_text.h"
#include "sipstack/refer_to.h"
#include "sipstack/stack_core.h"

namespace sipstack {

struct TransferNotifier {
  StackCore *core = nullptr;
  ReHandle<struct sipnot> sub;  // the REFER's implicit subscription; empty with Refer-Sub: false
  int fromCallId = kInvalidId;  // the call whose REFER asked for the transfer
  uint64_t fromSerial = 0;
  int lastCode = 100;           // the last status sent to the peer
  bool settled = false;         // the final status went out (or could not)
};

namespace {

// The implicit subscription of a REFER lasts this long unless the REFER asks for less
// (seconds; a call that rings longer still gets its final NOTIFY while the subscription runs).
constexpr uint32_t kSubscriptionSeconds = 180;
constexpr uint32_t kSubscriptionLongest = 600;

std::string callName(const Call *call) { return "Call " + std::to_string(call->id); }

// A header value of a received message as one line without control characters, so that it can
// stand in a header of ours.
std::string headerLine(const struct pl &value) {
  std::string text;
  for (char c : unfolded(view(value))) {
    const auto u = static_cast<unsigned char>(c);
    text.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return std::string(trim(text));
}

bool referSubDeclined(const struct sip_msg *msg) {
  const struct sip_hdr *hdr = sip_msg_xhdr(msg, "Refer-Sub");
  if (!hdr) return false;
  const std::string value = headerLine(hdr->val);
  return equalsIgnoreCase(trim(std::string_view(value).substr(0, value.find(';'))), "false");
}

const char *defaultReason(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 408: return "Request Timeout";
    case 487: return "Request Terminated";
    case 503: return "Service Unavailable";
    default: return code < 200 ? "Progress" : code < 300 ? "OK" : "Call Failed";
  }
}

// The message/sipfrag body of one status line.
std::string sipfrag(int code, const std::string &reason) {
  std::string text;
  for (char c : reason) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) text.push_back(c);
  }
  if (text.empty()) text = defaultReason(code);
  return "SIP/2.0 " + std::to_string(code) + " " + text + "\r\n";
}

// Lets go of the subscription once libre has returned from whatever handler is running; a
// terminated one stays alive in libre until the peer answered its last NOTIFY.
void dropSubscription(TransferNotifier *notifier) {
  if (!notifier->sub) return;
  auto sub = std::make_shared<ReHandle<struct sipnot>>(std::move(notifier->sub));
  notifier->core->loop().post([sub] {});
}

// The peer ended the subscription (refused a NOTIFY, or it expired): the new call goes on.
void onSubscriptionClosed(int err, const struct sip_msg *msg, void *arg) {
  auto *notifier = static_cast<TransferNotifier *>(arg);
  const std::string how = err ? errorText(statusFromErrno(err))
                              : msg ? std::to_string(msg->scode) : std::string("ended");
  notifier->core->log(3, "Transfer subscription of call " + std::to_string(notifier->fromCallId) +
                             " ended (" + how + ")");
  notifier->settled = true;
  dropSubscription(notifier);
}

// Sends one status of the new call to the peer; `final` ends the subscription with it.
void sendProgress(TransferNotifier *notifier, int code, const std::string &reason, bool final) {
  notifier->lastCode = code;
  if (final) notifier->settled = true;
  if (!notifier->sub) return;
  ReHandle<struct mbuf> body = bodyBuffer(sipfrag(code, reason));
  const int err = body ? sipevent_notify(notifier->sub.get(), body.get(),
                                         final ? SIPEVENT_TERMINATED : SIPEVENT_ACTIVE,
                                         SIPEVENT_NORESOURCE, 0)
                       : ENOMEM;
  if (err) {
    notifier->core->log(2, "Transfer of call " + std::to_string(notifier->fromCallId) +
                               ": NOTIFY not sent (" + errorText(statusFromErrno(err)) + ")");
  }
  if (final || err) {
    notifier->settled = true;
    dropSubscription(notifier);
  }
}

}  // namespace

void StackCore::onTransferRequest(Call *call, const struct sip_msg *msg) {
  auto refuse = [&](int code, const std::string &reason, const std::string &why) {
    log(3, callName(call) + ": transfer request refused (" + std::to_string(code) + " " + reason +
               "): " + why);
    (void)sip_treply(nullptr, sip(), msg, static_cast<uint16_t>(code), reason.c_str());
  };
  if (!running()) return refuse(503, "Service Unavailable", "the stack is shutting down");
  if (call->released || call->state != InviteState::Confirmed || !call->sess)
    return refuse(403, "Call Not Established", "the call is not established");
  if (sip_msg_hdr_count(msg, SIP_HDR_REFER_TO) != 1)
    return refuse(400, "Bad Refer-To", "one Refer-To is needed");
  const ReferTarget target = readReferTo(unfolded(view(sip_msg_hdr(msg, SIP_HDR_REFER_TO)->val)));
  if (target.refusal) return refuse(target.refusal, target.reason, "Refer-To not followed");
  for (const auto &other : m_calls) {
    const TransferNotifier *earlier = other ? other->transferNotifier.get() : nullptr;
    if (earlier && !other->released && !earlier->settled && earlier->fromCallId == call->id &&
        earlier->fromSerial == call->serial)
      return refuse(491, "Request Pending", "its earlier transfer is still being placed");
  }
  Account *acc = account(call->accountId);
  if (!acc) acc = account(m_defaultAccount);
  if (!acc) return refuse(603, "Decline", "no account to place the call from");
  if (freeCallId() == kInvalidId) return refuse(603, "Decline", "no call slot free");

  std::string headers;
  if (const struct sip_hdr *by = sip_msg_hdr(msg, SIP_HDR_REFERRED_BY)) {
    const std::string value = headerLine(by->val);
    if (!value.empty()) headers += "Referred-By: " + value + "\r\n";
  }
  if (!target.replaces.empty()) headers += "Replaces: " + target.replaces + "\r\n";
  if (target.requireReplaces) headers += "Require: replaces\r\n";
  int newId = kInvalidId;
  const Status placed = makeCall(acc->id, target.uri, &newId, headers);
  if (placed == kErrSipInvalidUri) return refuse(400, "Bad Refer-To", "the URI cannot be called");
  if (placed == kErrTooMany) return refuse(603, "Decline", "no call slot free");
  if (placed != kSuccess) return refuse(500, "Server Internal Error", errorText(placed));
  Call *placedCall = this->call(newId);

  auto notifier = std::make_shared<TransferNotifier>();
  notifier->core = this;
  notifier->fromCallId = call->id;
  notifier->fromSerial = call->serial;
  const bool subscribe = !referSubDeclined(msg);
  int err = 0;
  if (subscribe) {
    // libre takes the REFER's Expires, if any, up to the longest.
    const std::string contact = dialogContact(acc);
    err = sipevent_accept(notifier->sub.out(), m_eventSocket.get(), msg, sipsess_dialog(call->sess.get()),
                          nullptr, 202, "Accepted", 0, kSubscriptionSeconds, kSubscriptionLongest,
                          contact.c_str(), "message/sipfrag;version=2.0", authHandler, acc->auth.get(),
                          true, onSubscriptionClosed, notifier.get(), nullptr);
  } else {
    err = sip_treplyf(nullptr, nullptr, sip(), msg, false, 202, "Accepted",
                      "Refer-Sub: false\r\nContent-Length: 0\r\n\r\n");
  }
  if (err) {
    // Nobody would hear of the new call: it goes again at once.
    log(2, callName(call) + ": transfer request not accepted (" + errorText(statusFromErrno(err)) + ")");
    (void)sip_treply(nullptr, sip(), msg, 500, "Server Internal Error");
    (void)hangupCall(newId, 487);
    return;
  }
  log(3, callName(call) + ": transfer to " + target.uri + " accepted as call " + std::to_string(newId));
  placedCall->transferNotifier = notifier;
  sendProgress(notifier.get(), 100, "Trying", false);
}

void StackCore::reportTransferProgress(Call *call) {
  TransferNotifier *notifier = call->transferNotifier.get();
  if (!notifier || notifier->settled) return;
  if (!running()) {
    // The stack is going: the subscription's end goes with it.
    notifier->settled = true;
    dropSubscription(notifier);
    return;
  }
  switch (call->state) {
    case InviteState::Early:
      if (call->lastStatus > 100 && call->lastStatus < 200 && call->lastStatus != notifier->lastCode)
        sendProgress(notifier, call->lastStatus, call->lastStatusText, false);
      break;
    case InviteState::Confirmed:
      sendProgress(notifier, call->lastStatus >= 200 && call->lastStatus < 300 ? call->lastStatus : 200,
                   call->lastStatusText, true);
      break;
    case InviteState::Disconnected: {
      const bool failed = call->lastStatus >= 300 && call->lastStatus <= 699;
      sendProgress(notifier, failed ? call->lastStatus : 500,
                   failed ? call->lastStatusText : std::string("Server Internal Error"), true);
      break;
    }
    default:
      break;
  }
}

}  // namespace sipstack
