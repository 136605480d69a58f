// The transitions of a call's offer/answer state: our re-INVITEs, the peer's offers, and what
// waits behind an open offer, as scripts of events with the answers the machine gives.
#include "sipstack/offer_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

using namespace sipstack;

namespace {

using State = OfferAnswer::State;

// Runs `script` (words separated by blanks) on `oa`; returns what the asking events answered,
// one character each: 1/0 for yes/no, and N (nothing), I (re-INVITE) or U (refresh) for next.
//   hold, resume: ask(true/false, false)      refresh: askRefresh()
//   reinvite-refresh: ask(agreedHold(), true)
//   sent: offerSent()        2xx: ownAccepted()       refused: ownSettled()
//   wait: ownWaits()         due: retryDue()          unusable: answerUnusable()
//   late: offerAgain()       peer-offer: peerOffers() answered: peerOfferAnswered()
//   peer-refused: peerOfferRefused()                  peer-asks: peerAsksOffer()
//   ack, ack-empty: offerInAnswerSettled(true/false)
//   update, update-done: refreshUpdateSent/Answered()  refreshed: sessionRefreshed()
//   next: next()
std::string run(OfferAnswer &oa, const std::string &script) {
  std::istringstream words(script);
  std::string word, answers;
  auto yes = [&](bool b) { answers += b ? '1' : '0'; };
  while (words >> word) {
    if (word == "hold") {
      yes(oa.ask(true, false));
    } else if (word == "resume") {
      yes(oa.ask(false, false));
    } else if (word == "refresh") {
      yes(oa.askRefresh());
    } else if (word == "reinvite-refresh") {
      yes(oa.ask(oa.agreedHold(), true));
    } else if (word == "sent") {
      oa.offerSent();
    } else if (word == "2xx") {
      oa.ownAccepted();
    } else if (word == "refused") {
      oa.ownSettled();
    } else if (word == "wait") {
      oa.ownWaits();
    } else if (word == "due") {
      yes(oa.retryDue());
    } else if (word == "unusable") {
      yes(oa.answerUnusable());
    } else if (word == "late") {
      oa.offerAgain();
    } else if (word == "peer-offer") {
      yes(oa.peerOffers());
    } else if (word == "answered") {
      oa.peerOfferAnswered();
    } else if (word == "peer-refused") {
      oa.peerOfferRefused();
    } else if (word == "peer-asks") {
      yes(oa.peerAsksOffer());
    } else if (word == "ack") {
      oa.offerInAnswerSettled(true);
    } else if (word == "ack-empty") {
      oa.offerInAnswerSettled(false);
    } else if (word == "update") {
      oa.refreshUpdateSent();
    } else if (word == "update-done") {
      oa.refreshUpdateAnswered();
    } else if (word == "refreshed") {
      oa.sessionRefreshed();
    } else if (word == "next") {
      switch (oa.next()) {
        case OfferAnswer::Next::Nothing:
          answers += 'N';
          break;
        case OfferAnswer::Next::Reinvite:
          answers += 'I';
          break;
        case OfferAnswer::Next::Refresh:
          answers += 'U';
          break;
      }
    } else {
      ADD_FAILURE() << "unknown step " << word;
    }
  }
  return answers;
}

// The machine's state in words: its offer state, the agreed hold ("held" or "active"), the
// re-INVITE of ours that is open and what it asks ("own hold", "own resume", "repair" when it
// offers again after an unusable answer), and what waits ("queued hold", "refresh queued").
std::string describe(const OfferAnswer &oa) {
  std::string text = offerAnswerStateName(oa.state());
  text += oa.agreedHold() ? ", held" : ", active";
  if (oa.ownOpen())
    text += std::string(", own ") + (oa.own().hold ? "hold" : "resume") + (oa.own().repair ? " repair" : "");
  if (oa.queuedHold()) text += std::string(", queued ") + (*oa.queuedHold() ? "hold" : "resume");
  if (oa.refreshQueued()) text += ", refresh queued";
  return text;
}

TEST(OfferAnswerTest, Transitions) {
  const struct {
    const char *name;
    const char *script;
    const char *answers;  // what run() gives
    const char *after;    // describe() after the script
  } cases[] = {
      {"hold sent is a local offer", "hold sent", "1", "local offer, active, own hold"},
      {"hold answered is agreed", "hold sent 2xx next", "1N", "stable, held"},
      {"hold refused leaves the call as agreed", "hold sent refused next", "1N", "stable, active"},
      {"resume while the hold is out waits behind it", "hold sent resume", "10",
       "local offer, active, own hold, queued resume"},
      {"the latest of hold and resume waits", "hold sent resume hold resume", "1000",
       "local offer, active, own hold, queued resume"},
      {"a queued resume after the agreed hold goes", "hold sent resume 2xx next", "10I",
       "stable, held, own resume"},
      {"a queued resume equal to the agreed state is dropped", "hold sent resume refused next", "10N",
       "stable, active"},
      {"a refresh due while our offer is out rides behind it", "hold sent refresh refused next", "10U",
       "stable, active"},
      {"a refresh due while our offer is out is done by its 2xx", "hold sent refresh refreshed 2xx next",
       "10N", "stable, held"},
      {"a queued hold takes the waiting refresh along", "hold sent refresh resume 2xx next", "100I",
       "stable, held, own resume"},
      {"the peer's offer while ours is out: 491", "hold sent peer-offer", "10",
       "local offer, active, own hold"},
      {"the peer's offer when stable is answered", "peer-offer", "1", "remote offer, active"},
      {"our hold while the peer's offer is answered waits", "peer-offer hold answered next", "10I",
       "stable, active, own hold"},
      {"a refused peer offer leaves the session stable", "peer-offer peer-refused", "1", "stable, active"},
      {"the peer asks for our offer: local offer in our 2xx", "peer-asks", "1", "local offer, active"},
      {"the peer's offer while our 2xx offer waits for the ACK: 491", "peer-asks peer-offer", "10",
       "local offer, active"},
      {"our hold while our 2xx offer waits for the ACK goes after it", "peer-asks hold ack next", "10I",
       "stable, active, own hold"},
      {"an ACK without answer settles our 2xx offer", "peer-asks ack-empty next", "1N", "stable, active"},
      {"491: the re-INVITE waits to go again, stable meanwhile", "hold sent wait", "1",
       "stable, active, own hold"},
      {"491 then due: sent again", "hold sent wait due sent", "11", "local offer, active, own hold"},
      {"a resume pressed while the retry waits replaces the hold", "hold sent wait resume due", "101",
       "stable, active, own resume"},
      {"a resume queued before the 491 replaces the hold", "hold sent resume wait due", "101",
       "stable, active, own resume"},
      {"the peer's offer during the retry wait is answered", "hold sent wait peer-offer", "11",
       "remote offer, active, own hold"},
      {"a peer offer without SDP takes the turn: ours waits behind it", "hold sent wait peer-asks due", "110",
       "local offer, active, queued hold"},
      {"resume across a 491 and a peer offer without SDP: the latest wins",
       "hold sent wait resume peer-asks due ack next", "1010N", "stable, active"},
      {"resume queued before the 491, then a peer offer without SDP: the latest wins",
       "hold sent resume wait peer-asks due ack next", "1010N", "stable, active"},
      {"hold across a 491 and a peer offer without SDP still goes", "hold sent wait peer-asks due ack next",
       "110I", "stable, active, own hold"},
      {"a refresh waiting to go again rides behind the peer's offer",
       "reinvite-refresh sent wait peer-asks due", "110",
       "local offer, active, queued resume, refresh queued"},
      {"an unusable answer: a new offer as agreed", "hold sent unusable next", "11I",
       "stable, active, own resume repair"},
      {"an unusable answer to the new offer: the call ends", "hold sent unusable next sent unusable", "11I0",
       "stable, active"},
      {"a usable answer to the new offer: one more unusable one may be offered again",
       "hold sent unusable next sent 2xx hold sent unusable", "11I11", "stable, active"},
      {"the new offer asks what the user pressed last", "hold sent resume hold unusable next", "1001I",
       "stable, active, own hold repair"},
      {"an unusable answer in the ACK: a new offer", "peer-asks unusable next", "11I",
       "stable, active, own resume repair"},
      {"a late 2xx to a given-up re-INVITE: a new offer", "hold sent refused late next", "1I",
       "stable, active, own resume repair"},
      {"a refresh UPDATE out: another refresh waits for nothing", "refresh update refresh", "10",
       "stable, active"},
      {"a refresh UPDATE does not hold back a hold", "refresh update hold", "11", "stable, active, own hold"},
      {"a refresh asked while the hold is out is queued", "hold sent refresh", "10",
       "local offer, active, own hold, refresh queued"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OfferAnswer oa;
    EXPECT_EQ(run(oa, c.script), c.answers);
    EXPECT_EQ(describe(oa), c.after);
  }
}

// The media watch counts our hold from its offer on; the hold mark itself only once agreed.
TEST(OfferAnswerTest, HoldCountsFromItsOfferForTheMediaWatch) {
  OfferAnswer oa;
  EXPECT_FALSE(oa.holdingOrAskingHold());
  ASSERT_TRUE(oa.ask(true, false));
  oa.offerSent();
  EXPECT_TRUE(oa.holdingOrAskingHold());
  EXPECT_FALSE(oa.agreedHold());
  EXPECT_TRUE(oa.ownSent());
  oa.ownSettled();
  EXPECT_FALSE(oa.holdingOrAskingHold());
  EXPECT_FALSE(oa.ownSent());
}

}  // namespace
