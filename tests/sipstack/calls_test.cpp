// Calls between this process's stack and a second stack in another process, and against
// baresip: outgoing, incoming, answer, reject, hang-up in each state, hold and resume both ways,
// an incoming REFER followed, the call limit for incoming calls and a blind transfer.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "peer_process.h"
#include "stack_fixture.h"
#include "platform/audio/wav_file.h"
#include "support/temp_dir.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

// The TCP port a stack peer reported in its "READY <tcp> <udp>" line.
uint16_t peerPort(InteractivePeer &peer) {
  if (!peer.waitLine("READY")) return 0;
  for (const std::string &line : peer.lines()) {
    if (line.rfind("READY ", 0) == 0) return static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  return 0;
}

// Sends one request over a fresh TCP connection and returns what arrives within a second
// (responses only; the connection is closed afterwards).
std::string rawExchange(uint16_t port, const std::string &request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline &&
           received.find("SIP/2.0 2") == std::string::npos &&
           received.find("SIP/2.0 4") == std::string::npos) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      char buf[2048];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Skip the provisional 100 Trying.
  const size_t final = received.find("SIP/2.0 ", received.find("SIP/2.0 100") == 0 ? 1 : 0);
  return final == std::string::npos ? received : received.substr(final);
}

std::unique_ptr<InteractivePeer> startPeer(const std::vector<std::string> &options) {
  std::vector<std::string> argv{stackPeerPath()};
  argv.insert(argv.end(), options.begin(), options.end());
  return std::make_unique<InteractivePeer>(argv);
}

std::string tcpUri(const std::string &user, uint16_t port) {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
}

class CallsTest : public AliceStackTest {
 protected:

  MediaStatus mediaOf(int call) {
    CallInfo info;
    return getCallInfo(call, &info) == kSuccess ? info.mediaStatus : MediaStatus::Error;
  }
  bool waitMedia(int call, MediaStatus status) {
    return m_log.waitFor([&] { return mediaOf(call) == status; });
  }
  // Polls the peer's view of its call until it matches "INFO <state> <media>".
  bool waitPeerInfo(InteractivePeer &peer, int call, const std::string &prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (peer.command("info " + std::to_string(call)).rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  CallEvent lastEvent(int call) {
    CallEvent last;
    for (const auto &record : m_log.calls()) {
      if (record.callId == call) last = record.event;
    }
    return last;
  }
  // Counts completed calls (DISCONNECTED seen) so fresh waits look at the newest call.
  int disconnectedCount(int call) {
    int n = 0;
    for (const auto &record : m_log.calls())
      n += record.callId == call && record.event.state == InviteState::Disconnected;
    return n;
  }
};

TEST_F(CallsTest, OutgoingCallWithHoldAndResumeBothWays) {
  auto bob = startPeer({"--user", "bob"});
  const uint16_t port = peerPort(*bob);
  ASSERT_NE(port, 0);
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(bob->waitLine("EVT INCOMING 0 0"));
  ASSERT_EQ(bob->command("answer 0 180"), "OK");
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Early));
  EXPECT_EQ(lastEvent(call).statusCode, 180);
  EXPECT_FALSE(lastEvent(call).hasBody);
  EXPECT_EQ(mediaOf(call), MediaStatus::None);
  ASSERT_EQ(bob->command("answer 0 200"), "OK");
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
  EXPECT_TRUE(waitPeerInfo(*bob, 0, "INFO 5 1 1 \"Alice Example\" <sip:alice@127.0.0.1>"));

  // We hold and resume.
  ASSERT_EQ(setHold(call), kSuccess);
  EXPECT_TRUE(waitMedia(call, MediaStatus::LocalHold));
  EXPECT_TRUE(waitPeerInfo(*bob, 0, "INFO 5 3"));
  ASSERT_EQ(reinvite(call, kCallUnhold), kSuccess);
  EXPECT_TRUE(waitMedia(call, MediaStatus::Active));
  EXPECT_TRUE(waitPeerInfo(*bob, 0, "INFO 5 1"));

  // The peer holds and resumes.
  ASSERT_EQ(bob->command("hold 0"), "OK");
  EXPECT_TRUE(waitMedia(call, MediaStatus::RemoteHold));
  EXPECT_TRUE(waitPeerInfo(*bob, 0, "INFO 5 2"));
  ASSERT_EQ(bob->command("unhold 0"), "OK");
  EXPECT_TRUE(waitMedia(call, MediaStatus::Active));

  ASSERT_EQ(hangupCall(call), kSuccess);
  EXPECT_TRUE(bob->waitLine("EVT STATE 0 6 1 3"));  // BYE received
}

TEST_F(CallsTest, IncomingCallIsHeldUntilAnsweredThenEndedByThePeer) {
  auto bob = startPeer({"--user", "bob", "--display", "Bob Example"});
  ASSERT_NE(peerPort(*bob), 0);
  ASSERT_EQ(bob->command("call " + tcpUri("alice", m_tcpPort)), "CALL 0");
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }));
  const int call = m_log.incoming().front().second;
  EXPECT_EQ(m_log.incoming().front().first, m_account);
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.role, CallRole::Callee);
  EXPECT_EQ(info.state, InviteState::Incoming);
  EXPECT_EQ(info.remoteInfo, "\"Bob Example\" <sip:bob@127.0.0.1>");
  // Nothing but 100 Trying has gone out: the caller is still CALLING.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(bob->waitLine("EVT STATE 0 3", std::chrono::milliseconds(1)));
  ASSERT_EQ(answerCall(call, 180), kSuccess);
  EXPECT_TRUE(bob->waitLine("EVT STATE 0 3 1 180"));
  ASSERT_EQ(answerCall(call, 200), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  EXPECT_EQ(lastEvent(call).statusCode, static_cast<int>(SipMethod::Ack));
  EXPECT_TRUE(bob->waitLine("EVT STATE 0 5"));
  EXPECT_EQ(answerCall(call, 200), kErrInvalidState);
  ASSERT_EQ(bob->command("hangup 0"), "OK");
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  EXPECT_EQ(lastEvent(call).source, EventSource::ReceivedMessage);
  EXPECT_EQ(lastEvent(call).statusCode, static_cast<int>(SipMethod::Bye));
}

TEST_F(CallsTest, RejectAndHangUpInEachState) {
  auto bob = startPeer({"--user", "bob"});
  uint16_t port = peerPort(*bob);
  ASSERT_NE(port, 0);
  struct Case {
    const char *name;
    std::vector<std::string> peerSteps;  // run after the INVITE arrived
    bool weHangUp;
    std::string peerSees;                // the peer's final state line
    int weSee;                           // status code (or method) of our final event
  };
  const Case cases[] = {
      {"callee refuses while ringing silently", {"answer $ 603"}, false, "", 603},
      {"callee refuses after 180", {"answer $ 180", "hangup $"}, false, "", 603},
      {"caller cancels before any answer", {}, true, "6 1 1", static_cast<int>(SipMethod::Cancel)},
      {"caller cancels after 180", {"answer $ 180"}, true, "6 1 1",
       static_cast<int>(SipMethod::Cancel)},
      {"caller ends after 200", {"answer $ 200"}, true, "6 1 3", static_cast<int>(SipMethod::Bye)},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int call = -1;
    ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
    const int before = disconnectedCount(call);
    // The peer numbers its calls from 0 and reuses an id once the call has ended.
    ASSERT_TRUE(bob->waitLine("EVT INCOMING 0 0"));
    const std::string peerCall = "0";
    for (std::string step : c.peerSteps) {
      step.replace(step.find('$'), 1, peerCall);
      ASSERT_EQ(bob->command(step), "OK") << step;
      if (step.find(" 180") != std::string::npos) {
        ASSERT_TRUE(m_log.waitCallState(call, InviteState::Early));
      }
      if (step.find(" 200") != std::string::npos) {
        ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
      }
    }
    if (c.weHangUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(hangupCall(call), kSuccess);
    }
    ASSERT_TRUE(m_log.waitFor([&] { return disconnectedCount(call) > before; }));
    EXPECT_EQ(lastEvent(call).statusCode, c.weSee);
    if (!c.peerSees.empty()) {
      EXPECT_TRUE(bob->waitLine("EVT STATE 0 " + c.peerSees)) << testing::PrintToString(bob->lines());
    }
    // Wait until both sides have freed the ids before the next round.
    ASSERT_TRUE(m_log.waitFor([&] { return callCount() == 0; }));
    ASSERT_TRUE(waitPeerInfo(*bob, 0, "ERR"));
    ++round;
    // Forget the peer's earlier lines by starting a fresh peer for the next case.
    bob = startPeer({"--user", "bob"});
    port = peerPort(*bob);
    ASSERT_NE(port, 0);
  }
  EXPECT_EQ(round, 5);
}

TEST_F(CallsTest, WeRefuseAnIncomingCall) {
  auto bob = startPeer({"--user", "bob"});
  ASSERT_NE(peerPort(*bob), 0);
  ASSERT_EQ(bob->command("call " + tcpUri("alice", m_tcpPort)), "CALL 0");
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }));
  const int call = m_log.incoming().front().second;
  ASSERT_EQ(answerCall(call, 180), kSuccess);
  ASSERT_EQ(answerCall(call, 603), kSuccess);
  EXPECT_TRUE(bob->waitLine("EVT STATE 0 6 1 603"));
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  EXPECT_EQ(lastEvent(call).source, EventSource::SentMessage);
  EXPECT_EQ(lastEvent(call).statusCode, 603);
}

// The peer transfers our call to carol: we call her from the same account, and the call with
// the peer goes on until the peer ends it.
TEST_F(CallsTest, IncomingReferCallsTheTargetAndTheCallGoesOn) {
  auto bob = startPeer({"--user", "bob", "--auto-answer"});
  auto carol = startPeer({"--user", "carol", "--auto-answer"});
  const uint16_t port = peerPort(*bob);
  const uint16_t carolPort = peerPort(*carol);
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  // The peer may send REFER only once our ACK has confirmed the call on its side too.
  ASSERT_TRUE(bob->waitLine("EVT STATE 0 5"));
  ASSERT_EQ(bob->command("xfer 0 " + tcpUri("carol", carolPort)), "OK");
  ASSERT_TRUE(carol->waitLine("EVT INCOMING 0 0"));
  EXPECT_TRUE(carol->waitLine("EVT STATE 0 5"));
  ASSERT_TRUE(m_log.waitFor([] { return callCount() == 2; }));
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_EQ(info.state, InviteState::Confirmed);
  EXPECT_TRUE(m_log.incoming().empty());
}

TEST_F(CallsTest, FifthIncomingInviteIsAnsweredBusyWithoutCallback) {
  auto bob = startPeer({"--user", "bob"});
  auto carol = startPeer({"--user", "carol"});
  ASSERT_NE(peerPort(*bob), 0);
  ASSERT_NE(peerPort(*carol), 0);
  for (int i = 0; i < kMaxCalls; ++i)
    ASSERT_EQ(bob->command("call " + tcpUri("alice", m_tcpPort)), "CALL " + std::to_string(i));
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() == 4; }));
  ASSERT_EQ(carol->command("call " + tcpUri("alice", m_tcpPort)), "CALL 0");
  EXPECT_TRUE(carol->waitLine("EVT STATE 0 6 1 486"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_log.incoming().size(), 4u);
}

// Attended transfer, sending side: the REFER to the SIPp peer names the call with carol.
TEST_F(CallsTest, AttendedTransferReferCarriesReplacesOfTheOtherCall) {
  testsupport::TempDir dir;
  auto carol = startPeer({"--user", "carol", "--auto-answer"});
  const uint16_t carolPort = peerPort(*carol);
  const uint16_t sippPort = freePort();
  std::vector<std::string> command = sippCommand(scenarioPath("uas_refer_replaces.xml"), sippPort);
  command.insert(command.end(), {"-t", "t1", "-m", "1", "-timeout", "20", "-timeout_error", "-nostdin"});
  PeerProcess sipp(command, dir / "sipp.log", dir.path());
  ASSERT_TRUE(waitListening(sippPort));
  int toSipp = -1;
  int toCarol = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", sippPort), &toSipp), kSuccess);
  ASSERT_EQ(makeCall(m_account, tcpUri("carol", carolPort), &toCarol), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(toSipp, InviteState::Confirmed));
  ASSERT_TRUE(m_log.waitCallState(toCarol, InviteState::Confirmed));
  EXPECT_EQ(transferReplaces(toSipp, toSipp, 0), kErrInvalidArgument);
  EXPECT_EQ(transferReplaces(toSipp, 3, 0), kErrSessionTerminated);
  ASSERT_EQ(transferReplaces(toSipp, toCarol, 0), kSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(hangupCall(toSipp), kSuccess);
  EXPECT_EQ(sipp.waitExit(std::chrono::seconds(20)), 0) << sipp.output();
}

// Attended transfer end to end through two more stacks: bob (whom we called) is asked to replace
// the call carol placed to us. Our Replaces names that incoming call with its tags the right
// way round, bob follows the REFER, carol takes the INVITE with Replaces over and ends her call
// with us, and bob's final NOTIFY tells us of the success.
TEST_F(CallsTest, AttendedTransferOfACallWeAnsweredEndToEnd) {
  auto bob = startPeer({"--user", "bob", "--auto-answer"});
  auto carol = startPeer({"--user", "carol", "--routable"});  // her From is where bob calls
  const uint16_t bobPort = peerPort(*bob);
  ASSERT_NE(bobPort, 0);
  ASSERT_NE(peerPort(*carol), 0);
  int toBob = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", bobPort), &toBob), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(toBob, InviteState::Confirmed));
  ASSERT_TRUE(bob->waitLine("EVT STATE 0 5"));
  ASSERT_EQ(carol->command("call " + tcpUri("alice", m_tcpPort)), "CALL 0");
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }));
  const int fromCarol = m_log.incoming().front().second;
  ASSERT_EQ(answerCall(fromCarol, 200), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(fromCarol, InviteState::Confirmed));
  ASSERT_TRUE(carol->waitLine("EVT STATE 0 5"));
  CallInfo answered;
  ASSERT_EQ(getCallInfo(fromCarol, &answered), kSuccess);
  EXPECT_NE(answered.localTag, answered.remoteTag);

  ASSERT_EQ(transferReplaces(toBob, fromCarol, 0), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(fromCarol, InviteState::Disconnected))  // carol's BYE
      << testing::PrintToString(bob->lines()) << testing::PrintToString(carol->lines());
  EXPECT_TRUE(carol->waitLine("EVT INCOMING 0 1"));
  ASSERT_TRUE(m_log.waitFor([&] {
    for (const auto &t : m_log.transfers())
      if (t.callId == toBob && t.final) return true;
    return false;
  }));
  const auto transfers = m_log.transfers();
  EXPECT_EQ(transfers.back().statusCode, 200);
  EXPECT_TRUE(carol->waitLine("EVT STATE 1 5"));
}

// Attended transfer, target side: an INVITE with Replaces naming our confirmed call with bob is
// answered at once and the call with bob ends.
TEST_F(CallsTest, InviteWithReplacesTakesOverTheNamedCall) {
  auto bob = startPeer({"--user", "bob", "--auto-answer"});
  const uint16_t port = peerPort(*bob);
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  ASSERT_FALSE(info.localTag.empty());
  ASSERT_FALSE(info.remoteTag.empty());
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 7010 RTP/AVP 0\r\n";
  auto inviteWith = [&](const std::string &replaces) {
    return "INVITE sip:alice@127.0.0.1:" + std::to_string(m_tcpPort) + ";transport=tcp SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-replaces-" + replaces.substr(0, 3) + "\r\n"
           "From: <sip:dave@127.0.0.1>;tag=dave1\r\n"
           "To: <sip:alice@127.0.0.1>\r\n"
           "Call-ID: replaces-test-" + replaces.substr(0, 3) + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:dave@127.0.0.1:5999;transport=tcp>\r\n"
           "Replaces: " + replaces + "\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  };
  // A Replaces that names no call of ours is refused with 481.
  std::string reply = rawExchange(m_tcpPort, inviteWith("nosuch;to-tag=a;from-tag=b"));
  EXPECT_EQ(reply.rfind("SIP/2.0 481", 0), 0u) << reply;
  reply = rawExchange(m_tcpPort, inviteWith(info.callIdHeader + ";to-tag=" + info.localTag +
                                              ";from-tag=" + info.remoteTag));
  EXPECT_NE(reply.find("SIP/2.0 200"), std::string::npos) << reply;
  EXPECT_TRUE(bob->waitLine("EVT STATE 0 6 1 3"));  // bob got our BYE
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
  EXPECT_EQ(m_log.incoming().size(), 1u);
}

// ---- baresip ----------------------------------------------------------------------------------

// A 30-second 8 kHz mono WAV file of silence: baresip ends a call when its source file ends.
std::filesystem::path writeTone(const std::filesystem::path &path) {
  EXPECT_EQ(platform::audio::writeWavFile(path.string(), {8000, std::vector<int16_t>(8000 * 30, 0)}), 0);
  return path;
}

class BaresipTest : public CallsTest {
 protected:
  // Starts baresip with auto-answer on a free port, no sound device (sine source, file sink).
  uint16_t startBaresip(const std::string &user, const std::vector<std::string> &commands = {}) {
    const uint16_t port = freePort(2);  // SIP, and TLS on the next port
    const int rtpBase = freePort(41);
    const auto dir = m_dir / user;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config")
        << "poll_method epoll\n"
        << "sip_listen 127.0.0.1:" << port << "\n"
        << "module_path /usr/lib/baresip/modules\n"
        << "module g711.so\nmodule aufile.so\nmodule account.so\n"
        << "module menu.so\n"
        << "audio_player aufile," << (dir / "out.wav").string() << "\n"
        << "audio_source aufile," << writeTone(dir / "tone.wav").string() << "\n"
        << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
        << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
    std::ofstream(dir / "accounts") << "<sip:" << user
                                    << "@127.0.0.1;transport=tcp>;regint=0;answermode=auto\n";
    std::vector<std::string> argv{"baresip", "-f", dir.string(), "-n", "127.0.0.1"};
    for (const auto &command : commands) {
      argv.push_back("-e");
      argv.push_back(command);
    }
    m_baresip.push_back(std::make_unique<PeerProcess>(argv, dir / "log.txt", dir));
    EXPECT_TRUE(waitListening(port)) << m_baresip.back()->output();
    return port;
  }
  void TearDown() override {
    destroy();
    m_baresip.clear();
  }
  testsupport::TempDir m_dir;
  std::vector<std::unique_ptr<PeerProcess>> m_baresip;
};

TEST_F(BaresipTest, OutgoingCallIsAutoAnsweredHeldResumedAndEnded) {
  const uint16_t port = startBaresip("bob");
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed)) << m_baresip.back()->output();
  ASSERT_TRUE(waitMedia(call, MediaStatus::Active));
  ASSERT_EQ(setHold(call), kSuccess);
  EXPECT_TRUE(waitMedia(call, MediaStatus::LocalHold));
  ASSERT_EQ(reinvite(call, kCallUnhold), kSuccess);
  EXPECT_TRUE(waitMedia(call, MediaStatus::Active));
  ASSERT_EQ(hangupCall(call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

TEST_F(BaresipTest, IncomingCallFromBaresip) {
  startBaresip("bob", {"/dial " + tcpUri("alice", m_tcpPort)});
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }, std::chrono::seconds(15)))
      << m_baresip.back()->output();
  const int call = m_log.incoming().front().second;
  CallInfo info;
  ASSERT_EQ(getCallInfo(call, &info), kSuccess);
  EXPECT_NE(info.remoteInfo.find("<sip:bob@127.0.0.1"), std::string::npos) << info.remoteInfo;
  ASSERT_EQ(answerCall(call, 180), kSuccess);
  ASSERT_EQ(answerCall(call, 200), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  EXPECT_TRUE(waitMedia(call, MediaStatus::Active));
  ASSERT_EQ(hangupCall(call), kSuccess);
}

TEST_F(BaresipTest, BlindTransferMovesBaresipToAThirdParty) {
  const uint16_t port = startBaresip("bob");
  auto carol = startPeer({"--user", "carol", "--auto-answer"});
  const uint16_t carolPort = peerPort(*carol);
  ASSERT_NE(carolPort, 0);
  int call = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("bob", port), &call), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));
  ASSERT_EQ(transfer(call, tcpUri("carol", carolPort)), kSuccess);
  EXPECT_TRUE(carol->waitLine("EVT INCOMING", std::chrono::seconds(15)))
      << m_baresip.back()->output();
  EXPECT_TRUE(carol->waitLine("EVT STATE 0 5", std::chrono::seconds(15)));
}

}  // namespace
