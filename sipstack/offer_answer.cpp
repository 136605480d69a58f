// The offer/answer state of one call's session: the transitions.
#include "sipstack/offer_answer.h"

namespace sipstack {

// Implements the offer/answer bookkeeping's transitions. ask(), askRefresh() and next() decide
// when our re-INVITE or refresh may start, and beginOwn() opens it. The report methods move
// m_state among Stable, LocalOffer and RemoteOffer as offers go out, wait, cross, are answered or
// refused. Requests that cannot go yet sit in m_queuedHold, m_refreshQueued and m_repairQueued,
// which next() drains once the state is Stable with nothing of ours open.
void OfferAnswer::beginOwn(Request request) {
  m_own = request;
  m_ownOpen = true;
  m_waiting = false;
}

bool OfferAnswer::ask(bool hold, bool refresh) {
  if (m_ownOpen && m_waiting) {
    // Not on the wire: its offer is made anew when it goes, so the latest wish is what it asks.
    if (refresh) {
      m_own.refresh = true;
    } else {
      m_own.hold = hold;
    }
    return false;
  }
  if (m_state != State::Stable || m_ownOpen) {
    // One offer at a time (RFC 3264): this one follows when the open one is settled.
    if (refresh) {
      m_refreshQueued = true;
    } else {
      m_queuedHold = hold;
    }
    return false;
  }
  // A refresh queued earlier rides on this re-INVITE, so the queued flags are cleared here; a
  // queued hold is dropped because this request's hold replaces it.
  beginOwn({hold, refresh || m_refreshQueued, m_repairQueued});
  m_refreshQueued = false;
  m_repairQueued = false;
  m_queuedHold.reset();
  return true;
}

bool OfferAnswer::askRefresh() {
  if (m_refreshSent) return false;
  if (m_state != State::Stable || m_ownOpen) {
    m_refreshQueued = true;
    return false;
  }
  m_refreshQueued = false;
  return true;
}

void OfferAnswer::offerSent() {
  m_state = State::LocalOffer;
  m_offerInAnswer = false;
  m_waiting = false;
}

void OfferAnswer::ownWaits() {
  // Only our own sent offer (not one in our 2xx) is withdrawn back to Stable, so the peer may
  // offer meanwhile; a hold queued while it was on the wire becomes what the retry asks.
  if (m_state == State::LocalOffer && !m_offerInAnswer) m_state = State::Stable;
  m_waiting = true;
  if (m_queuedHold) {
    m_own.hold = *m_queuedHold;
    m_queuedHold.reset();
  }
}

bool OfferAnswer::retryDue() {
  if (!m_ownOpen || !m_waiting) return false;
  if (m_state == State::Stable) return true;
  // The peer's offer took the turn: ours waits behind it, asking what it asked.
  m_ownOpen = false;
  m_waiting = false;
  if (!m_queuedHold) m_queuedHold = m_own.hold;
  m_refreshQueued = m_refreshQueued || m_own.refresh;
  m_repairQueued = m_repairQueued || m_own.repair;
  return false;
}

void OfferAnswer::ownAccepted() {
  m_agreedHold = m_own.hold;
  m_repairTried = false;
  ownSettled();
}

void OfferAnswer::ownSettled() {
  m_ownOpen = false;
  m_waiting = false;
  if (m_state == State::LocalOffer && !m_offerInAnswer) m_state = State::Stable;
}

bool OfferAnswer::answerUnusable() {
  if (m_state == State::LocalOffer && m_offerInAnswer) {
    m_state = State::Stable;
    m_offerInAnswer = false;
  } else {
    ownSettled();
  }
  // One repair per agreement: a second unusable answer before any new agreement returns false,
  // since only ownAccepted, peerOfferAnswered and an answered ACK clear m_repairTried.
  if (m_repairTried) return false;
  m_repairTried = true;
  m_repairQueued = true;
  return true;
}

bool OfferAnswer::peerOffers() {
  if (m_state != State::Stable) return false;
  m_state = State::RemoteOffer;
  return true;
}

void OfferAnswer::peerOfferAnswered() {
  if (m_state == State::RemoteOffer) m_state = State::Stable;
  m_repairTried = false;
}

void OfferAnswer::peerOfferRefused() {
  if (m_state == State::RemoteOffer || (m_state == State::LocalOffer && m_offerInAnswer)) {
    m_state = State::Stable;
    m_offerInAnswer = false;
  }
}

bool OfferAnswer::peerAsksOffer() {
  if (m_state != State::Stable) return false;
  m_state = State::LocalOffer;
  m_offerInAnswer = true;
  return true;
}

void OfferAnswer::offerInAnswerSettled(bool answered) {
  if (m_state != State::LocalOffer || !m_offerInAnswer) return;
  m_state = State::Stable;
  m_offerInAnswer = false;
  if (answered) m_repairTried = false;
}

OfferAnswer::Next OfferAnswer::next() {
  if (m_state != State::Stable || m_ownOpen) return Next::Nothing;
  if (m_repairQueued) {
    // A new offer after an unusable answer: what the user last asked for, else as agreed.
    beginOwn({m_queuedHold.value_or(m_agreedHold), m_refreshQueued, true});
    m_repairQueued = false;
    m_refreshQueued = false;
    m_queuedHold.reset();
    return Next::Reinvite;
  }
  if (m_queuedHold) {
    const bool hold = *m_queuedHold;
    m_queuedHold.reset();
    // A queued hold equal to the agreed one needs no re-INVITE unless a refresh is queued too;
    // e.g. hold then resume while an offer was open leaves nothing to send.
    if (hold != m_agreedHold || m_refreshQueued) {
      beginOwn({hold, m_refreshQueued, false});
      m_refreshQueued = false;
      return Next::Reinvite;
    }
  }
  if (m_refreshQueued && !m_refreshSent) {
    m_refreshQueued = false;
    return Next::Refresh;
  }
  return Next::Nothing;
}

const char *offerAnswerStateName(OfferAnswer::State state) {
  switch (state) {
    case OfferAnswer::State::Stable:
      return "stable";
    case OfferAnswer::State::LocalOffer:
      return "local offer";
    case OfferAnswer::State::RemoteOffer:
      return "remote offer";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

}  // namespace sipstack
