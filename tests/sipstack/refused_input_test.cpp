// Input from the network that the stack must refuse, sent over plain sockets: each malformed
// request gets its one response (or none) without reaching the application or taking a call
// slot, and a normal call works afterwards; as the caller, responses with impossible status
// codes are ignored, a 2xx without Contact is acknowledged and ended, and a challenge to our
// hold that we cannot answer leaves no offer open.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>

#include "raw_sip_peer.h"
#include "stack_fixture.h"

using namespace sipstack;
using namespace sipstacktest;

namespace {

const std::string kInvite = R"(INVITE sip:alice@{stack};transport={transport} SIP/2.0
Via: SIP/2.0/{transport} {host}:{port};branch={branch}
Max-Forwards: 70
From: "Mallory" <sip:mallory@{host}>;tag={tag}
To: <sip:alice@{stack}>
Call-ID: {callid}
CSeq: 1 INVITE
Contact: <sip:mallory@{host}:{port};transport={transport}>
Content-Type: application/sdp
Content-Length: {len}

v=0
o=- 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 40000 RTP/AVP 0
a=rtpmap:0 PCMU/8000
)";

// The shape of RFC 4475's valid message "wsinv": headers folded over several lines (CSeq among
// them), blanks around colons, compact header names, and a To tag of no dialog of ours.
const std::string kFoldedInvite = R"(INVITE sip:alice@{stack};transport={transport} SIP/2.0
TO :
 <sip:alice@{stack}> ;   tag    = 1918181833n
from   : "J Rosenberg \\\""       <sip:mallory@{host}>
  ;
  tag = 98asjd8
MaX-fOrWaRdS: 0068
Call-ID: {callid}
Content-Length   : {len}
cseq: 0009
  INVITE
Via: SIP/2.0/{transport} {host}:{port};branch={branch}
s :
NewFangledHeader:   newfangled value
 continued newfangled value
UnknownHeaderWithUnusualValue: ;;,,;;,;
Content-Type: application/sdp
m:"Quoted string \"\"" <sip:mallory@{host}:{port};transport={transport}> ; newparam =
      newvalue ;
  secondparam ; q = 0.33

v=0
o=mhandley 29739 7272939 IN IP4 192.0.2.3
s=-
c=IN IP4 192.0.2.4
t=0 0
m=audio 49217 RTP/AVP 0
)";

const std::string kOptions = R"(OPTIONS sip:alice@{stack};transport={transport} SIP/2.0
Via: SIP/2.0/{transport} {host}:{port};branch={branch}
Max-Forwards: 70
From: <sip:probe@{host}>;tag={tag}
To: <sip:alice@{stack}>
Call-ID: {callid}
CSeq: 7 OPTIONS
Content-Length: 0

)";

// `base` with the first `from` replaced by `to`.
std::string edit(std::string base, const std::string &from, const std::string &to) {
  const size_t at = base.find(from);
  if (at != std::string::npos) base.replace(at, from.size(), to);
  return base;
}

std::string withoutBody(const std::string &invite) {
  const std::string head = invite.substr(0, invite.find("\n\n") + 2);
  return edit(head, "Content-Type: application/sdp\n", "");
}

struct RefusedRequest {
  const char *name;
  std::string message;
  int code;                   // 0: no response at all
  const char *header = "";    // a header the response must carry...
  const char *value = "";     // ...with this text in it
  bool datagramOnly = false;  // on a stream the length frames the message instead
};

std::vector<RefusedRequest> refusedRequests() {
  const std::string bare = withoutBody(kInvite);
  return {
      {"INVITE without Call-ID", edit(kInvite, "Call-ID: {callid}\n", ""), 400},
      {"Content-Length beyond the body", edit(kInvite, "Content-Length: {len}", "Content-Length: 900"),
       400, "", "", true},
      {"negative Content-Length", edit(bare, "Content-Length: {len}", "Content-Length: -5"), 400},
      {"Content-Length wrapping to zero",
       edit(bare, "Content-Length: {len}", "Content-Length: 4294967296"), 400},
      {"INVITE without To", edit(kInvite, "To: <sip:alice@{stack}>\n", ""), 400},
      {"CSeq method other than the request's", edit(kInvite, "CSeq: 1 INVITE", "CSeq: 1 BYE"), 400},
      {"duplicated Call-ID", edit(kInvite, "Call-ID: {callid}\n", "Call-ID: {callid}\nCall-ID: other\n"),
       400},
      {"duplicated From",
       edit(kInvite, "To: ", "From: <sip:eve@{host}>;tag=second\nTo: "), 400},
      {"duplicated To", edit(kInvite, "To: <sip:alice@{stack}>\n",
                             "To: <sip:alice@{stack}>\nTo: <sip:bob@{stack}>\n"), 400},
      {"duplicated CSeq", edit(kInvite, "CSeq: 1 INVITE\n", "CSeq: 1 INVITE\nCSeq: 2 INVITE\n"), 400},
      {"unclosed quote", edit(kInvite, "From: \"Mallory\" <", "From: \"Mallory <"), 400},
      {"CSeq of 2^31", edit(kInvite, "CSeq: 1 INVITE", "CSeq: 2147483648 INVITE"), 400},
      {"CSeq wrapping past 2^32", edit(kInvite, "CSeq: 1 INVITE", "CSeq: 4294967297 INVITE"), 400},
      {"unknown required extension",
       edit(kInvite, "Max-Forwards: 70\n", "Max-Forwards: 70\nRequire: replaces, 100rel\n"), 420,
       "Unsupported", "100rel"},
      {"session interval below our minimum",
       edit(kInvite, "Max-Forwards: 70\n", "Max-Forwards: 70\nSupported: timer\nSession-Expires: 30\n"),
       422, "Min-SE", "90"},
      {"body that is not SDP",
       edit(kInvite, "Content-Type: application/sdp", "Content-Type: text/plain"), 415, "Accept",
       "application/sdp"},
      {"Request-URI with an unknown scheme",
       edit(kInvite, "INVITE sip:alice@{stack};transport={transport}", "INVITE im:alice@{stack}"),
       416},
      {"OPTIONS without Via", edit(kOptions, "Via: SIP/2.0/{transport} {host}:{port};branch={branch}\n", ""),
       0},
      {"INVITE without Via", edit(kInvite, "Via: SIP/2.0/{transport} {host}:{port};branch={branch}\n", ""),
       0},
      {"folded headers, To tag of no dialog", kFoldedInvite, 481},
      {"Contact without a SIP URI",
       edit(kInvite, "Contact: <sip:mallory@{host}:{port};transport={transport}>", "Contact: garbage"), 400},
  };
}

class RefusedInputTest : public AliceStackTest,
                         public ::testing::WithParamInterface<RawSipSocket::Kind> {
 protected:
  std::unique_ptr<RawSipSocket> openSocket() {
    const uint16_t port = GetParam() == RawSipSocket::Kind::Udp ? m_udpPort : m_tcpPort;
    return RawSipSocket::open(GetParam(), port);
  }
  std::string fill(const RawSipSocket &socket, const std::string &message, const std::string &callId) {
    return fillTemplate(message, socket.host(), socket.port(), socket.transport(),
                        socket.stackAddress(), callId);
  }
  // Sends `message`, then an OPTIONS; returns what arrived before the OPTIONS' answer (the stack
  // reads one socket in order, so everything the message caused comes first).
  std::vector<SipText> responsesTo(RawSipSocket &socket, const std::string &message,
                                   bool *probeAnswered) {
    static int serial = 0;
    const std::string probeId = "probe-" + std::to_string(++serial);
    EXPECT_TRUE(socket.send(fill(socket, message, "refused-" + std::to_string(serial))));
    EXPECT_TRUE(socket.send(fill(socket, kOptions, probeId)));
    std::vector<SipText> before;
    *probeAnswered = false;
    for (SipText reply = socket.receive(); !reply.text.empty(); reply = socket.receive()) {
      if (reply.header("Call-ID") == probeId) {
        *probeAnswered = reply.statusCode() == 200;
        break;
      }
      before.push_back(reply);
    }
    return before;
  }
  static std::string ackFor(const SipText &ok) {
    return "ACK sip:alice@{stack};transport={transport} SIP/2.0\n"
           "Via: SIP/2.0/{transport} {host}:{port};branch={branch}\nMax-Forwards: 70\n"
           "From: " + ok.header("From") + "\nTo: " + ok.header("To") +
           "\nCall-ID: {callid}\nCSeq: 1 ACK\nContent-Length: 0\n\n";
  }
  // An ordinary call from the socket: offered, answered by the application, acknowledged and
  // hung up by us.
  void normalCallWorks(RawSipSocket &socket) {
    const size_t known = m_log.incoming().size();
    ASSERT_TRUE(socket.send(fill(socket, kInvite, "normal-call")));
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() == known + 1; }));
    const int id = m_log.incoming().back().second;
    ASSERT_EQ(answerCall(id, 200), kSuccess);
    SipText ok;
    do ok = socket.receive(); while (ok.statusCode() == 100);
    ASSERT_EQ(ok.statusCode(), 200) << ok.text;
    EXPECT_NE(ok.body().find("PCMU"), std::string::npos);
    ASSERT_TRUE(socket.send(fill(socket, ackFor(ok), "normal-call")));
    ASSERT_TRUE(m_log.waitCallState(id, InviteState::Confirmed));
    ASSERT_EQ(hangupCall(id), kSuccess);
    SipText bye = socket.receive();
    ASSERT_EQ(bye.method(), "BYE") << bye.text;
    const std::string ok200 = "SIP/2.0 200 OK\r\nVia: " + bye.header("Via") +
                              "\r\nFrom: " + bye.header("From") + "\r\nTo: " + bye.header("To") +
                              "\r\nCall-ID: " + bye.header("Call-ID") + "\r\nCSeq: " +
                              bye.header("CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(socket.send(ok200));
    ASSERT_TRUE(m_log.waitCallState(id, InviteState::Disconnected));
  }
};

TEST_P(RefusedInputTest, EachRequestGetsItsResponseAndNeverReachesTheApplication) {
  for (const RefusedRequest &row : refusedRequests()) {
    if (row.datagramOnly && GetParam() != RawSipSocket::Kind::Udp) continue;
    SCOPED_TRACE(row.name);
    auto socket = openSocket();
    ASSERT_TRUE(socket);
    bool probeAnswered = false;
    const std::vector<SipText> replies = responsesTo(*socket, row.message, &probeAnswered);
    EXPECT_TRUE(probeAnswered);
    if (row.code == 0) {
      EXPECT_TRUE(replies.empty()) << replies.front().text;
    } else {
      ASSERT_EQ(replies.size(), 1u) << (replies.empty() ? "" : replies.front().text);
      EXPECT_EQ(replies[0].statusCode(), row.code) << replies[0].text;
      if (*row.header)
        EXPECT_NE(replies[0].header(row.header).find(row.value), std::string::npos) << replies[0].text;
    }
    // Calls into the stack run after the callbacks it queued before.
    EXPECT_EQ(callCount(), 0);
    EXPECT_TRUE(m_log.incoming().empty());
  }
  auto socket = openSocket();
  ASSERT_TRUE(socket);
  normalCallWorks(*socket);
}

TEST_P(RefusedInputTest, InvitesWithoutCallIdNeverTakeTheCallSlots) {
  auto socket = openSocket();
  ASSERT_TRUE(socket);
  for (int i = 0; i < kMaxCalls + 1; ++i) {
    bool probeAnswered = false;
    const auto replies = responsesTo(*socket, edit(kInvite, "Call-ID: {callid}\n", ""), &probeAnswered);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].statusCode(), 400);
  }
  EXPECT_EQ(callCount(), 0);
  normalCallWorks(*socket);
}

TEST_P(RefusedInputTest, UnsupportedFormatWithoutClockRateIsIgnored) {
  auto socket = openSocket();
  ASSERT_TRUE(socket);
  // Only a broken format: nothing usable remains.
  const std::string broken = edit(edit(kInvite, "RTP/AVP 0", "RTP/AVP 97"), "a=rtpmap:0 PCMU/8000",
                                  "a=rtpmap:97 iLBC");
  bool probeAnswered = false;
  auto replies = responsesTo(*socket, broken, &probeAnswered);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().statusCode(), 488) << replies.back().text;
  EXPECT_EQ(callCount(), 0);
  // Beside PCMU the broken format is left out, and the call goes ahead with PCMU.
  const std::string mixed = edit(edit(kInvite, "RTP/AVP 0", "RTP/AVP 97 0"), "a=rtpmap:0",
                                 "a=rtpmap:97 iLBC\na=rtpmap:0");
  ASSERT_TRUE(socket->send(fill(*socket, mixed, "mixed-formats")));
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() == 1; }));
  const int id = m_log.incoming().back().second;
  ASSERT_EQ(answerCall(id, 200), kSuccess);
  SipText ok;
  do ok = socket->receive(); while (ok.statusCode() == 100);
  ASSERT_EQ(ok.statusCode(), 200) << ok.text;
  EXPECT_NE(ok.body().find("m=audio"), std::string::npos);
  EXPECT_NE(ok.body().find("PCMU/8000"), std::string::npos);
  EXPECT_EQ(ok.body().find("iLBC"), std::string::npos);
  ASSERT_EQ(socket->send(fill(*socket, ackFor(ok), "mixed-formats")), true);
  ASSERT_TRUE(m_log.waitCallState(id, InviteState::Confirmed));
}

// libre keeps a session whose answer was never acknowledged, retransmitting it, past the end of
// the stack that made it; its callbacks must not reach the stack that is gone (the next stack's
// loop runs them).
TEST_F(RefusedInputTest, AnswerLeftUnacknowledgedWhenTheStackGoes) {
  auto socket = RawSipSocket::open(RawSipSocket::Kind::Udp, m_udpPort);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->send(fill(*socket, kInvite, "left-unacknowledged")));
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.incoming().size() == 1; }));
  ASSERT_EQ(answerCall(m_log.incoming().back().second, 200), kSuccess);
  SipText ok;
  do ok = socket->receive(); while (ok.statusCode() == 100);
  ASSERT_EQ(ok.statusCode(), 200);
  ASSERT_EQ(hangupCall(m_log.incoming().back().second), kSuccess);
  ASSERT_EQ(destroy(), kSuccess);
  EventLog next;
  ASSERT_EQ(startStack(next, nullptr, nullptr), kSuccess);
  // Let the old session's retransmissions run in the new stack's loop (nobody answers them).
  while (!socket->receive(std::chrono::seconds(3)).text.empty()) {
  }
  EXPECT_EQ(callCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, RefusedInputTest,
                         ::testing::Values(RawSipSocket::Kind::Udp, RawSipSocket::Kind::Tcp),
                         [](const auto &info) {
                           return info.param == RawSipSocket::Kind::Udp ? "Udp" : "Tcp";
                         });

// As the caller: the peer is a plain TCP listener that answers our INVITE by hand.
class CallerResponseTest : public AliceStackTest {
 protected:
  static std::string responseTo(const SipText &request, const std::string &statusLine,
                                bool withContact, const std::string &peer, const std::string &headers = {}) {
    const std::string sdp =
        "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::string text = statusLine + "\r\nVia: " + request.header("Via") +
                       "\r\nFrom: " + request.header("From") + "\r\nTo: " + request.header("To") +
                       ";tag=peer\r\nCall-ID: " + request.header("Call-ID") +
                       "\r\nCSeq: " + request.header("CSeq") + "\r\n";
    if (withContact) text += "Contact: <sip:bob@" + peer + ";transport=tcp>\r\n";
    text += headers + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
            "\r\n\r\n" + sdp;
    return text;
  }
  // A response inside the call's dialog (the To tag is there already), with `headers`
  // (complete lines) and, with `sdp`, an answer holding the stream as it was agreed.
  static std::string inDialogResponse(const SipText &request, const std::string &statusLine,
                                      const std::string &headers, bool sdp) {
    const std::string body =
        sdp ? "v=0\r\no=- 2 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
            : "";
    return statusLine + "\r\nVia: " + request.header("Via") + "\r\nFrom: " + request.header("From") +
           "\r\nTo: " + request.header("To") + "\r\nCall-ID: " + request.header("Call-ID") +
           "\r\nCSeq: " + request.header("CSeq") + "\r\n" + headers +
           (sdp ? "Content-Type: application/sdp\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Places a call to a fresh listener; returns the call id and the INVITE received.
  int callListener(RawSipSocket &peer, SipText *invite) {
    int id = -1;
    m_firstEvent = m_log.calls().size();
    EXPECT_EQ(makeCall(m_account,
                       "sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ";transport=tcp", &id),
              kSuccess);
    EXPECT_TRUE(peer.accept(std::chrono::seconds(10)));
    *invite = peer.receive();
    EXPECT_EQ(invite->method(), "INVITE") << invite->text;
    return id;
  }
  // The events of the call placed last (ids are reused: earlier calls' events are skipped).
  std::vector<CallEvent> eventsOf(int callId) {
    std::vector<CallEvent> events;
    const auto records = m_log.calls();
    for (size_t i = m_firstEvent; i < records.size(); ++i)
      if (records[i].callId == callId) events.push_back(records[i].event);
    return events;
  }
  bool waitEnded(int callId) {
    return m_log.waitFor([&] {
      const auto events = eventsOf(callId);
      return !events.empty() && events.back().state == InviteState::Disconnected;
    });
  }
  size_t m_firstEvent = 0;
};

TEST_F(CallerResponseTest, StatusCodesOutside100To699AreIgnored) {
  for (const char *statusLine : {"SIP/2.0 65736 OK", "SIP/2.0 700 Beyond", "SIP/2.0 99 Below",
                                 "SIP/2.0 2000 OK", "SIP/2.0 20 OK"}) {
    SCOPED_TRACE(statusLine);
    auto peer = RawSipSocket::listen();
    ASSERT_TRUE(peer);
    SipText invite;
    const int id = callListener(*peer, &invite);
    const std::string address = "127.0.0.1:" + std::to_string(peer->port());
    ASSERT_TRUE(peer->send(responseTo(invite, statusLine, true, address)));
    // A real refusal afterwards ends the call: the bogus answer set nothing up.
    ASSERT_TRUE(peer->send(responseTo(invite, "SIP/2.0 486 Busy Here", true, address)));
    const SipText ack = peer->receive();
    EXPECT_EQ(ack.method(), "ACK") << ack.text;
    ASSERT_TRUE(waitEnded(id));
    const auto events = eventsOf(id);
    EXPECT_EQ(events.back().statusCode, 486);
    for (const CallEvent &event : events) EXPECT_NE(event.state, InviteState::Confirmed);
  }
}

TEST_F(CallerResponseTest, AnswerWithoutContactIsAcknowledgedAndEndedWithBye) {
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  SipText invite;
  const int id = callListener(*peer, &invite);
  ASSERT_TRUE(peer->send(responseTo(invite, "SIP/2.0 200 OK", false,
                                    "127.0.0.1:" + std::to_string(peer->port()))));
  const SipText ack = peer->receive();
  ASSERT_EQ(ack.method(), "ACK") << ack.text;
  EXPECT_EQ(ack.header("Call-ID"), invite.header("Call-ID"));
  EXPECT_NE(ack.header("To").find("tag=peer"), std::string::npos);
  const SipText bye = peer->receive();
  ASSERT_EQ(bye.method(), "BYE") << bye.text;
  EXPECT_NE(bye.header("To").find("tag=peer"), std::string::npos);
  ASSERT_TRUE(m_log.waitCallState(id, InviteState::Disconnected));
  EXPECT_EQ(callCount(), 0);
}

// Our hold challenged (401) by a peer we have no credentials for, which libre's session used
// to give up without a word: the hold counts as refused (the application hears of it), no
// offer stays open (the peer's UPDATE offer gets 200, not 491), and the refresh still goes
// when due, offering the media as agreed (not sendonly) and naming the interval.
TEST_F(CallerResponseTest, ChallengedHoldLeavesNoOfferOpen) {
  // Our minimum shortened to 2 s, so that the peer's 4 s stands.
  destroy();
  StackConfig settings;
  settings.sessionMinSeconds = 2;
  ASSERT_EQ(startStack(m_log, settings, &m_tcpPort, &m_udpPort), kSuccess);
  AccountConfig account;
  account.id = "sip:alice@127.0.0.1";
  ASSERT_EQ(addAccount(account, true, &m_account), kSuccess);
  auto peer = RawSipSocket::listen();
  ASSERT_TRUE(peer);
  SipText invite;
  const int id = callListener(*peer, &invite);
  const std::string address = "127.0.0.1:" + std::to_string(peer->port());
  // We refresh (the INVITE's uac), every 2 s.
  ASSERT_TRUE(peer->send(responseTo(invite, "SIP/2.0 200 OK", true, address, "Session-Expires: 4;refresher=uac\r\n")));
  ASSERT_EQ(peer->receive().method(), "ACK");
  ASSERT_TRUE(m_log.waitCallState(id, InviteState::Confirmed));

  ASSERT_EQ(setHold(id), kSuccess);
  const SipText hold = peer->receive();
  ASSERT_EQ(hold.method(), "INVITE") << hold.text;
  EXPECT_EQ(hold.header("Session-Expires"), "4;refresher=uac");
  ASSERT_TRUE(peer->send(inDialogResponse(hold, "SIP/2.0 401 Unauthorized",
                                          "WWW-Authenticate: Digest realm=\"peer\", nonce=\"n1\"\r\n", false)));
  EXPECT_EQ(peer->receive().method(), "ACK");
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.offerRefusals().empty(); }));
  EXPECT_EQ(m_log.offerRefusals().back(), std::make_pair(id, 401));

  std::string contact = invite.header("Contact");
  contact = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
  const std::string offer =
      "v=0\r\no=- 2 4 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  ASSERT_TRUE(peer->send("UPDATE " + contact + " SIP/2.0\r\nVia: SIP/2.0/TCP " + address +
                         ";branch=z9hG4bKupdate1\r\nFrom: " + invite.header("To") + ";tag=peer\r\nTo: " +
                         invite.header("From") + "\r\nCall-ID: " + invite.header("Call-ID") +
                         "\r\nCSeq: 1 UPDATE\r\nContact: <sip:bob@" + address +
                         ";transport=tcp>\r\nSession-Expires: 4;refresher=uas\r\nMax-Forwards: 70\r\n"
                         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(offer.size()) +
                         "\r\n\r\n" + offer));
  const SipText taken = peer->receive();
  EXPECT_EQ(taken.statusCode(), 200) << taken.text;
  EXPECT_NE(taken.body().find("m=audio"), std::string::npos) << taken.text;

  const SipText refresh = peer->receive(std::chrono::seconds(5));
  ASSERT_EQ(refresh.method(), "INVITE") << refresh.text;
  EXPECT_EQ(refresh.header("Session-Expires"), "4;refresher=uac");
  EXPECT_EQ(refresh.body().find("sendonly"), std::string::npos) << refresh.text;
  ASSERT_TRUE(peer->send(inDialogResponse(refresh, "SIP/2.0 200 OK",
                                          "Contact: <sip:bob@" + address + ";transport=tcp>\r\n"
                                          "Session-Expires: 4;refresher=uac\r\n",
                                          true)));
  EXPECT_EQ(peer->receive().method(), "ACK");
  ASSERT_EQ(hangupCall(id), kSuccess);
  EXPECT_EQ(peer->receive().method(), "BYE");
  ASSERT_TRUE(waitEnded(id));
}

}  // namespace
