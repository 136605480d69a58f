// The telephony engine on a running stack of its own: start, failed start, restart, codecs,
// tone records, handlers for unknown ids, calls to itself ending while CallsMap is read and
// written from other threads, and a held call whose transfer fails while the map is read.
#include "telephony/sip_stack_lifecycle.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <thread>

#include "core/custom_events.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/audio_devices.h"
#include "telephony/call_audio.h"
#include "telephony/buddies.h"
#include "telephony/call_control.h"
#include "telephony/call_events.h"
#include "telephony/calls_map.h"
#include "telephony/tones.h"
#include "telephony_harness.h"
#include "uichannel/ui_protocol.h"

using namespace telephonytest;

namespace {

class TelephonyStackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DestroySipStack();
    CallsMap.Clear();
    SetSipTransportAddress("");
  }
  // Starts the stack on loopback with an account whose domain is the stack itself, so that
  // its calls reach it; the account id, -1 on failure.
  int startCallingItself() {
    uint16_t tcp = 0;
    if (!StartLoopbackStack(&tcp)) return -1;
    sipstack::AccountConfig account;
    account.id = "sip:alice@127.0.0.1:" + std::to_string(tcp);
    int accountId = -1;
    EXPECT_EQ(sipstack::addAccount(account, true, &accountId), sipstack::kSuccess);
    m_tcpPort = tcp;
    return accountId;
  }
  RunLog m_log;
  uint16_t m_tcpPort = 0;
};

TEST_F(TelephonyStackTest, StartsWithCodecsWithoutVadAndRestarts) {
  uint16_t tcp = 0, udp = 0;
  ASSERT_TRUE(StartLoopbackStack(&tcp, &udp));
  EXPECT_TRUE(IsSipStackRunning());
  EXPECT_NE(tcp, 0);
  EXPECT_NE(udp, 0);
  EXPECT_NE(TcpTransportId.load(), UdpTransportId.load());
  std::vector<CodecInfo> codecs;
  ASSERT_EQ(EnumCodecs(codecs), sipstack::kSuccess);
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(m_log.count("Disabled VAD for "), codecs.size());
  EXPECT_EQ(m_log.count("pjsua_set_null_snd_dev = #PJ_SUCCESS"), 1u);

  ASSERT_EQ(SetCodecPriority(codecs.front().id, 0), sipstack::kSuccess);
  std::vector<CodecInfo> after;
  ASSERT_EQ(EnumCodecs(after), sipstack::kSuccess);
  EXPECT_EQ(after.back().id, codecs.front().id);
  EXPECT_EQ(after.back().priority, 0);
  EXPECT_EQ(SetCodecPriority(codecs.front().id, 255), sipstack::kSuccess);
  EXPECT_NE(SetCodecPriority("NOPE", 10), sipstack::kSuccess);

  DestroySipStack();
  EXPECT_FALSE(IsSipStackRunning());
  EXPECT_EQ(EnumCodecs(after), sipstack::kErrStackNotRunning);
  ASSERT_TRUE(StartLoopbackStack(&tcp, &udp));
  EXPECT_TRUE(IsSipStackRunning());
}

TEST_F(TelephonyStackTest, FailedStartIsUndoneSoALaterStartSucceeds) {
  SetSipTransportAddress("192.0.2.1");  // not an address of this machine: the transport fails
  EXPECT_EQ(InitSipStack(), 0);
  EXPECT_FALSE(IsSipStackRunning());
  EXPECT_FALSE(sipstack::isCreated());
  EXPECT_TRUE(StartLoopbackStack());

  // An instance that someone else runs is not torn down by a start that finds it.
  DestroySipStack();
  ASSERT_EQ(sipstack::create(), sipstack::kSuccess);
  EXPECT_EQ(InitSipStack(), 0);
  EXPECT_TRUE(sipstack::isCreated());
  sipstack::destroy();
}

TEST_F(TelephonyStackTest, ToneRecordsStartOnceAndGoStaleWithTheirStack) {
  ASSERT_TRUE(StartLoopbackStack());
  ToneRecord ring;
  CreateTone(ring, ToneFolder() + "/ringtone.wav");
  ASSERT_TRUE(ring.created);
  EXPECT_GT(ring.slot, 0);
  EXPECT_EQ(ring.playing, 0);
  EXPECT_EQ(StartTone(ring), sipstack::kSuccess);
  EXPECT_EQ(ring.playing, 1);
  EXPECT_EQ(StartTone(ring), sipstack::kSuccess);
  EXPECT_EQ(m_log.count("StartTone: " + std::to_string(reinterpret_cast<uintptr_t>(&ring))), 2u);
  EXPECT_EQ(StopTone(ring), sipstack::kSuccess);
  EXPECT_EQ(ring.playing, 0);
  EXPECT_EQ(StopTone(ring), sipstack::kSuccess);

  ToneRecord missing;
  CreateTone(missing, ToneFolder() + "/no-such-tone.wav");
  EXPECT_FALSE(missing.created);
  EXPECT_NE(StartTone(missing), sipstack::kSuccess) << "never the sound device's own slot";
  EXPECT_EQ(missing.playing, 0);

  // A playing tone whose stack is gone is stopped without a stack call and refuses to start on
  // the next stack until it is made again.
  ASSERT_EQ(StartTone(ring), sipstack::kSuccess);
  DestroySipStack();
  ASSERT_TRUE(StartLoopbackStack());
  EXPECT_EQ(StartTone(ring), sipstack::kErrNotFound);
  EXPECT_EQ(ring.playing, 0);
  CreateTone(ring, ToneFolder() + "/ringtone.wav");
  EXPECT_EQ(StartTone(ring), sipstack::kSuccess);
  EXPECT_EQ(StopTone(ring), sipstack::kSuccess);
}

TEST_F(TelephonyStackTest, HandlersForUnknownIdsLogAndSendNothing) {
  UiClient ui;
  ASSERT_TRUE(ui.ok());
  ASSERT_TRUE(StartLoopbackStack());
  CallsMap.Add(3, "stale");
  HandleRegState(ui.server(), ui.clients(), 5);
  HandleBuddyState(ui.server(), ui.clients(), 9);
  HandleBuddyState(ui.server(), ui.clients(), 1000);
  HandleCallState(ui.server(), ui.clients(), 7, 0);
  HandleIncomingCall(ui.server(), ui.clients(), 0, 1);
  // The handlers run on this thread: a marker event sent after them arrives after anything
  // they sent.
  SendEvent(ui.server(), ui.clients(), "MARK");
  ASSERT_EQ(ui.waitEvent("MARK"), "MARK");
  EXPECT_EQ(ui.events(), std::vector<std::string>{"MARK"});
  EXPECT_EQ(CallsMap.Size(), 0u) << "no call left: the map is emptied";
  EXPECT_EQ(m_log.count("------------------------------------ pjsua_set_null_snd_dev() -------------------"), 1u);

  // An id whose session is over reads as ended; a call reports the state its callback saw,
  // whatever the id shows now.
  HandleCallState(ui.server(), ui.clients(), 2, 0);
  EXPECT_EQ(ui.waitEvent("CALLSTATE"), "CALLSTATE {\"playDialTone\":0,\"callId\":2,\"callState\":6}");
  HandleCallState(ui.server(), ui.clients(), 2, 1, kCallStateSeen | 3);
  EXPECT_EQ(ui.waitEvent("CALLSTATE", 2), "CALLSTATE {\"playDialTone\":1,\"callId\":2,\"callState\":3}");
}

// Calls from the stack to itself (each one an outgoing and an incoming leg), answered and hung
// up from a dispatcher thread while a reader thread reads CallsMap and the pump thread runs the
// handlers that clear it.
TEST_F(TelephonyStackTest, CallsEndWhileTheMapIsReadAndWritten) {
  UiClient ui;
  ASSERT_TRUE(ui.ok());
  EventPump pump(ui, false);
  const int accountId = startCallingItself();
  ASSERT_GE(accountId, 0);

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)CallsMap.ContainsNumber("0301");
      (void)CallsMap.Snapshot();
      (void)CallsMap.Size();
      std::this_thread::yield();
    }
  });

  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const std::string typed = "+49 301-" + std::to_string(i);
    int outgoing = -1;
    {
      auto lock = CallsMap.Lock();
      ASSERT_FALSE(CallsMap.ContainsNumber(typed));
      ASSERT_EQ(MakeCall(outgoing, accountId, typed, "tcp"), sipstack::kSuccess);
      CallsMap.Add(outgoing, typed);
    }
    const std::string incoming = ui.waitEvent("INCOMING ", static_cast<size_t>(i + 1));
    ASSERT_FALSE(incoming.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(incoming, m, std::regex("INCOMING (\\d+) (\\d+) (\\S+) ")));
    EXPECT_EQ(m[3].str(), "alice");
    const int incomingId = std::stoi(m[2].str());
    ASSERT_EQ(AnswerCall(incomingId), sipstack::kSuccess);
    ASSERT_TRUE(ui.waitFor([&](const std::vector<std::string> &events) {
      return std::count(events.begin(), events.end(),
                        "CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(outgoing) + ",\"callState\":5}") >
             0;
    }));
    // Alternate which side ends the call.
    const int ending = i % 2 ? outgoing : incomingId;
    ASSERT_EQ(HangupCall(ending), sipstack::kSuccess);
    CallsMap.EraseAndReleaseDevice(ending);
    ASSERT_TRUE(ui.waitFor([&](const std::vector<std::string> &events) {
      return std::count_if(events.begin(), events.end(), [](const std::string &e) {
               return e.find("\"callState\":6}") != std::string::npos;
             }) >= 2 * (i + 1);
    }));
    ASSERT_TRUE(WaitUntil([&] { return CallsMap.Size() == 0; }))
        << "the last call's end empties the map";
  }
  stop = true;
  reader.join();
  // Each leg's end was reported as its end once, although the ids were reused at once.
  size_t ends = 0;
  for (const auto &event : ui.eventsWith("CALLSTATE ")) ends += event.find("\"callState\":6}") != std::string::npos;
  EXPECT_EQ(ends, 2u * kCalls);
}

// A port of 127.0.0.1 where nobody listens (bound by the system, then closed).
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A call to ourselves held, muted, unmuted and resumed, then transferred to a target where
// nobody listens: our own side accepts the REFER, its call to the target fails (503) and the
// pump shows the transferred call again, while other threads read CallsMap. (Without a sound
// server here the transfer is not released; the audio test covers the release.)
TEST_F(TelephonyStackTest, HeldCallAndFailedTransferWhileTheMapIsRead) {
  UiClient ui;
  ASSERT_TRUE(ui.ok());
  EventPump pump(ui, false);
  const int accountId = startCallingItself();
  ASSERT_GE(accountId, 0);
  // Stopped and joined however the test ends.
  std::jthread reader([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)CallsMap.Snapshot();
      (void)CallsMap.Find(0);
      std::this_thread::yield();
    }
  });

  int outgoing = -1;
  ASSERT_EQ(MakeCall(outgoing, accountId, "0301", "tcp"), sipstack::kSuccess);
  CallsMap.Add(outgoing, "0301");
  const std::string incoming = ui.waitEvent("INCOMING ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(incoming, m, std::regex("INCOMING (\\d+) (\\d+) .*")));
  ASSERT_EQ(AnswerCall(std::stoi(m[2].str())), sipstack::kSuccess);
  auto media = [&](sipstack::MediaStatus status) {
    return WaitUntil([&] {
      sipstack::CallInfo info;
      return sipstack::getCallInfo(outgoing, &info) == sipstack::kSuccess && info.mediaStatus == status;
    });
  };
  ASSERT_TRUE(media(sipstack::MediaStatus::Active));
  ASSERT_EQ(HoldCall(outgoing), sipstack::kSuccess);
  EXPECT_EQ(MuteMeInCall(outgoing), sipstack::kSuccess);
  ASSERT_TRUE(media(sipstack::MediaStatus::LocalHold));
  EXPECT_EQ(UnmuteMeInCall(outgoing), sipstack::kSuccess) << "an unmute while held only forgets the mute";
  ASSERT_EQ(UnholdCall(outgoing), sipstack::kSuccess);
  ASSERT_TRUE(media(sipstack::MediaStatus::Active));

  // The call's own "Confirmed" from when it was answered may reach the page only now, so the
  // failed transfer is waited for by its log line, written before its event is sent.
  const std::string failed = "Transfer of call " + std::to_string(outgoing) + " failed: 503";
  const size_t before = ui.events().size();
  const uint16_t nobody = ClosedPort();
  ASSERT_NE(nobody, 0);
  ASSERT_EQ(BlindTransfer(outgoing, "target", "127.0.0.1:" + std::to_string(nobody), "tcp"), sipstack::kSuccess);
  ASSERT_TRUE(WaitUntil([&] { return m_log.count(failed) > 0; })) << m_log.text();
  const std::string shown =
      "CALLSTATE {\"playDialTone\":0,\"callId\":" + std::to_string(outgoing) + ",\"callState\":5}";
  ASSERT_TRUE(ui.waitFor([&](const std::vector<std::string> &events) {
    return std::find(events.begin() + static_cast<long>(before), events.end(), shown) != events.end();
  }));
  EXPECT_EQ(CallsMap.Find(outgoing), std::optional<std::string>("0301"));
  EXPECT_EQ(m_log.count(failed), 1u);
  reader.request_stop();
  ASSERT_EQ(HangupCall(outgoing), sipstack::kSuccess);
  ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
}

}  // namespace
