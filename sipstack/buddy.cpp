// Presence buddies: SUBSCRIBE for presence, NOTIFY with PIDF, refresh and re-subscription.
#include "sipstack/dialog_contact.h"
#include "sipstack/stack_core.h"

namespace sipstack {
namespace {

// kSubscribeExpires is the expiry asked for in each SUBSCRIBE, in seconds. kResubscribeMs is the
// wait of 300000 ms, i.e. 5 minutes, before subscribing again after a subscription closed or
// failed to start.
constexpr uint32_t kSubscribeExpires = 600;
constexpr uint64_t kResubscribeMs = 300 * 1000;

Buddy *asBuddy(void *arg) { return static_cast<Buddy *>(arg); }

// Only the id goes into the closure, so the callback holds no pointer to the Buddy.
void reportBuddy(Buddy *buddy) {
  const int id = buddy->id;
  buddy->core->notify([id](const StackCallbacks &cb) {
    if (cb.onBuddyState) cb.onBuddyState(id);
  });
}

// Both refusals (400 for a PIDF that does not parse, 415 for a body of another type) return before
// any field is touched, so the buddy keeps its previous status and no report follows. An empty
// body leaves status and note as they were but still updates contact and state, answers 200 and
// reports.
void onPresenceNotify(struct sip *sip, const struct sip_msg *msg, void *arg) {
  Buddy *buddy = asBuddy(arg);
  const std::string body = messageBody(msg);
  if (!body.empty() && msg_ctype_cmp(&msg->ctyp, "application", "pidf+xml")) {
    PresenceDocument doc;
    if (!parsePidf(body, &doc)) {
      (void)sip_treply(nullptr, sip, msg, 400, "Bad Presence Document");
      return;
    }
    // A PIDF without a basic element gives Unknown. Otherwise open maps to Online and closed to
    // Offline.
    buddy->status = doc.hasBasic ? (doc.open ? BuddyStatus::Online : BuddyStatus::Offline)
                                 : BuddyStatus::Unknown;
    buddy->note = doc.note;
  } else if (!body.empty()) {
    (void)sip_treply(nullptr, sip, msg, 415, "Unsupported Media Type");
    return;
  }
  if (const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT))
    buddy->contact = plToString(contact->val);
  if (const struct sip_hdr *state = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE)) {
    struct sipevent_substate ss;
    if (sipevent_substate_decode(&ss, &state->val) == 0) {
      // Every decoded state other than active and pending is shown as TERMINATED.
      buddy->subState = ss.state == SIPEVENT_ACTIVE    ? "ACTIVE"
                        : ss.state == SIPEVENT_PENDING ? "PENDING"
                                                       : "TERMINATED";
    }
  }
  (void)sip_treply(nullptr, sip, msg, 200, "OK");
  reportBuddy(buddy);
}

void onResubscribe(void *arg);

void onSubscriptionClose(int err, const struct sip_msg *msg, const struct sipevent_substate *ss,
                         void *arg) {
  Buddy *buddy = asBuddy(arg);
  buddy->subState = "TERMINATED";
  // With no response, the code is derived from err: ETIMEDOUT gives 408, any other error gives
  // 503, and no error gives 200. The reason prefers the response's reason phrase, then the
  // Subscription-State reason, then the error text.
  buddy->termCode = msg ? msg->scode : (err == ETIMEDOUT ? 408 : err ? 503 : 200);
  buddy->termReason = msg ? plToString(msg->reason)
                      : ss ? sipevent_reason_name(ss->reason)
                           : errorText(statusFromErrno(err));
  buddy->status = BuddyStatus::Unknown;
  buddy->note.clear();
  // The subscription object is finished; drop it once libre has returned.
  auto sub = std::make_shared<ReHandle<struct sipsub>>(std::move(buddy->sub));
  buddy->core->loop().post([sub] {});
  // The subscription is tried again only while the buddy is configured to subscribe.
  // subscribeBuddy(id, false) cancels this timer.
  if (buddy->config.subscribe) buddy->retry.start(kResubscribeMs, onResubscribe, buddy);
  reportBuddy(buddy);
}

// From is the default account's URI, or an anonymous URI at the local TCP host when no default
// account exists; credentials come from that same account. The Buddy pointer is the callback
// argument for notifies, the close and the retry.
Status startSubscription(Buddy *buddy) {
  StackCore *core = buddy->core;
  Account *acc = core->account(core->defaultAccount());
  const std::string from = acc ? acc->uri : "sip:anonymous@" + core->localHostFor(TransportType::Tcp);
  const std::string contact = dialogContact(acc);
  const char *cuser = contact.c_str();
  const int err = sipevent_subscribe(
      buddy->sub.out(), core->eventSocket(), buddy->config.uri.c_str(), nullptr, from.c_str(),
      "presence", nullptr, kSubscribeExpires, cuser, nullptr, 0, StackCore::authHandler,
      acc ? acc->auth.get() : nullptr, acc != nullptr, nullptr, onPresenceNotify, onSubscriptionClose, buddy,
      "Accept: application/pidf+xml\r\n");
  // "SENT" is set only when the request went out. On failure the previous state stays.
  if (err == 0) buddy->subState = "SENT";
  return statusFromErrno(err);
}

// The retry keeps rescheduling itself every kResubscribeMs until a subscription starts.
void onResubscribe(void *arg) {
  Buddy *buddy = asBuddy(arg);
  if (startSubscription(buddy) != kSuccess) buddy->retry.start(kResubscribeMs, onResubscribe, buddy);
}

}  // namespace

Status StackCore::addBuddy(const BuddyConfig &config, int *id) {
  if (!running()) return kErrStackNotRunning;
  if (!id) return kErrInvalidArgument;
  struct uri uri;
  struct pl pl;
  pl_set_str(&pl, config.uri.c_str());
  // The URI must be non-empty and decodable, and may contain no space, angle bracket, double
  // quote, CR or LF.
  if (config.uri.empty() || uri_decode(&uri, &pl) != 0 ||
      config.uri.find_first_of(" <>\"\r\n") != std::string::npos)
    return kErrSipInvalidUri;
  // The first empty slot becomes the id. kErrTooMany is returned when all kMaxBuddies slots are
  // taken.
  int slot = kInvalidId;
  for (int i = 0; i < kMaxBuddies; ++i) {
    if (!m_buddies[i]) {
      slot = i;
      break;
    }
  }
  if (slot == kInvalidId) return kErrTooMany;
  auto buddy = std::make_unique<Buddy>();
  buddy->core = this;
  buddy->id = slot;
  buddy->config = config;
  // The subscription starts before the buddy is stored. If it fails, the unique_ptr frees the
  // Buddy and the slot stays free. Moving the unique_ptr afterwards keeps the Buddy's address, so
  // the pointer given to libre stays valid.
  if (config.subscribe) {
    const Status status = startSubscription(buddy.get());
    if (status != kSuccess) return status;
  }
  m_buddies[slot] = std::move(buddy);
  *id = slot;
  return kSuccess;
}

Status StackCore::deleteBuddy(int id) {
  if (!running()) return kErrStackNotRunning;
  // An in-range empty slot also returns kSuccess, since resetting an empty pointer does nothing.
  if (id < 0 || id >= kMaxBuddies) return kErrInvalidArgument;
  // Dropping the subscription sends the unsubscription.
  m_buddies[id].reset();
  return kSuccess;
}

Status StackCore::buddyInfo(int id, BuddyInfo *info) const {
  if (!info) return kErrInvalidArgument;
  if (!running()) return kErrStackNotRunning;
  if (id < 0 || id >= kMaxBuddies || !m_buddies[id]) return kErrInvalidArgument;
  const Buddy &buddy = *m_buddies[id];
  *info = {};
  info->id = id;
  info->uri = buddy.config.uri;
  info->contact = buddy.contact;
  info->status = buddy.status;
  info->monitorPresence = buddy.config.subscribe;
  info->subStateName = buddy.subState;
  info->subTermCode = buddy.termCode;
  info->subTermReason = buddy.termReason;
  // The PIDF note, when present, replaces the generic text "Online", "Offline" or "?".
  if (!buddy.note.empty()) {
    info->statusText = buddy.note;
  } else {
    info->statusText = buddy.status == BuddyStatus::Online    ? "Online"
                       : buddy.status == BuddyStatus::Offline ? "Offline"
                                                              : "?";
  }
  return kSuccess;
}

Status StackCore::subscribeBuddy(int id, bool subscribe) {
  if (!running()) return kErrStackNotRunning;
  if (id < 0 || id >= kMaxBuddies || !m_buddies[id]) return kErrInvalidArgument;
  Buddy *buddy = m_buddies[id].get();
  // The retry timer and the old subscription are always dropped first, so subscribing again starts
  // a fresh subscription rather than joining a pending retry. Unsubscribing leaves state "NULL"
  // with no timer running.
  buddy->config.subscribe = subscribe;
  buddy->retry.cancel();
  buddy->sub.reset();
  if (!subscribe) {
    buddy->subState = "NULL";
    return kSuccess;
  }
  return startSubscription(buddy);
}

}  // namespace sipstack
