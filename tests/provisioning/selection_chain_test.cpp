// The selection chain with its loader threads against the fake portal, driven by a main loop
// of the test's own; run under ThreadSanitizer too.
#include "provisioning/selection_chain.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "provisioning/portal_fixture.h"
#include "provisioning/portal_operations.h"

namespace provisioning {
namespace {

// The main loop's queue: loaders post from their threads, the test thread runs the events.
class EventQueue {
 public:
  // Called from loader threads (through the Poster) and from the test thread (through postChange).
  // The lock covers only the push, and the notify comes after it is released, so a woken runUntil
  // can take the mutex at once.
  void post(std::function<void()> event) {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(std::move(event));
    }
    m_changed.notify_all();
  }
  // Runs events until `done` holds (checked between events and while idle); false when that
  // takes more than two minutes (a hang).
  bool runUntil(const std::function<bool()> &done) {
    // The deadline is fixed once per call on the steady clock, so wall-clock changes cannot
    // shorten or stretch it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // done() is checked before each event. An event that makes it true stops the loop, and
    // anything still queued waits for the next runUntil or drain.
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::function<void()> event;
      {
        std::unique_lock lock(m_mutex);
        // After 20 ms with an empty queue this continues, so done() and the deadline are checked
        // again. A condition changed by another thread without a post, such as a loader finishing,
        // is seen within about 20 ms.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return !m_events.empty(); })) continue;
        event = std::move(m_events.front());
        m_events.pop_front();
      }
      // The event runs outside the lock, so it may call post() itself without blocking on the
      // non-recursive mutex.
      event();
    }
    return true;
  }
  // Runs what is queued now and what that posts, until the queue is empty and no loader runs.
  bool drain(const std::function<bool()> &loaderRunning) {
    // Both conditions are checked together under the queue mutex. An event a loader posts just
    // before it stops running is therefore still run before drain returns.
    return runUntil([&] {
      std::lock_guard lock(m_mutex);
      return m_events.empty() && !loaderRunning();
    });
  }
  size_t pending() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_events;
};

// A ChainView that keeps the widget state in plain memory and records every card, placeholder,
// restart and empty-password report for the tests to check. The lists are indexed by the ChainList
// value.
class RecordingView : public ChainView {
 public:
  struct List {
    std::vector<std::string> items;
    // -1 means no selection, and selectedText then returns an empty string.
    int64_t selected = -1;
    bool enabled = false;
  };
  EventQueue *queue = nullptr;
  SelectionChain *chain = nullptr;
  List lists[4];
  bool copyEnabled = false;
  bool qrShown = false;
  std::vector<std::string> placeholders;
  std::vector<ChainSelection> cards;
  std::vector<std::string> cardPasswords;
  int restarts = 0;
  int emptyPasswords = 0;

  List &list(ChainList l) { return lists[static_cast<int>(l)]; }
  int64_t itemCount(ChainList l) override { return static_cast<int64_t>(list(l).items.size()); }
  void addItem(ChainList l, const std::string &text) override {
    list(l).items.push_back(text);
    // The first item added becomes the selection, as a drop-down shows it without a user pick.
    if (list(l).selected < 0) list(l).selected = 0;  // a drop-down shows its first item
  }
  // Clearing drops the items and the selection but keeps the enabled flag, which changes only
  // through setListEnabled.
  void clearList(ChainList l) override { list(l) = List{{}, -1, list(l).enabled}; }
  void selectItem(ChainList l, int64_t index) override { list(l).selected = index; }
  int64_t selectedIndex(ChainList l) override { return list(l).selected; }
  std::string selectedText(ChainList l) override {
    const List &x = list(l);
    // at() throws when a pick has set an index past the items.
    return x.selected >= 0 ? x.items.at(static_cast<size_t>(x.selected)) : std::string();
  }
  void setListEnabled(ChainList l, bool enabled) override { list(l).enabled = enabled; }
  void setCopyEnabled(bool enabled) override { copyEnabled = enabled; }
  void postChange(ChainList l) override {
    // The change is queued rather than handled directly, so handleChange runs on the test thread
    // in order with the loader events, as under a real main loop. It needs queue and chain set,
    // which startChain does.
    queue->post([this, l] { chain->handleChange(l); });
  }
  void clearQrShown() override { qrShown = false; }
  void showPlaceholder(const std::string &text) override { placeholders.push_back(text); }
  void showCard(const ChainSelection &s) override {
    cards.push_back(s);
    // The password string is copied as it was when the card was shown, so a later change to the
    // entry does not alter what the test checks.
    cardPasswords.push_back(s.account->password);
    qrShown = true;
    copyEnabled = true;
  }
  void restartForExpiredSession() override { ++restarts; }
  void reportEmptyPassword(const PhoneAccountEntry &) override { ++emptyPasswords; }

  // A user's pick: select and raise the change event.
  void pick(ChainList l, int64_t index) {
    // This sets the selection the way a user would and only queues the change; nothing happens
    // until the queue runs.
    list(l).selected = index;
    postChange(l);
  }
};

class SelectionChainTest : public testsupport::PortalFixture {
 protected:
  // The order matters: portal, connection, login, home page and reseller name all come before the
  // chain is built. A failed ASSERT here leaves only this helper, and chain then stays null.
  void startChain(std::chrono::milliseconds total = std::chrono::milliseconds(30000)) {
    ASSERT_TRUE(startPortal());
    connection = connect(total);
    ASSERT_TRUE(connection->login("reseller", "secret", ""));
    ASSERT_TRUE(LoadHomePage(*connection, session));
    ASSERT_TRUE(LoadResellerName(*connection, session));
    LoaderThreads::Poster poster;
    // The status is recorded and then statusShown is called on the main loop. That call answers
    // the handshake a loader waits for after posting its status.
    poster.postStatus = [this] {
      queue.post([this] {
        statuses.push_back(chain->loaders().status());
        chain->loaders().statusShown();
      });
    };
    poster.postFinished = [this](LoaderKind kind, bool ok) {
      queue.post([this, kind, ok] { chain->loaderFinished(kind, ok); });
    };
    // The view's queue and chain pointers are set after construction. postChange dereferences
    // both.
    chain = std::make_unique<SelectionChain>(view, *connection, session, poster);
    view.queue = &queue;
    view.chain = chain.get();
  }
  void TearDown() override {
    // Loaders are stopped before the fixture's teardown, so no loader thread is still using the
    // connection when the portal goes away.
    if (chain) chain->loaders().stop();
    PortalFixture::TearDown();
  }
  bool drain() {
    return queue.drain([this] { return chain->loaders().running(); });
  }

  EventQueue queue;
  RecordingView view;
  ProvisioningSession session;
  std::unique_ptr<PortalConnection> connection;
  // Declared after view, session and connection, which it refers to, so it is destroyed before
  // them.
  std::unique_ptr<SelectionChain> chain;
  std::vector<std::string> statuses;
};

TEST_F(SelectionChainTest, FirstChangeRunsDownToTheFirstAccountsCard) {
  startChain();
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  // Each level's load shows its "Loading" text and then clears it with an empty status, three
  // levels deep from one change.
  const std::vector<std::string> expected = {"Loading Resellers ...", "", "Loading Customers ...", "",
                                             "Loading Accounts ...",  ""};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(view.lists[0].items, (std::vector<std::string>{"Kalmi Reseller (12)", "Fox & Co (123)"}));
  EXPECT_TRUE(view.lists[0].enabled);
  EXPECT_EQ(view.lists[1].items, (std::vector<std::string>{"Acme GmbH (5001)", "Empty Ltd (5002)"}));
  EXPECT_TRUE(view.lists[1].enabled);
  EXPECT_EQ(view.lists[2].items, (std::vector<std::string>{"201  (Front desk)"}));
  EXPECT_FALSE(view.lists[2].enabled) << "one extension: nothing to pick";
  EXPECT_EQ(view.lists[3].items, (std::vector<std::string>{"acme201"}));
  EXPECT_FALSE(view.lists[3].enabled);
  const ChainSelection &card = view.cards.back();
  EXPECT_EQ(card.reseller->id, "12");
  EXPECT_EQ(card.customer->id, "5001");
  EXPECT_EQ(card.extension->number, "201");
  EXPECT_EQ(card.account->name, "acme201");
  EXPECT_EQ(view.cardPasswords.back(), "p&ss!w");
  EXPECT_TRUE(view.qrShown);
}

TEST_F(SelectionChainTest, EmptyLevelsShowTheirPlaceholders) {
  startChain();
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  // Index 1 is Empty Ltd; the chain stops at the extension level with its placeholder and leaves
  // copying off.
  view.pick(ChainList::Customer, 1);  // Empty Ltd: no extensions
  ASSERT_TRUE(drain());
  EXPECT_EQ(view.placeholders.back(), "Keine Extension gefunden");
  EXPECT_FALSE(view.copyEnabled);
  EXPECT_FALSE(view.lists[3].enabled);
}

TEST_F(SelectionChainTest, EmptyPasswordCellIsReportedAndExpiredSessionRestarts) {
  startChain();
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  view.pick(ChainList::Reseller, 1);
  ASSERT_TRUE(queue.runUntil([&] { return view.cards.size() == 2; }));
  EXPECT_EQ(view.cards.back().account->name, "beta301");
  EXPECT_TRUE(view.lists[3].enabled) << "two accounts to pick from";
  // The empty password is reported without a card. Only the later pick after expireSessions leads
  // to a restart, and it also shows no card, so cards stays at two.
  view.pick(ChainList::Account, 1);  // beta301b: the portal shows an empty password
  ASSERT_TRUE(drain());
  EXPECT_EQ(view.emptyPasswords, 1);
  EXPECT_EQ(view.restarts, 0) << "an empty password is not an expired session";
  EXPECT_FALSE(view.copyEnabled);
  portal->expireSessions();
  view.pick(ChainList::Account, 0);
  ASSERT_TRUE(drain());
  EXPECT_EQ(view.restarts, 1);
  EXPECT_EQ(view.cards.size(), 2u);
}

TEST_F(SelectionChainTest, FastResellerSwitchingLoadsWhatIsSelectedAtTheEnd) {
  startChain();
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return session.resellersLoaded.get(); }));
  // Only customer loads are held, so the first one started by the cascade blocks at the portal.
  portal->hold("/customer/customer/reseller/");
  ASSERT_TRUE(queue.runUntil([&] { return portal->waitForHeld(1, 0); }));
  // While the own reseller's customers load, the user switches back and forth.
  for (int i = 0; i < 6; ++i) {
    view.pick(ChainList::Reseller, i % 2 == 0 ? 1 : 0);
    view.pick(ChainList::Reseller, 1);
  }
  // All change events have run, yet none may start a second load or fill the lower lists while the
  // held load runs.
  ASSERT_TRUE(queue.runUntil([&] { return queue.pending() == 0; }));
  EXPECT_TRUE(view.lists[1].items.empty()) << "lists below stay empty while another load runs";
  portal->release();
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  EXPECT_EQ(view.cards.back().reseller->id, "123");
  EXPECT_EQ(view.cards.back().account->name, "beta301");
  EXPECT_TRUE(session.resellers.items[0].customersLoaded.get()) << "the first reseller keeps its customers";
  // Each reseller's customers are fetched exactly once despite the twelve picks.
  EXPECT_EQ(portal->count("/customer/customer/reseller/12/"), 1);
  EXPECT_EQ(portal->count("/customer/customer/reseller/123/"), 1);
}

TEST_F(SelectionChainTest, AccountChosenDuringALoadWaitsForTheConnection) {
  startChain();
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  // Picking reseller 123 starts the load of its customers, held by the portal; the account
  // of the card still shown is chosen meanwhile and its password fetch must wait its turn.
  portal->hold("/customer/customer/reseller/123/");
  view.pick(ChainList::Reseller, 1);
  ASSERT_TRUE(queue.runUntil([&] { return portal->waitForHeld(1, 0); }));
  // The loader holds the connection until the portal answers; the answer is let go while
  // the fetch queues behind it.
  std::thread releaser([&] { portal->release(); });
  const AccountPassword fetched = LoadAccountPassword(*connection, "a201");
  releaser.join();
  EXPECT_EQ(fetched.kind, AccountPassword::Kind::Found);
  EXPECT_EQ(fetched.password, "p&ss!w");
  ASSERT_TRUE(queue.runUntil([&] { return view.cards.size() == 2; }));
  EXPECT_EQ(view.cards.back().customer->id, "6001") << "the held answer went to its own request";
}

TEST_F(SelectionChainTest, FailedLoadIsOfferedAgainOnTheNextSelection) {
  // A 1500 ms total for the connection, so the held customer request fails instead of waiting.
  startChain(std::chrono::milliseconds(1500));
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return session.resellersLoaded.get(); }));
  portal->hold("/customer/customer/reseller/12/");
  // drain returns once the failed load has finished and its events have run.
  ASSERT_TRUE(drain());
  EXPECT_EQ(view.placeholders.back(), "Kein Customer gefunden");
  EXPECT_FALSE(session.resellers.items[0].customersLoaded.get());
  // The portal saw one request only, so the failure is not retried on its own.
  EXPECT_EQ(portal->count("/customer/customer/reseller/12/"), 1) << "no retry loop after a failure";
  portal->release();
  view.pick(ChainList::Reseller, 0);
  ASSERT_TRUE(queue.runUntil([&] { return !view.cards.empty(); }));
  EXPECT_EQ(view.cards.back().account->name, "acme201");
}

TEST_F(SelectionChainTest, QuitDuringAStalledLoadStopsTheLoader) {
  startChain();
  portal->hold("/reseller/reseller/reseller/");
  view.postChange(ChainList::Reseller);
  ASSERT_TRUE(queue.runUntil([&] { return !statuses.empty(); }));
  ASSERT_TRUE(portal->waitForHeld(1));
  // The reseller request is still held at the portal here.
  chain->loaders().stop();  // returns without the portal answering
  EXPECT_FALSE(chain->loaders().running());
  const size_t before = queue.pending();
  // The loader may have queued its status before stop, but nothing after it.
  EXPECT_LE(before, 1u) << "at most the status answer already queued";
  portal->release();
  // The connection still works after the stopped loader and logs out once.
  connection->logout();
  EXPECT_EQ(portal->logoutCount(), 1);
}

TEST_F(SelectionChainTest, QuitWhileALoaderWaitsForTheStatusHandshake) {
  startChain();
  view.postChange(ChainList::Reseller);
  // Run only the change event: the loader posts its status and waits for the main loop,
  // which never answers before Quit.
  ASSERT_TRUE(queue.runUntil([&] { return chain->loaders().running(); }));
  chain->loaders().stop();
  EXPECT_FALSE(chain->loaders().running());
}

}  // namespace
}  // namespace provisioning
