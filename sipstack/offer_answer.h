// The offer/answer state of one call's session (RFC 6337): who has an offer open, what our own
// re-INVITE asks for, and what waits behind an open offer (a hold or resume, a session refresh,
// a new offer after an answer we could not use).
#pragma once

#include <optional>

namespace sipstack {

// Pure bookkeeping: no messages, no timers. The call's handlers report what happened and ask
// what goes next; every re-INVITE, UPDATE and refresh of the call, ours and the peer's, passes
// through here. Loop thread only, like its call.
class OfferAnswer {
 public:
  // Stable: no offer open. LocalOffer: an offer of ours waits for its answer (in our re-INVITE,
  // or in our 2xx to the peer's re-INVITE without SDP, answered in its ACK). RemoteOffer: the
  // peer's offer is being answered.
  enum class State { Stable, LocalOffer, RemoteOffer };

  // What our own re-INVITE asks for.
  struct Request {
    bool hold = false;     // its offer holds the call
    bool refresh = false;  // it refreshes the session (a refresh was due when it was asked for)
    bool repair = false;   // it offers again after an answer we could not use
  };

  // What the call sends once the session is stable again (next()).
  enum class Next { Nothing, Reinvite, Refresh };

  State state() const { return m_state; }
  // Our hold as last agreed with the peer.
  bool agreedHold() const { return m_agreedHold; }
  // Our re-INVITE was asked for and is not settled: on the wire, or waiting to go again.
  bool ownOpen() const { return m_ownOpen; }
  // Our re-INVITE is on the wire (sent, no final answer yet).
  bool ownSent() const { return m_ownOpen && m_state == State::LocalOffer && !m_offerInAnswer; }
  // Our re-INVITE waits to go again (after a 491 or a 500 with Retry-After).
  bool ownWaiting() const { return m_ownOpen && m_waiting; }
  // What our open re-INVITE asks for; meaningful while ownOpen().
  const Request &own() const { return m_own; }
  // Our hold counts from its offer on (the peer may stop sending before it answers).
  bool holdingOrAskingHold() const { return m_agreedHold || (m_ownOpen && m_own.hold); }
  // Our offer in a 2xx to the peer's re-INVITE without SDP waits for the ACK.
  bool offerInAnswerOpen() const { return m_state == State::LocalOffer && m_offerInAnswer; }
  // A refresh UPDATE of ours (no offer in it) waits for its answer.
  bool refreshSent() const { return m_refreshSent; }
  // What waits behind the open offer.
  std::optional<bool> queuedHold() const { return m_queuedHold; }
  bool refreshQueued() const { return m_refreshQueued; }
  bool repairQueued() const { return m_repairQueued; }

  // --- Our requests.
  // The application asks for a re-INVITE holding the call (`hold`) or not, or the session timer
  // for one refreshing it (`refresh`). True: it is ours to send now (own() says what; report
  // offerSent() or ownSettled()). False: it waits behind the open offer, where the latest hold
  // or resume replaces an earlier one (also in a re-INVITE waiting to go again) and a refresh
  // rides on the next re-INVITE.
  bool ask(bool hold, bool refresh);
  // The session timer's refresh is due. True: send it now (UPDATE, or ask() for a re-INVITE).
  // False: it waits (an offer is open, or our refresh UPDATE is still out).
  bool askRefresh();
  // Our re-INVITE's offer went out (first time or again).
  void offerSent();
  // Our re-INVITE was refused (or crossed) and waits to go again; its offer is withdrawn. A
  // hold or resume asked for meanwhile replaces what it asks for.
  void ownWaits();
  // The wait is over. True: send it again now (offerSent()). False: the peer's offer took the
  // turn; the request waits behind it (nothing of it is lost, the latest hold or resume wins).
  bool retryDue();
  // Our re-INVITE's 2xx carried an answer we took: its hold is agreed.
  void ownAccepted();
  // Our re-INVITE ended without a new agreement (refused, withdrawn, given up, or a 2xx
  // without SDP): the call stays as last agreed.
  void ownSettled();
  // The answer to our offer (a 2xx to our re-INVITE, or the peer's ACK) could not be used: the
  // offer is withdrawn. True: a new offer goes (next() says Reinvite with own().repair). False:
  // a new offer had been tried already; the call is to end.
  bool answerUnusable();
  // A 2xx came to a re-INVITE of ours that had been given up: the peer may believe an offer
  // we withdrew, so a new offer goes once the session is stable (as after answerUnusable()).
  void offerAgain() { m_repairQueued = true; }
  // Our refresh UPDATE went out / was answered (either way).
  void refreshUpdateSent() { m_refreshSent = true; }
  void refreshUpdateAnswered() { m_refreshSent = false; }
  // A 2xx to a request of ours naming the interval refreshed the session: no refresh waits.
  void sessionRefreshed() { m_refreshQueued = false; }

  // --- The peer's requests.
  // The peer offers (re-INVITE or UPDATE with SDP). True: answer it (then peerOfferAnswered()
  // or peerOfferRefused()). False: an offer of ours is open: 491.
  bool peerOffers();
  void peerOfferAnswered();
  void peerOfferRefused();
  // The peer's re-INVITE without SDP asks for our offer. True: offer it in the 2xx (or report
  // peerOfferRefused() when no offer could be made). False: 491.
  bool peerAsksOffer();
  // The ACK to that 2xx came: with an answer we took (`answered`), or without one.
  void offerInAnswerSettled(bool answered);

  // --- What goes next.
  // Once stable with nothing of ours open: the queued request, if any. Reinvite: own() has
  // been set up and is ours to send (as after ask() returning true); Refresh: the session
  // timer's refresh goes (askRefresh() need not be called).
  Next next();

 private:
  void beginOwn(Request request);

  State m_state = State::Stable;
  bool m_agreedHold = false;
  bool m_ownOpen = false;
  bool m_waiting = false;        // our re-INVITE waits to go again
  bool m_offerInAnswer = false;  // the open local offer is the one in our 2xx
  Request m_own;
  bool m_refreshSent = false;
  std::optional<bool> m_queuedHold;
  bool m_refreshQueued = false;
  bool m_repairQueued = false;
  bool m_repairTried = false;  // a new offer after an unusable answer went since the last agreement
};

const char *offerAnswerStateName(OfferAnswer::State state);

}  // namespace sipstack
