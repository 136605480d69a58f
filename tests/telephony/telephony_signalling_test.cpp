// The telephony engine against real peers on loopback: kamailio with digest authentication
// (REGSTATE), SIPp (ring-back flag, busy, transfers, presence), and a second stack process
// (incoming and outgoing calls, the INCOMING text, CALLSTATE sequences, hold and resume).
#include "telephony/call_events.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "core/custom_events.h"
#include "platform/audio/wav_file.h"
#include "sipstack/peer_process.h"
#include "sipstack/sip_stack.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "telephony/account_registration.h"
#include "telephony/buddies.h"
#include "telephony/call_control.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony_harness.h"
#include "uichannel/ui_protocol.h"

using namespace telephonytest;
using sipstacktest::PeerProcess;

namespace {

constexpr const char *kPassword = "Tel-s3cret!";

bool HaveProgram(const char *name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string CallState(int callId, int state, int flag = 0) {
  return "CALLSTATE {\"playDialTone\":" + std::to_string(flag) + ",\"callId\":" + std::to_string(callId) +
         ",\"callState\":" + std::to_string(state) + "}";
}

// KALMI_REQUIRE_PREREQUISITE for helpers that return a value.
#define KALMI_REQUIRE_PREREQUISITE_PTR(ok)                                        \
  do {                                                                            \
    if (!(ok)) {                                                                  \
      if (::testsupport::strictPrerequisites()) ADD_FAILURE() << "missing: " #ok; \
      return nullptr;                                                             \
    }                                                                             \
  } while (0)

class SignallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_ui.ok());
    ASSERT_TRUE(StartLoopbackStack(&m_tcpPort, &m_udpPort));
  }
  void TearDown() override {
    DestroySipStack();
    CallsMap.Clear();
    SetSipTransportAddress("");
  }

  // An account without registration whose domain is 127.0.0.1:port, so that MakeCall reaches
  // the peer there.
  // Places a call and records it as the CALL request does, under the map's lock: a peer that
  // refuses at once may end the call before the entry is made, and the entry would then stay.
  static sipstack::Status placeCall(int &call, int account, const std::string &number) {
    auto lock = CallsMap.Lock();
    const sipstack::Status status = MakeCall(call, account, number, "tcp");
    if (status == sipstack::kSuccess) CallsMap.Add(call, number);
    return status;
  }
  int accountAt(uint16_t port) {
    sipstack::AccountConfig account;
    account.id = "\"Alice\" <sip:alice@127.0.0.1:" + std::to_string(port) + ">";
    int id = -1;
    EXPECT_EQ(sipstack::addAccount(account, true, &id), sipstack::kSuccess);
    return id;
  }

  std::unique_ptr<PeerProcess> startSipp(const std::string &scenario, uint16_t *port) {
    KALMI_REQUIRE_PREREQUISITE_PTR(HaveProgram("sipp"));
    bool listening = false;
    auto sipp = sipstacktest::startSippServer(scenario, m_dir.path(), port, &listening);
    EXPECT_TRUE(listening) << sipp->output();
    return sipp;
  }

  // Events from here on belong to the next call (call ids are reused).
  void markNextCall() { m_firstEvent = m_ui.events().size(); }
  // The CALLSTATE texts of one call since the mark, in order.
  std::vector<std::string> callStates(int callId) {
    std::vector<std::string> out;
    const std::string key = "\"callId\":" + std::to_string(callId) + ",";
    const auto events = m_ui.events();
    for (size_t i = m_firstEvent; i < events.size(); ++i) {
      if (events[i].rfind("CALLSTATE ", 0) == 0 && events[i].find(key) != std::string::npos) out.push_back(events[i]);
    }
    return out;
  }
  bool waitCallState(int callId, int state, int flag = 0) {
    const std::string wanted = CallState(callId, state, flag);
    return m_ui.waitFor([&](const std::vector<std::string> &events) {
      return std::find(events.begin() + static_cast<long>(std::min(m_firstEvent, events.size())), events.end(),
                       wanted) != events.end();
    });
  }
  size_t m_firstEvent = 0;

  RunLog m_log;
  testsupport::TempDir m_dir;
  UiClient m_ui;
  EventPump m_pump{m_ui, false};  // no sound server needed here
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
};

TEST_F(SignallingTest, RegistrationGivesOneRegstatePerOutcome) {
  KALMI_REQUIRE_PREREQUISITE(HaveProgram("kamailio"), "kamailio");
  uint16_t port = 0;
  auto kamailio = sipstacktest::startKamailioRegistrar(m_dir.path(), kPassword, &port);
  ASSERT_TRUE(kamailio);
  const uint16_t nobody = sipstacktest::freePort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char *name;
    std::string domain, transport, password;
    int status;
    const char *wire;  // transport the REGISTER went out on, as logged
  } cases[] = {
      {"tcp", at, "tcp", kPassword, 200, "to TCP"},
      {"udp", at, "udp", kPassword, 200, "to UDP"},
      {"UDP in capitals is UDP", at, "UDP", kPassword, 200, "to UDP"},
      {"wrong password", at, "tcp", "wrong", 401, "to TCP"},
      {"nobody listening", "127.0.0.1:" + std::to_string(nobody), "tcp", kPassword, 503, nullptr},
  };
  size_t seen = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int id = -1;
    ASSERT_EQ(RegisterAccount(id, "alice", c.password, c.domain, c.transport), sipstack::kSuccess);
    const std::string expected = "REGSTATE " + std::to_string(id) + " " + std::to_string(c.status);
    ASSERT_EQ(m_ui.waitEvent("REGSTATE ", ++seen), expected) << kamailio->output();
    if (c.wire) {
      EXPECT_NE(m_log.text().find(std::string(c.wire) + " 127.0.0.1:" + std::to_string(port)), std::string::npos);
    }
    // One outcome, one event: nothing more arrives for this account (the stack retries a failed
    // registration only much later).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(m_ui.eventsWith("REGSTATE ").size(), seen);
    ASSERT_EQ(UnregisterAccount(id), sipstack::kSuccess);
  }
  // The unregistration of the last successful account went out with Expires 0 and was answered.
  const std::string log = m_log.text();
  EXPECT_NE(log.find(";transport=tcp>;expires=0\r\n"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(log.find("response=\""), std::string::npos) << "digest responses are hidden";
  EXPECT_NE(log.find("Authorization: <hidden>"), std::string::npos);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(log.find("User-Agent: Norvel-NG/" + std::string(host) + "/1.0.19\r\n"), std::string::npos);
  EXPECT_NE(UnregisterAccount(0), sipstack::kSuccess) << "the account is gone";
  // A handler that runs after the account went logs the error and sends nothing.
  HandleRegState(m_ui.server(), m_ui.clients(), 0);
  EXPECT_EQ(m_ui.eventsWith("REGSTATE ").size(), seen);
}

// A registrar that closes the TCP connection right after each 200 (as a load balancer may): the
// page hears the 200s, and the closed connections, registered again at once and then a second
// later while the bindings stand, turn nothing into a failure. A failed re-registration does,
// one REGSTATE per outcome.
TEST_F(SignallingTest, RegstateShowsThe200sOfARegistrarClosingAfterEachAndEachFailureOnce) {
  KALMI_REQUIRE_PREREQUISITE(HaveProgram("kamailio"), "kamailio");
  uint16_t port = 0;
  auto kamailio =
      sipstacktest::startKamailioRegistrar(m_dir.path(), kPassword, &port, {"CLOSE_AFTER_BINDING"});
  ASSERT_TRUE(kamailio) << sipstacktest::kamailioOutput(m_dir.path());
  int id = -1;
  ASSERT_EQ(RegisterAccount(id, "alice", kPassword, "127.0.0.1:" + std::to_string(port), "tcp"),
            sipstack::kSuccess);
  const std::string prefix = "REGSTATE " + std::to_string(id) + " ";
  const auto countIn = [](const std::vector<std::string> &events, const std::string &event) {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  };
  const auto count = [&](const std::string &event) { return countIn(m_ui.events(), event); };
  const auto seen = [&](const std::string &event, size_t atLeast) {
    return [&, event, atLeast](const std::vector<std::string> &events) {
      return countIn(events, event) >= atLeast;
    };
  };
  ASSERT_TRUE(m_ui.waitFor(seen(prefix + "200", 3)))
      << ::testing::PrintToString(m_ui.eventsWith(prefix))
      << sipstacktest::kamailioOutput(m_dir.path());
  EXPECT_EQ(m_ui.eventsWith(prefix).size(), count(prefix + "200"))
      << ::testing::PrintToString(m_ui.eventsWith(prefix));

  kamailio->stop();
  ASSERT_TRUE(m_ui.waitFor(seen(prefix + "503", 1), std::chrono::seconds(20)))
      << ::testing::PrintToString(m_ui.eventsWith(prefix));
  const std::string failure = "Registration of account " + std::to_string(id) + ": 503";
  EXPECT_TRUE(WaitUntil([&] { return count(prefix + "503") == m_log.count(failure); },
                        std::chrono::seconds(5)))
      << count(prefix + "503") << " events for " << m_log.count(failure) << " failures";
  ASSERT_EQ(UnregisterAccount(id), sipstack::kSuccess);
}

TEST_F(SignallingTest, RingbackFlagOnlyForABareRinging) {
  const struct {
    const char *scenario;
    bool flagged;
  } cases[] = {{"uas_ring_answer.xml", true}, {"uas_early_media.xml", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    uint16_t port = 0;
    auto sipp = startSipp(c.scenario, &port);
    if (!sipp) return;
    markNextCall();
    const int account = accountAt(port);
    int call = -1;
    ASSERT_EQ(placeCall(call, account, "0301"), sipstack::kSuccess);
    ASSERT_TRUE(waitCallState(call, 5)) << sipp->output();
    const auto states = callStates(call);
    const auto flagged = std::count_if(states.begin(), states.end(), [](const std::string &s) {
      return s.find("\"playDialTone\":1") != std::string::npos;
    });
    EXPECT_EQ(flagged, c.flagged ? 1 : 0) << ::testing::PrintToString(states);
    if (c.flagged) {
      EXPECT_NE(std::find(states.begin(), states.end(), CallState(call, 3, 1)), states.end());
      EXPECT_EQ(m_log.count("RINGBACK_START !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"), 1u);
    }
    EXPECT_EQ(states.front(), CallState(call, 1));
    ASSERT_EQ(HangupCall(call), sipstack::kSuccess);
    ASSERT_TRUE(waitCallState(call, 6));
    EXPECT_EQ(callStates(call).back(), CallState(call, 6));
    ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
    sipp->waitExit(std::chrono::seconds(20));
    ASSERT_EQ(sipstack::deleteAccount(account), sipstack::kSuccess);
  }
}

TEST_F(SignallingTest, BusyEndsTheCallAndEmptiesTheMap) {
  uint16_t port = 0;
  auto sipp = startSipp("uas_busy.xml", &port);
  if (!sipp) return;
  int call = -1;
  ASSERT_EQ(placeCall(call, accountAt(port), "+49 30 486"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(call, 6)) << sipp->output();
  EXPECT_EQ(callStates(call).back(), CallState(call, 6));
  ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
  EXPECT_GE(m_log.count(" Data: RX "), 1u);
  EXPECT_NE(m_log.text().find("INVITE sip:030486@127.0.0.1:" + std::to_string(port) + ";transport=tcp SIP/2.0"),
            std::string::npos)
      << "the number is normalised and the account's domain used";
  EXPECT_EQ(sipp->waitExit(std::chrono::seconds(20)), 0) << sipp->output();
}

TEST_F(SignallingTest, BlindAndAttendedTransfersSendTheirRefers) {
  uint16_t port = 0;
  auto sipp = startSipp("uas_refer.xml", &port);
  if (!sipp) return;
  int call = -1;
  ASSERT_EQ(MakeCall(call, accountAt(port), "1", "tcp"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(call, 5)) << sipp->output();
  EXPECT_EQ(BlindTransfer(call, "target", "example.invalid;x=y", "tcp"), sipstack::kErrInvalidArgument);
  ASSERT_EQ(BlindTransfer(call, "target", "example.invalid", "tcp"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(call, 6)) << sipp->output();
  EXPECT_EQ(sipp->waitExit(std::chrono::seconds(20)), 0) << sipp->output();
  EXPECT_NE(m_log.text().find("Refer-To: <sip:target@example.invalid;transport=tcp>"), std::string::npos);

  // Attended: the REFER to the SIPp peer asks it to replace our call with the second peer.
  sipstacktest::InteractivePeer carol({sipstacktest::stackPeerPath(), "--user", "carol", "--auto-answer"});
  ASSERT_TRUE(carol.waitLine("READY "));
  uint16_t carolPort = 0;
  for (const auto &line : carol.lines()) {
    if (line.rfind("READY ", 0) == 0) carolPort = static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  auto refer = startSipp("uas_refer_replaces.xml", &port);
  markNextCall();
  int toSipp = -1, toCarol = -1;
  ASSERT_EQ(MakeCall(toSipp, accountAt(port), "2", "tcp"), sipstack::kSuccess);
  ASSERT_EQ(MakeCall(toCarol, accountAt(carolPort), "3", "tcp"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(toSipp, 5));
  ASSERT_TRUE(waitCallState(toCarol, 5));
  EXPECT_EQ(AttendedTransfer(toSipp, 9), sipstack::kErrInvalidArgument);
  ASSERT_EQ(AttendedTransfer(toSipp, toCarol), sipstack::kSuccess);
  // The peer checks Refer-To with Replaces and Require, declines, and waits for our BYE.
  ASSERT_TRUE(WaitUntil([&] { return m_log.count("SIP/2.0 603 Decline") > 0; }))
      << refer->output();
  ASSERT_EQ(HangupCall(toSipp), sipstack::kSuccess);
  EXPECT_EQ(refer->waitExit(std::chrono::seconds(20)), 0) << refer->output();
  ASSERT_EQ(HangupCall(toCarol), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(toCarol, 6));
}

TEST_F(SignallingTest, PresenceChangesReachTheUiAsBuddystate) {
  uint16_t port = 0;
  auto sipp = startSipp("uas_presence.xml", &port);
  if (!sipp) return;
  int id = -1;
  ASSERT_EQ(AddBuddy(id, "buddy", "127.0.0.1:" + std::to_string(port), "tcp"), sipstack::kSuccess);
  EXPECT_EQ(id, 0);
  ASSERT_FALSE(m_ui.waitEvent("BUDDYSTATE 0 In a meeting & busy").empty()) << sipp->output();
  const auto events = m_ui.eventsWith("BUDDYSTATE ");
  EXPECT_NE(std::find(events.begin(), events.end(), "BUDDYSTATE 0 Online"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "BUDDYSTATE 0 Offline"), events.end());
  ASSERT_EQ(DeleteBuddy(id), sipstack::kSuccess);
  EXPECT_EQ(DeleteBuddy(id), sipstack::kSuccess) << "an empty place deletes quietly";
  EXPECT_EQ(sipp->waitExit(std::chrono::seconds(20)), 0) << sipp->output();
  // A pending event for the deleted buddy is logged and sends nothing.
  const size_t before = m_ui.eventsWith("BUDDYSTATE ").size();
  HandleBuddyState(m_ui.server(), m_ui.clients(), id);
  SendEvent(m_ui.server(), m_ui.clients(), "MARK");
  ASSERT_FALSE(m_ui.waitEvent("MARK").empty());
  EXPECT_EQ(m_ui.eventsWith("BUDDYSTATE ").size(), before);
}

// A second stack process calls us and is called by us.
TEST_F(SignallingTest, CallsWithASecondStack) {
  sipstacktest::InteractivePeer bob({sipstacktest::stackPeerPath(), "--user", "4930777", "--display",
                                     "J\xc3\xbcrgen \\\"JJ\\\" M\xc3\xbcller", "--auto-answer"});
  ASSERT_TRUE(bob.waitLine("READY "));
  uint16_t bobPort = 0;
  for (const auto &line : bob.lines()) {
    if (line.rfind("READY ", 0) == 0) bobPort = static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  // Incoming: 180 at once, the caller's number and display name, CALLSTATE 2 then 5 on answer.
  const std::string reply = bob.command("call sip:alice@127.0.0.1:" + std::to_string(m_tcpPort) + ";transport=tcp");
  ASSERT_EQ(reply.rfind("CALL ", 0), 0u) << reply;
  const std::string incoming = m_ui.waitEvent("INCOMING ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(incoming, m, std::regex("INCOMING (-?\\d+) (\\d+) (.*)"))) << incoming;
  const int in = std::stoi(m[2].str());
  EXPECT_EQ(m[3].str(), "4930777 J\xc3\xbcrgen_\"JJ\"_M\xc3\xbcller");
  EXPECT_EQ(CallsMap.Find(in), std::optional<std::string>("4930777"));
  ASSERT_EQ(AnswerCall(in), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(in, 5));
  EXPECT_EQ(callStates(in).front(), CallState(in, 3)) << "the 180 is sent before the UI hears of the call";

  // Outgoing while the first call lasts; hold and resume; hang up both.
  int out = -1;
  markNextCall();
  ASSERT_EQ(placeCall(out, accountAt(bobPort), "0049 (0) 30-555"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(out, 5));
  const auto states = callStates(out);
  EXPECT_EQ(states.front(), CallState(out, 1));
  ASSERT_EQ(HoldCall(out), sipstack::kSuccess);
  sipstack::CallInfo info;
  ASSERT_TRUE(WaitUntil([&] {
    return sipstack::getCallInfo(out, &info) == sipstack::kSuccess &&
           info.mediaStatus == sipstack::MediaStatus::LocalHold;
  }));
  ASSERT_EQ(UnholdCall(out), sipstack::kSuccess);
  ASSERT_TRUE(WaitUntil([&] {
    return sipstack::getCallInfo(out, &info) == sipstack::kSuccess &&
           info.mediaStatus == sipstack::MediaStatus::Active;
  }));
  ASSERT_EQ(HangupCall(out), sipstack::kSuccess);
  CallsMap.EraseAndReleaseDevice(out);
  ASSERT_TRUE(waitCallState(out, 6));
  EXPECT_EQ(CallsMap.Size(), 1u);
  ASSERT_EQ(HangupCall(in), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(in, 6));
  ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
  EXPECT_GE(m_log.count("pjsua_set_null_snd_dev() -------------------"), 1u);
  // A rejected incoming call ends with 6 at once.
  ASSERT_EQ(bob.command("call sip:alice@127.0.0.1:" + std::to_string(m_tcpPort) + ";transport=tcp").rfind("CALL ", 0),
            0u);
  const std::string second = m_ui.waitEvent("INCOMING ", 2);
  ASSERT_TRUE(std::regex_match(second, m, std::regex("INCOMING (-?\\d+) (\\d+) (.*)"))) << second;
  const int rejected = std::stoi(m[2].str());
  markNextCall();
  ASSERT_EQ(RejectCall(rejected), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(rejected, 6));
}

// baresip is called by us (and receives our digits) and calls us.
TEST_F(SignallingTest, CallsWithBaresipAndDigitsItReceives) {
  KALMI_REQUIRE_PREREQUISITE(HaveProgram("baresip"), "baresip");
  const std::string silence = (m_dir / "silence.wav").string();
  ASSERT_EQ(platform::audio::writeWavFile(silence, {8000, std::vector<int16_t>(8000 * 30, 0)}), 0);
  uint16_t port = 0;
  auto bob = sipstacktest::startBaresip(m_dir / "bob", "0301", "aufile," + (m_dir / "bob.wav").string(), silence,
                                        {}, &port);
  ASSERT_TRUE(bob);
  markNextCall();
  int out = -1;
  ASSERT_EQ(placeCall(out, accountAt(port), "0049 30 1"), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(out, 5)) << bob->output();
  ASSERT_TRUE(WaitUntil([&] {
    sipstack::CallInfo info;
    return sipstack::getCallInfo(out, &info) == sipstack::kSuccess &&
           info.mediaStatus == sipstack::MediaStatus::Active;
  }));
  EXPECT_EQ(SendDtmf(out, "12x"), sipstack::kErrInvalidArgument);
  ASSERT_EQ(SendDtmf(out, "19#*"), sipstack::kSuccess);
  EXPECT_TRUE(WaitUntil([&] { return sipstacktest::baresipReceivedDigits(bob->output()).size() >= 4; }));
  EXPECT_EQ(sipstacktest::baresipReceivedDigits(bob->output()), "19#*") << bob->output();
  ASSERT_EQ(HangupCall(out), sipstack::kSuccess);
  CallsMap.EraseAndReleaseDevice(out);
  ASSERT_TRUE(waitCallState(out, 6));

  // Incoming from baresip: the user part of its URI is the number.
  uint16_t carolPort = 0;
  auto carol = sipstacktest::startBaresip(m_dir / "carol", "carol", "aufile," + (m_dir / "carol.wav").string(),
                                          silence,
                                          {"/dial sip:alice@127.0.0.1:" + std::to_string(m_tcpPort) + ";transport=tcp"},
                                          &carolPort);
  ASSERT_TRUE(carol);
  const std::string incoming = m_ui.waitEvent("INCOMING ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(incoming, m, std::regex("INCOMING (-?\\d+) (\\d+) carol (.*)"))) << incoming;
  const int in = std::stoi(m[2].str());
  markNextCall();
  ASSERT_EQ(AnswerCall(in), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(in, 5)) << carol->output();
  ASSERT_EQ(HangupCall(in), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(in, 6));
  ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
}

// baresip with an account at a registrar and its TCP control channel (netstring-framed JSON
// commands and events), driven as a user would drive it.
class ControlledBaresip {
 public:
  ControlledBaresip(const std::filesystem::path &dir, const std::string &user, uint16_t registrar,
                    const std::string &transport, const std::string &silence, bool autoAnswer) {
    const uint16_t port = sipstacktest::freePort(2);  // SIP, and TLS on the next port
    const uint16_t control = sipstacktest::freePort();
    const int rtpBase = sipstacktest::freePort(41);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << "poll_method epoll\nsip_listen 127.0.0.1:" << port << "\n"
                                  << "module_path /usr/lib/baresip/modules\n"
                                  << "module g711.so\nmodule aufile.so\nmodule account.so\nmodule menu.so\n"
                                  << "module ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << control << "\n"
                                  << "audio_player aufile," << (dir / "out.wav").string() << "\n"
                                  << "audio_source aufile," << silence << "\n"
                                  << "audio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                  << "rtp_ports " << rtpBase << "-" << rtpBase + 40 << "\n";
    std::ofstream(dir / "accounts") << "<sip:" << user << "@127.0.0.1:" << registrar << ";transport=" << transport
                                    << ">;auth_pass="
                                    << kPassword << ";regint=600" << (autoAnswer ? ";answermode=auto" : "") << "\n";
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"baresip", "-f", dir.string(), "-n", "127.0.0.1"}, dir / "log.txt", dir);
    if (!sipstacktest::waitListening(control)) return;
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(control);
    if (connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~ControlledBaresip() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  void send(const std::string &command, const std::string &params) {
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    const std::string frame = std::to_string(json.size()) + ":" + json + ",";
    (void)!write(m_fd, frame.data(), frame.size());
  }
  // Waits for an event of `type` after those already taken.
  bool waitEvent(const std::string &type, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t at = m_buffer.find("\"type\":\"" + type + "\"", m_taken);
      if (at != std::string::npos) {
        m_taken = at + type.size();
        return true;
      }
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Its registration was answered 200 (as its log says; the event may come before we connect).
  bool registered() const { return m_process->output().find("} 200 OK") != std::string::npos; }
  // What it said: its events and answers, and its log.
  std::string output() const { return m_buffer + "\n" + m_process->output(); }

 private:
  std::unique_ptr<PeerProcess> m_process;
  int m_fd = -1;
  std::string m_buffer;
  size_t m_taken = 0;
};

// baresip calls us through kamailio and transfers the call to carol (another baresip): we answer
// the REFER 202 and call carol from our account; the page sees the new call (CALLSTATE from
// CALLING to CONFIRMED, an entry with carol's number) beside the old one, which ends when the
// transferor hangs up. Over TCP and over UDP.
class FarEndTransferTest : public SignallingTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(FarEndTransferTest, TransferAskedByTheFarEndIsFollowedAndShown) {
  KALMI_REQUIRE_PREREQUISITE(HaveProgram("kamailio"), "kamailio");
  KALMI_REQUIRE_PREREQUISITE(HaveProgram("baresip"), "baresip");
  const std::string transport = GetParam();
  const std::string silence = (m_dir / "silence.wav").string();
  ASSERT_EQ(platform::audio::writeWavFile(silence, {8000, std::vector<int16_t>(8000 * 60, 0)}), 0);
  uint16_t registrar = 0;
  auto kamailio = sipstacktest::startKamailioRegistrar(m_dir.path() / "kamailio", kPassword, &registrar);
  ASSERT_TRUE(kamailio) << sipstacktest::kamailioOutput(m_dir.path() / "kamailio");
  const std::string domain = "127.0.0.1:" + std::to_string(registrar);
  int account = -1;
  ASSERT_EQ(RegisterAccount(account, "alice", kPassword, domain, transport), sipstack::kSuccess);
  ASSERT_EQ(m_ui.waitEvent("REGSTATE "), "REGSTATE " + std::to_string(account) + " 200");
  ControlledBaresip carol(m_dir / "carol", "carol", registrar, transport, silence, true);
  ControlledBaresip bob(m_dir / "bob", "bob", registrar, transport, silence, false);
  ASSERT_TRUE(carol.ok() && bob.ok());
  ASSERT_TRUE(WaitUntil([&] { return carol.registered() && bob.registered(); })) << carol.output() << bob.output();

  bob.send("dial", "sip:alice@" + domain + ";transport=" + transport);
  const std::string incoming = m_ui.waitEvent("INCOMING ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(incoming, m, std::regex("INCOMING (-?\\d+) (\\d+) bob (.*)"))) << incoming;
  const int old = std::stoi(m[2].str());
  ASSERT_EQ(AnswerCall(old), sipstack::kSuccess);
  ASSERT_TRUE(waitCallState(old, 5));
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED")) << bob.output();

  markNextCall();
  bob.send("transfer", "sip:carol@" + domain + ";transport=" + transport);
  ASSERT_TRUE(carol.waitEvent("CALL_ESTABLISHED")) << carol.output() << bob.output();
  // The new call: its own id, CALLING first and CONFIRMED, with carol's number in CallsMap.
  int fresh = -1;
  ASSERT_TRUE(m_ui.waitFor([&](const std::vector<std::string> &events) {
    for (size_t i = m_firstEvent; i < events.size(); ++i) {
      std::smatch s;
      if (std::regex_match(events[i], s, std::regex(R"(CALLSTATE \{"playDialTone":\d,"callId":(\d+),"callState":1\})")))
        fresh = std::stoi(s[1].str());
    }
    return fresh >= 0;
  })) << ::testing::PrintToString(m_ui.events());
  EXPECT_NE(fresh, old);
  ASSERT_TRUE(waitCallState(fresh, 5)) << ::testing::PrintToString(callStates(fresh));
  EXPECT_EQ(CallsMap.Find(fresh).value_or("none"), "carol");
  EXPECT_EQ(CallsMap.Find(old).value_or("none"), "bob");
  // CALLING, EARLY when carol rings (with the ring-back flag for her bare 180), CONNECTING,
  // CONFIRMED: as for a call the page placed.
  const auto states = callStates(fresh);
  EXPECT_EQ(states.front(), CallState(fresh, 1));
  EXPECT_EQ(states.back(), CallState(fresh, 5));
  EXPECT_NE(std::find(states.begin(), states.end(), CallState(fresh, 4)), states.end());
  // Its audio is connected like any call's.
  EXPECT_TRUE(WaitUntil([&] {
    sipstack::CallInfo info;
    return sipstack::getCallInfo(fresh, &info) == sipstack::kSuccess &&
           info.mediaStatus == sipstack::MediaStatus::Active && info.confSlot > 0;
  }));
  // The transferor heard the final 200 and ends its call with us (or we end it for it).
  const bool bobHungUp = bob.waitEvent("CALL_CLOSED", std::chrono::seconds(5));
  EXPECT_TRUE(bobHungUp) << bob.output();
  if (!bobHungUp) bob.send("hangup", "");
  ASSERT_TRUE(waitCallState(old, 6)) << bob.output();
  EXPECT_EQ(callStates(old), std::vector<std::string>{CallState(old, 6)});
  EXPECT_EQ(m_log.count("transfer to sip:carol@" + domain + ";transport=" + transport + " accepted"), 1u);
  EXPECT_NE(m_log.text().find("SIP/2.0 200 OK\r\n"), std::string::npos);
  // The NOTIFYs went to the transferor through kamailio over the call's transport.
  const std::string wire = transport == "udp" ? "UDP" : "TCP";
  EXPECT_NE(m_log.text().find("bytes to " + wire + " 127.0.0.1:" + std::to_string(registrar) + ":\nNOTIFY sip:"),
            std::string::npos);
  sipstack::CallInfo info;
  ASSERT_EQ(sipstack::getCallInfo(fresh, &info), sipstack::kSuccess);
  EXPECT_EQ(info.state, sipstack::InviteState::Confirmed);
  ASSERT_EQ(HangupCall(fresh), sipstack::kSuccess);
  CallsMap.EraseAndReleaseDevice(fresh);
  ASSERT_TRUE(waitCallState(fresh, 6));
  ASSERT_TRUE(WaitUntil([] { return CallsMap.Size() == 0; }));
  ASSERT_EQ(UnregisterAccount(account), sipstack::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Transports, FarEndTransferTest, ::testing::Values("tcp", "udp"));

}  // namespace
