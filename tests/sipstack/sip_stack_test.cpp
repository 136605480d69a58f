// The stack's contract without external peers: lifecycle, status codes, id ranges, the call
// limit, quiet destruction, and calls from several threads while calls change state.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "peer_process.h"
#include "platform/audio/wav_file.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

// A TCP listener on 127.0.0.1 that accepts connections and counts the bytes it receives,
// never answering: calls to it stay in CALLING.
class SilentPeer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, then reads that port back with
  // getsockname; the thread starts last, so run() only ever sees m_fd and m_port already set.
  SilentPeer() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(m_fd, 16);
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  // m_stop is set before the join because run() only checks it between polls, which time out after
  // 20 ms; the listening socket is closed only once the thread can no longer poll it.
  ~SilentPeer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }
  // The count is atomic because run() adds to it on its own thread while the test thread reads it.
  size_t bytes() const { return m_bytes.load(); }
  std::string uri(const std::string &user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(m_port) + ";transport=tcp";
  }

 private:
  // Polls the listener and every accepted connection with a 20 ms timeout, so a stop request is
  // noticed within about that time; accepted sockets are appended to fds, and whatever arrives on
  // them is counted and never answered.
  void run() {
    std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
    while (!m_stop) {
      // A timeout or poll error goes straight back to the stop check without scanning revents.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // Index 0 is the listening socket, so readiness there means a pending connection rather
        // than data.
        if (i == 0) {
          const int conn = accept(m_fd, nullptr, nullptr);
          // The new entry has revents 0, so this pass skips it; the next poll reads fds.data()
          // again, after any reallocation caused by push_back.
          if (conn >= 0) fds.push_back({conn, POLLIN, 0});
          continue;
        }
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) m_bytes += static_cast<size_t>(n);
      }
    }
    // Starts at 1 because m_fd, at index 0, is closed by the destructor.
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_bytes{0};
  std::thread m_thread;
};

// With no instance, each call checked here returns kErrStackNotRunning and leaves its out value
// alone (slot stays 7), except enumSoundDevices, which clears the list; destroy() still succeeds,
// so teardown can call it unconditionally.
TEST(SipStackDown, EveryOperationAnswersAnErrorWhileNoInstanceExists) {
  ASSERT_FALSE(isCreated());
  int id = -1;
  CallInfo call;
  AccountInfo account;
  BuddyInfo buddy;
  std::vector<int> ids;
  EXPECT_EQ(makeCall(0, "sip:a@127.0.0.1", &id), kErrStackNotRunning);
  EXPECT_EQ(answerCall(0, 200), kErrStackNotRunning);
  EXPECT_EQ(hangupCall(0), kErrStackNotRunning);
  EXPECT_EQ(getCallInfo(0, &call), kErrStackNotRunning);
  EXPECT_EQ(getAccountInfo(0, &account), kErrStackNotRunning);
  EXPECT_EQ(deleteBuddy(0), kErrStackNotRunning);
  EXPECT_EQ(getBuddyInfo(0, &buddy), kErrStackNotRunning);
  EXPECT_EQ(enumCalls(&ids), kErrStackNotRunning);
  EXPECT_EQ(registerThread("worker"), kErrStackNotRunning);
  EXPECT_FALSE(isThreadRegistered());
  int slot = 7;
  // The list starts with one element so that the emptiness check below proves enumSoundDevices
  // cleared it.
  std::vector<SoundDeviceInfo> devices{{}};
  EXPECT_EQ(setNullSoundDevice(), kErrStackNotRunning);
  EXPECT_EQ(setSoundDevice(kDefaultCaptureDevice, kDefaultPlaybackDevice), kErrStackNotRunning);
  EXPECT_EQ(refreshAudioDevices(), kErrStackNotRunning);
  EXPECT_EQ(enumSoundDevices(&devices, 20), kErrStackNotRunning);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(confConnect(1, 0), kErrStackNotRunning);
  EXPECT_EQ(confDisconnect(1, 0), kErrStackNotRunning);
  EXPECT_EQ(confAdjustRxLevel(0, 1.0f), kErrStackNotRunning);
  EXPECT_EQ(confAdjustTxLevel(0, 1.0f), kErrStackNotRunning);
  EXPECT_EQ(createWavPlayer("/nonexistent.wav", &slot), kErrStackNotRunning);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(destroyWavPlayer(1), kErrStackNotRunning);
  EXPECT_EQ(getCallConfPort(0, &slot), kErrStackNotRunning);
  EXPECT_EQ(sendDtmf(0, "1"), kErrStackNotRunning);
  EXPECT_EQ(destroy(), kSuccess);
  EXPECT_EQ(errorText(kErrStackNotRunning), "SIP stack is not running");
}

// One text function serves the stack's own statuses, SIP response codes mapped by
// statusFromSipCode, the media engine's codes offset from kMediaErrorBase, errno values, and
// unknown numbers, which get a generic text.
TEST(SipStatus, EveryStatusHasAText) {
  const struct {
    Status status;
    const char *text;
  } cases[] = {
      {kSuccess, "Success"},
      {kErrTooMany, "Too many objects of the specified type"},
      {kErrInvalidArgument, "Invalid argument"},
      {kErrSessionTerminated, "INVITE session already terminated"},
      {statusFromSipCode(486), "Busy Here"},
      {statusFromSipCode(499), "SIP status 499"},
      {kErrMediaUnavailable, "Media engine is not available"},
      // The media engine's codes share the same text function.
      {kMediaErrorBase + 1, "Invalid conference bridge slot"},
      {kMediaErrorBase + 4, "Sound file not found"},
      {kMediaErrorBase + 7, "Sound server not available"},
      {kMediaErrorBase + 13, "Call has no media"},
  };
  for (const auto &c : cases) EXPECT_EQ(errorText(c.status), c.text) << c.status;
  // The number is fixed, so this status must keep exactly this value.
  EXPECT_EQ(kErrSessionTerminated, 171140);
  EXPECT_FALSE(errorText(statusFromErrno(ECONNREFUSED)).empty());
  EXPECT_EQ(errorText(123456789), "Unknown error 123456789");
}

// Each test gets a freshly started stack with one account, made the default by the true argument;
// TearDown destroys it even if SetUp stopped partway.
class SipStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(startStack(m_log, &m_tcpPort, &m_udpPort), kSuccess);
    AccountConfig account;
    account.id = "sip:alice@127.0.0.1";
    ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
  }
  void TearDown() override { destroy(); }
  EventLog m_log;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  int m_account = -1;
};

// A second create() or start() is refused, and the ports that startStack filled in are nonzero, so
// the stack is listening on both TCP and UDP.
TEST_F(SipStackTest, LifecycleStepsRefuseRepetitionAndWrongThreads) {
  EXPECT_EQ(create(), kErrExists);
  EXPECT_EQ(start(), kErrInvalidOperation);
  EXPECT_NE(m_tcpPort, 0);
  EXPECT_NE(m_udpPort, 0);
  EXPECT_EQ(registerThread("ui"), kSuccess);
  EXPECT_TRUE(isThreadRegistered());
  // destroy() from a callback would wait for its own thread: refused.
  auto fromCallback = std::make_shared<std::atomic<Status>>(kSuccess);
  SilentPeer peer;
  // The hook runs on the stack's callback thread, where destroy() must answer kErrWrongThread and
  // leave the stack up; the status sits in a shared_ptr captured by value, so a hook firing after
  // this body returns still writes to live memory.
  m_log.setCallHook([fromCallback](int, const CallEvent &) { *fromCallback = destroy(); });
  int call = -1;
  ASSERT_EQ(makeCall(m_account, peer.uri("bob"), &call), kSuccess);
  // The status is read only after the CALLING state has been reported for this call.
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Calling));
  EXPECT_EQ(fromCallback->load(), kErrWrongThread);
  EXPECT_TRUE(isCreated());
}

TEST_F(SipStackTest, IdsOutOfRangeAndUnknownIdsGiveErrorStatuses) {
  CallInfo info;
  AccountInfo account;
  int slot = 0;
  // Ids below 0 or at or above kMaxCalls answer kErrInvalidArgument from every call operation.
  for (int id : {-1, kMaxCalls, 1000}) {
    EXPECT_EQ(getCallInfo(id, &info), kErrInvalidArgument) << id;
    EXPECT_EQ(hangupCall(id), kErrInvalidArgument) << id;
    EXPECT_EQ(answerCall(id, 180), kErrInvalidArgument) << id;
    EXPECT_EQ(setHold(id), kErrInvalidArgument) << id;
    EXPECT_EQ(getCallConfPort(id, &slot), kErrInvalidArgument) << id;
  }
  // In range but without a call: the session counts as ended.
  EXPECT_EQ(getCallInfo(3, &info), kErrSessionTerminated);
  EXPECT_EQ(answerCall(3, 200), kErrSessionTerminated);
  EXPECT_EQ(getAccountInfo(kMaxAccounts, &account), kErrInvalidArgument);
  EXPECT_EQ(getAccountInfo(5, &account), kErrInvalidArgument);
  EXPECT_EQ(deleteAccount(-1), kErrInvalidArgument);
  EXPECT_EQ(deleteBuddy(-1), kErrInvalidArgument);
  EXPECT_EQ(deleteBuddy(kMaxBuddies), kErrInvalidArgument);
  // An in-range buddy id succeeds even though no buddy was added there.
  EXPECT_EQ(deleteBuddy(17), kSuccess);
  int call = -1;
  EXPECT_EQ(makeCall(7, "sip:bob@127.0.0.1", &call), kErrInvalidArgument);
  EXPECT_EQ(makeCall(m_account, "not a uri", &call), kErrSipInvalidUri);
  // A URI carrying CR LF and a further header line is refused, so a caller cannot add lines to the
  // outgoing request this way.
  EXPECT_EQ(makeCall(m_account, "sip:bob@127.0.0.1\r\nX: y", &call), kErrSipInvalidUri);
  ASSERT_EQ(getAccountInfo(m_account, &account), kSuccess);
  EXPECT_EQ(account.status, 0);  // no registration has completed
  EXPECT_TRUE(account.isDefault);
}

// kMaxCalls is 4 here, so the first four calls take ids 0 to 3.
TEST_F(SipStackTest, FifthOutgoingCallFailsWithTooManyAndSendsNothing) {
  SilentPeer peer;
  std::vector<int> calls;
  for (int i = 0; i < kMaxCalls; ++i) {
    int call = -1;
    ASSERT_EQ(makeCall(m_account, peer.uri("bob" + std::to_string(i)), &call), kSuccess);
    calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3}));
  // The test waits until the peer has received bytes, then 200 ms more for the INVITEs to finish
  // arriving, so any later growth can only come from the fifth call.
  ASSERT_TRUE(m_log.waitFor([&] { return peer.bytes() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = peer.bytes();
  int fifth = -1;
  EXPECT_EQ(makeCall(m_account, peer.uri("carol"), &fifth), kErrTooMany);
  // A refused call leaves its out id unchanged.
  EXPECT_EQ(fifth, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.bytes(), before);
  std::vector<int> ids;
  ASSERT_EQ(enumCalls(&ids), kSuccess);
  EXPECT_EQ(ids.size(), 4u);
  // Ending one frees its id for the next call once the application has seen the end.
  ASSERT_EQ(hangupCall(2), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(2, InviteState::Disconnected));
  ASSERT_TRUE(m_log.waitFor([&] {
    CallInfo info;
    return getCallInfo(2, &info) == kErrSessionTerminated;
  }));
  int again = -1;
  EXPECT_EQ(makeCall(m_account, peer.uri("dave"), &again), kSuccess);
  EXPECT_EQ(again, 2);
}

// Before start() there is no media engine: media operations answer an error.
TEST(SipStackStarting, MediaOperationsWaitForStart) {
  // Between init() and start() the media engine does not exist, so media operations fail; after
  // destroy() they fail again.
  ASSERT_EQ(create(), kSuccess);
  ASSERT_EQ(init(StackConfig{}), kSuccess);
  EXPECT_EQ(setNullSoundDevice(), kErrStackNotRunning);
  EXPECT_EQ(confConnect(0, 0), kErrStackNotRunning);
  ASSERT_EQ(start(), kSuccess);
  EXPECT_EQ(setNullSoundDevice(), kSuccess);
  EXPECT_EQ(destroy(), kSuccess);
  EXPECT_EQ(setNullSoundDevice(), kErrStackNotRunning);
}

// Slot 0 is the sound device, so a player gets slot 1 or above.
TEST_F(SipStackTest, MediaOperationsOnTheRunningStack) {
  testsupport::TempDir dir;
  const std::string wav = (dir / "tone.wav").string();
  // One second of samples at 8000 Hz, all at the same level.
  ASSERT_EQ(platform::audio::writeWavFile(wav, {8000, std::vector<int16_t>(8000, 1000)}), 0);
  EXPECT_EQ(setNullSoundDevice(), kSuccess);
  int player = -1;
  EXPECT_EQ(createWavPlayer((dir / "missing.wav").string(), &player), kMediaErrorBase + 4);
  EXPECT_EQ(player, -1);
  // A null out pointer is refused as an invalid argument, even though the file exists.
  EXPECT_EQ(createWavPlayer(wav, nullptr), kErrInvalidArgument);
  ASSERT_EQ(createWavPlayer(wav, &player), kSuccess);
  EXPECT_GE(player, 1);
  // The braced initializer runs the operations top to bottom, so each row sees the effect of the
  // rows above it, for example connect then disconnect, or removing the same player twice.
  struct Case {
    const char *name;
    Status got, want;
  } cases[] = {
      {"connect to the sound device", confConnect(player, 0), kSuccess},
      {"connect twice", confConnect(player, 0), kSuccess},
      {"disconnect", confDisconnect(player, 0), kSuccess},
      {"disconnect what is not connected", confDisconnect(player, 0), kSuccess},
      {"empty slot", confConnect(player + 1, 0), kMediaErrorBase + 1},
      {"slot past the bridge", confConnect(0, 1000), kMediaErrorBase + 1},
      {"negative slot", confDisconnect(-1, 0), kMediaErrorBase + 1},
      {"rx level", confAdjustRxLevel(player, 0.5f), kSuccess},
      {"negative tx level", confAdjustTxLevel(0, -1.0f), kMediaErrorBase + 3},
      {"level of an empty slot", confAdjustTxLevel(player + 1, 1.0f), kMediaErrorBase + 1},
      {"removing the sound device", destroyWavPlayer(0), kMediaErrorBase + 1},
      {"removing the player", destroyWavPlayer(player), kSuccess},
      {"removing it twice", destroyWavPlayer(player), kMediaErrorBase + 1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << errorText(c.got);

  // A call that is not answered yet has no audio: no slot, no digits.
  SilentPeer peer;
  int call = -1;
  ASSERT_EQ(makeCall(m_account, peer.uri("bob"), &call), kSuccess);
  int slot = 5;
  // A call without media still returns success here, but it writes -1 as the slot.
  EXPECT_EQ(getCallConfPort(call, &slot), kSuccess);
  EXPECT_EQ(slot, -1);
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.confSlot, -1);
  EXPECT_EQ(info.mediaStatus, MediaStatus::None);
  EXPECT_EQ(sendDtmf(call, "12"), kMediaErrorBase + 13);
  // A digit that is not valid is rejected with kErrInvalidArgument before the media check that
  // gave kMediaErrorBase + 13 just above.
  EXPECT_EQ(sendDtmf(call, "1x"), kErrInvalidArgument);
}

// Media operations from another thread while the stack goes down: errors, never a crash.
TEST_F(SipStackTest, MediaOperationsDuringDestroyAnswerErrors) {
  testsupport::TempDir dir;
  const std::string wav = (dir / "tone.wav").string();
  // 800 samples at 8000 Hz are a tenth of a second.
  ASSERT_EQ(platform::audio::writeWavFile(wav, {8000, std::vector<int16_t>(800, 1000)}), 0);
  int player = -1;
  ASSERT_EQ(createWavPlayer(wav, &player), kSuccess);
  ASSERT_EQ(confConnect(player, 0), kSuccess);
  std::atomic<bool> stop{false};
  std::atomic<int> down{0};
  // When creation fails, slot stays -1, and the calls that follow must then answer errors for it
  // rather than crash.
  std::thread user([&] {
    while (!stop) {
      int slot = -1;
      if (createWavPlayer(wav, &slot) == kErrStackNotRunning) ++down;
      (void)confConnect(slot, 0);
      (void)confAdjustRxLevel(slot, 0.5f);
      (void)destroyWavPlayer(slot);
      (void)setNullSoundDevice();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(destroy(kDestroyNoTxMsg), kSuccess);
  // The worker runs another 50 ms against a destroyed stack; down counts how often createWavPlayer
  // saw kErrStackNotRunning.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  user.join();
  EXPECT_GT(down.load(), 0);
  EXPECT_EQ(confConnect(player, 0), kErrStackNotRunning);
}

// A quiet destroy sends no message for the pending call, so the peer's byte count stays at the
// level taken after the INVITE arrived.
TEST_F(SipStackTest, QuietDestroySendsNothing) {
  SilentPeer peer;
  int call = -1;
  ASSERT_EQ(makeCall(m_account, peer.uri("bob"), &call), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return peer.bytes() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = peer.bytes();
  ASSERT_EQ(destroy(kDestroyNoTxMsg), kSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.bytes(), before);
  EXPECT_FALSE(isCreated());
}

// Three threads use the API while calls are placed and ended; run under ThreadSanitizer too.
TEST_F(SipStackTest, ApiFromThreeThreadsWhileCallsChangeState) {
  SilentPeer peer;
  std::atomic<bool> stop{false};
  std::atomic<int> placed{0};
  // The hook reads call info from inside the callback, which is allowed while other threads change
  // call state.
  m_log.setCallHook([](int id, const CallEvent &) {
    CallInfo info;
    (void)getCallInfo(id, &info);  // reading from inside the callback
  });
  std::thread dialer([&] {
    // There are 20 attempts 5 ms apart while the hanger ends calls every 7 ms, so more than
    // kMaxCalls calls succeed only if ended calls free their ids for reuse.
    for (int round = 0; round < 20 && !stop; ++round) {
      int call = -1;
      if (makeCall(m_account, peer.uri("u" + std::to_string(round)), &call) == kSuccess) ++placed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread hanger([&] {
    while (!stop) {
      for (int id = 0; id < kMaxCalls; ++id) (void)hangupCall(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  std::thread reader([&] {
    while (!stop) {
      std::vector<int> ids;
      (void)enumCalls(&ids);
      for (int id : ids) {
        CallInfo info;
        (void)getCallInfo(id, &info);
        int slot = 0;
        (void)getCallConfPort(id, &slot);
      }
      AccountInfo account;
      (void)getAccountInfo(m_account, &account);
    }
  });
  dialer.join();
  // After the dialer stops, the hanger and reader get another 100 ms to run against the last calls
  // placed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  hanger.join();
  reader.join();
  EXPECT_GT(placed.load(), 4);
  // Calls still open are hung up, and the test waits until callCount reports none, so TearDown
  // starts from an empty stack.
  for (int id = 0; id < kMaxCalls; ++id) (void)hangupCall(id);
  EXPECT_TRUE(m_log.waitFor([] { return callCount() == 0; }));
}

}  // namespace
