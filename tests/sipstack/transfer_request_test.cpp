// Transfers the peer asks for: a REFER in a confirmed call is answered 202, the Refer-To is
// called (with its Replaces and the Referred-By), and the new call's progress reaches the
// transferor as NOTIFYs; REFERs we cannot follow are refused and place no call. The transferor
// is a plain TCP socket (so that every answer and NOTIFY is seen as sent); the third parties
// are real user agents: a second stack process and SIPp.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peer_process.h"
#include "raw_sip_peer.h"
#include "stack_fixture.h"
#include "support/temp_dir.h"
#include "test_ports.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40010 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string tcpUri(const std::string &user, uint16_t port) {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
}

uint16_t peerPort(InteractivePeer &peer) {
  if (!peer.waitLine("READY")) return 0;
  for (const std::string &line : peer.lines()) {
    if (line.rfind("READY ", 0) == 0) return static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  return 0;
}

std::string escaped(const std::string &text) {
  static const char *kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The transferor: a call to the stack over one TCP connection, requests in its dialog, and the
// stack's requests (NOTIFY, BYE) answered 200.
class Transferor {
 public:
  Transferor(uint16_t stackPort, std::string callId) : m_callId(std::move(callId)) {
    m_socket = RawSipSocket::open(RawSipSocket::Kind::Tcp, stackPort);
  }
  bool ok() const { return m_socket != nullptr; }

  // Sends the INVITE; the stack's answers arrive through receive().
  bool invite() {
    const std::string headers = "Content-Type: application/sdp\r\n";
    return send("INVITE", false, headers, kSdp);
  }
  // Reads responses up to the final one to the INVITE; on 200 acknowledges it.
  int finishInvite() {
    SipText reply;
    do reply = receiveResponse(); while (reply.statusCode() > 0 && reply.statusCode() < 200);
    if (reply.statusCode() == 200) {
      m_to = reply.header("To");
      send("ACK", true, {}, {}, 1);
    }
    return reply.statusCode();
  }
  // The To of the stack's provisional answer (its tag), for requests in the early dialog.
  bool takeEarlyTag() {
    SipText reply;
    do reply = receiveResponse(); while (reply.statusCode() == 100);
    if (reply.statusCode() != 180) return false;
    m_to = reply.header("To");
    return true;
  }
  // Sends a request in the dialog (without a To tag when `outside`); its final response.
  SipText request(const std::string &method, const std::string &headers, bool outside = false) {
    if (!send(method, !outside, headers, {})) return {};
    SipText reply;
    do reply = receiveResponse(); while (reply.statusCode() > 0 && reply.statusCode() < 200);
    return reply;
  }
  SipText refer(const std::string &referTo, const std::string &more = {}) {
    return request("REFER", "Refer-To: " + referTo + "\r\nReferred-By: <sip:mallory@127.0.0.1>\r\n" + more);
  }
  // The stack's NOTIFYs, each answered 200, until one terminates the subscription or none
  // comes within `timeout`.
  std::vector<SipText> notifiesUntilTerminated(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::vector<SipText> out;
    while (true) {
      SipText notify = nextNotify(timeout);
      if (notify.text.empty()) break;
      out.push_back(notify);
      if (notify.header("Subscription-State").rfind("terminated", 0) == 0) break;
    }
    return out;
  }
  // The stack's next NOTIFY (answered 200), also one that came while we waited for a response.
  SipText nextNotify(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (it->method() != "NOTIFY") continue;
      SipText notify = *it;
      m_pending.erase(it);
      return notify;
    }
    return receiveRequest("NOTIFY", timeout);
  }
  // Any request the stack sends within `timeout` (answered 200), or an empty text.
  SipText receiveRequest(const std::string &method, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      SipText message = m_socket->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (message.text.empty()) break;
      if (!message.isRequest()) continue;
      answer200(message);
      if (message.method() == method) return message;
    }
    return {};
  }
  bool hangUp() { return request("BYE", {}).statusCode() == 200; }
  void setTo(const std::string &to) { m_to = to; }

 private:
  bool send(const std::string &method, bool inDialog, const std::string &headers, const std::string &body,
            unsigned cseq = 0) {
    const unsigned number = cseq ? cseq : ++m_cseq;
    std::string text = method + " sip:alice@{stack};transport=TCP SIP/2.0\n"
                       "Via: SIP/2.0/TCP {host}:{port};branch={branch}\nMax-Forwards: 70\n"
                       "From: <sip:mallory@{host}>;tag=xferor\n"
                       "To: " + (inDialog && !m_to.empty() ? m_to : std::string("<sip:alice@{stack}>")) + "\n"
                       "Call-ID: {callid}\nCSeq: " + std::to_string(number) + " " + method + "\n"
                       "Contact: <sip:mallory@{host}:{port};transport=tcp>\n" + headers +
                       "Content-Length: {len}\n\n" + body;
    return m_socket->send(fillTemplate(text, m_socket->host(), m_socket->port(), "TCP",
                                       m_socket->stackAddress(), m_callId));
  }
  SipText receiveResponse() {
    while (true) {
      SipText message = m_socket->receive();
      if (message.text.empty() || !message.isRequest()) return message;
      answer200(message);
      m_pending.push_back(message);
    }
  }
  void answer200(const SipText &request) {
    std::string reply = "SIP/2.0 200 OK\r\n";
    for (const auto &via : request.headers("Via")) reply += "Via: " + via + "\r\n";
    reply += "From: " + request.header("From") + "\r\nTo: " + request.header("To") +
             "\r\nCall-ID: " + request.header("Call-ID") + "\r\nCSeq: " + request.header("CSeq") +
             "\r\nContent-Length: 0\r\n\r\n";
    m_socket->send(reply);
  }

  std::unique_ptr<RawSipSocket> m_socket;
  std::string m_callId;
  std::string m_to;
  unsigned m_cseq = 0;
  std::vector<SipText> m_pending;
};

class TransferRequestTest : public AliceStackTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(startStack(m_log, StackConfig{}, &m_tcpPort, &m_udpPort, true), kSuccess);
    AccountConfig account;
    account.id = "\"Alice Example\" <sip:alice@127.0.0.1>";
    ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
  }
  // A confirmed call from a new transferor; its id in *call.
  std::unique_ptr<Transferor> connectedTransferor(int *call) {
    static int serial = 0;
    auto transferor = std::make_unique<Transferor>(m_tcpPort, "xfer-call-" + std::to_string(++serial));
    const size_t known = m_log.incoming().size();
    EXPECT_TRUE(transferor->ok() && transferor->invite());
    EXPECT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() == known + 1; }));
    if (m_log.incoming().size() != known + 1) return nullptr;
    *call = m_log.incoming().back().second;
    EXPECT_EQ(answerCall(*call, 200), kSuccess);
    EXPECT_EQ(transferor->finishInvite(), 200);
    EXPECT_TRUE(m_log.waitCallState(*call, InviteState::Confirmed));
    return transferor;
  }
  // Carol: a second stack process that answers when told (at once with `autoAnswer`); her SIP
  // port in *port, 0 when she did not come up.
  static std::unique_ptr<InteractivePeer> startCarol(uint16_t *port, bool autoAnswer = false) {
    std::vector<std::string> args{stackPeerPath(), "--user", "carol"};
    if (autoAnswer) args.push_back("--auto-answer");
    auto carol = std::make_unique<InteractivePeer>(args);
    *port = peerPort(*carol);
    return carol;
  }
  // A transferor's confirmed call whose REFER to carol was taken (202), carol ringing with the
  // new call.
  struct RingingTransfer {
    std::unique_ptr<InteractivePeer> carol;
    uint16_t carolPort = 0;
    int old = -1;  // the transferor's call
    std::unique_ptr<Transferor> transferor;
    std::string target;  // carol, as the Refer-To names her
  };
  void transferToRingingCarol(RingingTransfer *t) {
    t->carol = startCarol(&t->carolPort);
    ASSERT_NE(t->carolPort, 0);
    t->transferor = connectedTransferor(&t->old);
    ASSERT_TRUE(t->transferor);
    t->target = "<" + tcpUri("carol", t->carolPort) + ">";
    ASSERT_EQ(t->transferor->refer(t->target).statusCode(), 202);
    ASSERT_TRUE(t->carol->waitLine("EVT INCOMING 0 0"));
  }
  // Ids of calls we placed (role Caller) that the application heard of since `from` events.
  std::vector<int> placedCalls(size_t from = 0) {
    std::vector<int> ids;
    const auto calls = m_log.calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].event.state == InviteState::Calling &&
          std::find(ids.begin(), ids.end(), calls[i].callId) == ids.end())
        ids.push_back(calls[i].callId);
    }
    return ids;
  }
  InviteState stateOf(int call) {
    CallInfo info;
    return getCallInfo(call, &info) == kSuccess ? info.state : InviteState::Null;
  }
  // The last INVITE we sent to `user`.
  std::string sentInvite(const std::string &user) {
    std::string last;
    for (const auto &text : m_log.sentMessages()) {
      if (text.rfind("INVITE sip:" + user + "@", 0) == 0) last = text;
    }
    return last;
  }
  testsupport::TempDir m_dir;
};

// The transfer Linphone and other phones ask for: the third party rings and answers, the
// transferor hears 100, 180 and 200 as NOTIFYs, then hangs up; the new call stays.
TEST_F(TransferRequestTest, ReferIsFollowedAndItsProgressNotified) {
  uint16_t carolPort = 0;
  auto carol = startCarol(&carolPort);
  ASSERT_NE(carolPort, 0);
  int old = -1;
  auto transferor = connectedTransferor(&old);
  ASSERT_TRUE(transferor);
  const size_t mark = m_log.calls().size();
  const SipText accepted = transferor->refer("<" + tcpUri("carol", carolPort) + ">");
  ASSERT_EQ(accepted.statusCode(), 202) << accepted.text;
  ASSERT_TRUE(carol->waitLine("EVT INCOMING 0 0"));
  // Each NOTIFY is answered before the next state comes (libre sends one at a time and folds
  // what changed meanwhile into the next).
  std::vector<SipText> notifies{transferor->nextNotify()};
  ASSERT_EQ(carol->command("answer 0 180"), "OK");
  notifies.push_back(transferor->nextNotify());
  ASSERT_EQ(carol->command("answer 0 200"), "OK");
  for (const SipText &n : transferor->notifiesUntilTerminated()) notifies.push_back(n);
  ASSERT_EQ(notifies.size(), 3u);
  std::vector<std::string> frags;
  for (const auto &n : notifies) {
    EXPECT_EQ(n.header("Event").rfind("refer", 0), 0u) << n.text;
    EXPECT_EQ(n.header("Content-Type"), "message/sipfrag;version=2.0") << n.text;
    frags.push_back(n.body());
  }
  EXPECT_EQ(frags.front(), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(frags.back(), "SIP/2.0 200 OK\r\n") << testing::PrintToString(frags);
  EXPECT_EQ(frags[1], "SIP/2.0 180 Ringing\r\n");
  EXPECT_EQ(notifies[1].header("Subscription-State").rfind("active", 0), 0u);
  EXPECT_EQ(notifies.front().header("Subscription-State").rfind("active", 0), 0u);
  EXPECT_EQ(notifies.back().header("Subscription-State"), "terminated;reason=noresource");

  // The new call is an ordinary outgoing call of alice's account, with the Referred-By.
  const std::vector<int> placed = placedCalls(mark);
  ASSERT_EQ(placed.size(), 1u);
  const int fresh = placed.front();
  EXPECT_NE(fresh, old);
  ASSERT_TRUE(m_log.waitCallState(fresh, InviteState::Confirmed));
  CallInfo info;
  ASSERT_EQ(getCallInfo(fresh, &info), kSuccess);
  EXPECT_EQ(info.role, CallRole::Caller);
  EXPECT_EQ(info.remoteInfo, "<" + tcpUri("carol", carolPort) + ">");
  const std::string invite = sentInvite("carol");
  EXPECT_NE(invite.find("Referred-By: <sip:mallory@127.0.0.1>\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("From: \"Alice Example\" <sip:alice@127.0.0.1>"), std::string::npos) << invite;
  EXPECT_EQ(invite.find("Replaces:"), std::string::npos) << invite;
  EXPECT_TRUE(carol->waitLine("EVT MEDIA 0"));

  // The transferor's BYE ends the old call only.
  ASSERT_TRUE(transferor->hangUp());
  ASSERT_TRUE(m_log.waitCallState(old, InviteState::Disconnected));
  EXPECT_EQ(stateOf(fresh), InviteState::Confirmed);
  ASSERT_EQ(hangupCall(fresh), kSuccess);
  EXPECT_TRUE(carol->waitLine("EVT STATE 0 6"));
}

// The transferor hangs up while the target still rings (as some phones do right after the
// 202): the old call ends, the new one goes on and its outcome is still notified on the dialog.
// A transfer still ringing when the stack is destroyed ends with it (its REFER in compact form).
TEST_F(TransferRequestTest, TransferorLeavingEarlyAndDestroyWhileRinging) {
  RingingTransfer ringing;
  ASSERT_NO_FATAL_FAILURE(transferToRingingCarol(&ringing));
  auto &[carol, carolPort, old, transferor, target] = ringing;
  ASSERT_EQ(transferor->nextNotify().body(), "SIP/2.0 100 Trying\r\n");
  ASSERT_TRUE(transferor->hangUp());
  ASSERT_TRUE(m_log.waitCallState(old, InviteState::Disconnected));
  ASSERT_EQ(carol->command("answer 0 200"), "OK");
  const std::vector<SipText> rest = transferor->notifiesUntilTerminated();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().body(), "SIP/2.0 200 OK\r\n");
  ASSERT_TRUE(m_log.waitFor([] { return callCount() == 1; }));

  // Compact header names (r: Refer-To, b: Referred-By) read as the long ones.
  int second = -1;
  auto another = connectedTransferor(&second);
  ASSERT_TRUE(another);
  ASSERT_EQ(another->request("REFER", "r: " + target + "\r\nb: <sip:eve@127.0.0.1>\r\n").statusCode(), 202);
  ASSERT_TRUE(carol->waitLine("EVT INCOMING 0 1"));
  EXPECT_NE(sentInvite("carol").find("Referred-By: <sip:eve@127.0.0.1>\r\n"), std::string::npos);
  EXPECT_EQ(callCount(), 3);
  destroy();
}

// A third party that refuses: the transferor hears the refusal, and the call with it goes on.
TEST_F(TransferRequestTest, RefusedTargetIsNotifiedAndTheCallStays) {
  uint16_t sippPort = 0;
  bool listening = false;
  auto sipp = startSippServer("uas_busy.xml", m_dir.path(), &sippPort, &listening);
  ASSERT_TRUE(listening) << sipp->output();
  int old = -1;
  auto transferor = connectedTransferor(&old);
  ASSERT_TRUE(transferor);
  ASSERT_EQ(transferor->refer("<" + tcpUri("bob", sippPort) + ">").statusCode(), 202);
  const std::vector<SipText> notifies = transferor->notifiesUntilTerminated();
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_EQ(notifies.front().body(), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(notifies.back().body(), "SIP/2.0 486 Busy Here\r\n");
  EXPECT_EQ(notifies.back().header("Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(sipp->waitExit(std::chrono::seconds(20)), 0) << sipp->output();
  EXPECT_EQ(stateOf(old), InviteState::Confirmed);
  ASSERT_TRUE(m_log.waitFor([] { return callCount() == 1; }));
  ASSERT_TRUE(transferor->hangUp());
}

// Attended transfer by the far end: the Refer-To's Replaces goes into our INVITE, and the third
// party (a second stack) replaces the call it names with the new one.
TEST_F(TransferRequestTest, RefersReplacesReachesTheThirdParty) {
  uint16_t carolPort = 0;
  auto carol = startCarol(&carolPort, true);
  ASSERT_NE(carolPort, 0);
  int toCarol = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("carol", carolPort), &toCarol), kSuccess);
  ASSERT_TRUE(m_log.waitCallState(toCarol, InviteState::Confirmed));
  ASSERT_TRUE(carol->waitLine("EVT STATE 0 5"));
  CallInfo named;
  ASSERT_EQ(getCallInfo(toCarol, &named), kSuccess);
  // As carol sees the call: her tag is the To tag, ours the From tag.
  const std::string replaces = named.callIdHeader + ";to-tag=" + named.remoteTag + ";from-tag=" + named.localTag;
  int old = -1;
  auto transferor = connectedTransferor(&old);
  ASSERT_TRUE(transferor);
  const size_t mark = m_log.calls().size();
  const SipText accepted = transferor->refer("<" + tcpUri("carol", carolPort) + "?Replaces=" + escaped(replaces) +
                                             "&Require=replaces>");
  ASSERT_EQ(accepted.statusCode(), 202) << accepted.text;
  const std::vector<SipText> notifies = transferor->notifiesUntilTerminated();
  ASSERT_FALSE(notifies.empty());
  EXPECT_EQ(notifies.back().body(), "SIP/2.0 200 OK\r\n");
  const std::string invite = sentInvite("carol");
  EXPECT_NE(invite.find("Replaces: " + replaces + "\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("Require: replaces\r\n"), std::string::npos) << invite;
  const std::vector<int> placed = placedCalls(mark);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(m_log.waitCallState(placed.front(), InviteState::Confirmed));
  // Carol ended the call the Replaces named.
  EXPECT_TRUE(m_log.waitCallState(toCarol, InviteState::Disconnected));
  EXPECT_EQ(stateOf(old), InviteState::Confirmed);
}

// REFERs that cannot be followed get an answer that says why and place no call; the call they
// came in goes on.
TEST_F(TransferRequestTest, UnusableRefersAreRefusedWithoutACall) {
  const struct {
    const char *name;
    std::string headers;  // complete lines of the REFER beyond the usual
    int code;
  } cases[] = {
      {"no Refer-To", "Referred-By: <sip:mallory@127.0.0.1>\r\n", 400},
      {"two Refer-To", "Refer-To: <sip:a@127.0.0.1>\r\nRefer-To: <sip:b@127.0.0.1>\r\n", 400},
      {"tel URI", "Refer-To: <tel:+4930123456>\r\n", 403},
      {"http URI", "Refer-To: <http://example.com/>\r\n", 403},
      {"unclosed angle bracket", "Refer-To: <sip:carol@127.0.0.1\r\n", 400},
      {"no host", "Refer-To: <sip:>\r\n", 400},
      {"broken escape in Replaces", "Refer-To: <sip:carol@127.0.0.1?Replaces=abc%2>\r\n", 400},
      {"line break in Replaces", "Refer-To: <sip:carol@127.0.0.1?Replaces=a%0D%0AEvil:%20yes>\r\n", 400},
      {"blank in the URI", "Refer-To: <sip:car ol@127.0.0.1>\r\n", 400},
  };
  int old = -1;
  auto transferor = connectedTransferor(&old);
  ASSERT_TRUE(transferor);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = m_log.calls().size();
    const SipText reply = transferor->request("REFER", c.headers);
    EXPECT_EQ(reply.statusCode(), c.code) << reply.text;
    EXPECT_TRUE(placedCalls(mark).empty());
    EXPECT_EQ(callCount(), 1);
    EXPECT_EQ(stateOf(old), InviteState::Confirmed);
  }
  // A REFER outside any dialog is declined as before.
  Transferor stranger(m_tcpPort, "xfer-outside");
  ASSERT_TRUE(stranger.ok());
  const SipText outside = stranger.request("REFER", "Refer-To: <sip:carol@127.0.0.1>\r\n", true);
  EXPECT_EQ(outside.statusCode(), 603) << outside.text;
  // A REFER in a dialog we do not know gets 481.
  stranger.setTo("<sip:alice@127.0.0.1>;tag=nosuchdialog");
  const SipText unknown = stranger.request("REFER", "Refer-To: <sip:carol@127.0.0.1>\r\n");
  EXPECT_EQ(unknown.statusCode(), 481) << unknown.text;
  EXPECT_EQ(callCount(), 1);
  ASSERT_TRUE(transferor->hangUp());
}

// A REFER in a call that is only ringing is refused.
TEST_F(TransferRequestTest, ReferBeforeTheAnswerIsRefused) {
  Transferor transferor(m_tcpPort, "xfer-early");
  ASSERT_TRUE(transferor.ok() && transferor.invite());
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }));
  const int call = m_log.incoming().back().second;
  ASSERT_EQ(answerCall(call, 180), kSuccess);
  ASSERT_TRUE(transferor.takeEarlyTag());
  const SipText reply = transferor.refer("<sip:carol@127.0.0.1>");
  EXPECT_EQ(reply.statusCode(), 403) << reply.text;
  EXPECT_EQ(callCount(), 1);
  EXPECT_EQ(stateOf(call), InviteState::Early);
  ASSERT_EQ(hangupCall(call, 486), kSuccess);
}

// While the first transfer's call is being placed a second REFER waits (491); without a free
// call slot a REFER is declined; with Refer-Sub: false the call goes without NOTIFYs.
TEST_F(TransferRequestTest, SecondReferFullSlotsAndNoSubscription) {
  // Carol never answers: our calls to her stay CALLING.
  RingingTransfer ringing;
  ASSERT_NO_FATAL_FAILURE(transferToRingingCarol(&ringing));
  auto &[carol, carolPort, old, transferor, target] = ringing;
  EXPECT_EQ(transferor->refer(target).statusCode(), 491);
  EXPECT_EQ(callCount(), 2);

  // Refer-Sub: false from a second transferor: 202 saying so, a call, no NOTIFY.
  int second = -1;
  auto quiet = connectedTransferor(&second);
  ASSERT_TRUE(quiet);
  const SipText accepted = quiet->refer(target, "Refer-Sub: false\r\n");
  ASSERT_EQ(accepted.statusCode(), 202) << accepted.text;
  EXPECT_EQ(accepted.header("Refer-Sub"), "false");
  ASSERT_TRUE(carol->waitLine("EVT INCOMING 0 1"));
  EXPECT_EQ(callCount(), 4);
  EXPECT_TRUE(quiet->receiveRequest("NOTIFY", std::chrono::milliseconds(500)).text.empty());

  // All four slots taken: the first transferor's next REFER (its first call ended meanwhile)
  // is declined and nothing breaks.
  ASSERT_EQ(carol->command("answer 0 486"), "OK");
  ASSERT_EQ(transferor->notifiesUntilTerminated().back().body(), "SIP/2.0 486 Busy Here\r\n");
  ASSERT_TRUE(m_log.waitFor([] { return callCount() == 3; }));
  int filler = -1;
  ASSERT_EQ(makeCall(m_account, tcpUri("carol", carolPort), &filler), kSuccess);
  ASSERT_EQ(callCount(), 4);
  const SipText full = transferor->refer(target);
  EXPECT_EQ(full.statusCode(), 603) << full.text;
  EXPECT_EQ(callCount(), 4);
  EXPECT_EQ(stateOf(old), InviteState::Confirmed);
}

}  // namespace
