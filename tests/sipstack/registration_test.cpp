// Registration with digest authentication against a kamailio registrar (restarts and outages
// included), a registrar behind which we sit in NAT, and a registrar that never answers.
#include "sipstack/sip_stack.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "peer_process.h"
#include "raw_sip_peer.h"
#include "registrar_helpers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

extern "C" {
#include <re.h>
}

using namespace sipstack;
using namespace sipstacktest;

namespace {

constexpr const char *kPassword = "s3cret-Pw";

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(startStack(m_log, nullptr, nullptr), kSuccess);
  }
  void TearDown() override {
    destroy();
    if (m_kamailio) m_kamailio->stop();
  }

  // Starts kamailio on `port` (a free one when 0), with the configuration's `defines` set;
  // returns the port.
  uint16_t startRegistrar(uint16_t port = 0, const std::vector<std::string> &defines = {}) {
    m_kamailio = startKamailioRegistrar(m_dir.path(), kPassword, &port, defines);
    EXPECT_TRUE(m_kamailio) << kamailioOutput(m_dir.path());
    return port;
  }

  AccountConfig account(uint16_t port, const std::string &transport, const std::string &password) {
    AccountConfig config;
    config.id = "sip:alice@127.0.0.1";
    config.regUri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=" + transport;
    config.regTimeout = 300;
    config.credentials.push_back({"*", "digest", "alice", 0, password});
    return config;
  }

  // Restarts the stack with `config` and registers alice (asking for `expires` seconds, with
  // alice's password) at a registrar on a plain UDP socket, m_natRegistrar.
  void registerAtSocketRegistrar(const StackConfig &config, unsigned expires, uint16_t *udpPort,
                                 int *id, AccountConfig *used = nullptr) {
    destroy();
    ASSERT_EQ(startStack(m_log, config, nullptr, udpPort), kSuccess);
    m_natRegistrar = RawSipSocket::open(RawSipSocket::Kind::Udp, *udpPort);
    ASSERT_TRUE(m_natRegistrar);
    AccountConfig alice;
    alice.id = "sip:alice@127.0.0.1";
    alice.regUri = "sip:" + m_natRegistrar->host() + ":" + std::to_string(m_natRegistrar->port()) +
                   ";transport=udp";
    alice.regTimeout = expires;
    alice.credentials.push_back({"*", "digest", "alice", 0, kPassword});
    ASSERT_EQ(addAccount(alice, true, id), kSuccess);
    if (used) *used = alice;
  }

  // The same with UDP keep-alives every `keepAliveMs`, for a registrar behind which we sit in NAT.
  void registerBehindNat(unsigned keepAliveMs, unsigned expires, uint16_t *udpPort, int *id) {
    StackConfig config;
    config.udpKeepAliveIntervalMs = keepAliveMs;
    registerAtSocketRegistrar(config, expires, udpPort, id);
  }

  testsupport::TempDir m_dir;
  EventLog m_log;
  std::unique_ptr<PeerProcess> m_kamailio;
  std::unique_ptr<RawSipSocket> m_natRegistrar;
};

TEST_F(RegistrationTest, DigestRegistrationSucceedsOverTcpAndUdp) {
  const uint16_t port = startRegistrar();
  for (const char *transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    const size_t before = m_log.registrations().size();
    int id = -1;
    ASSERT_EQ(addAccount(account(port, transport, kPassword), true, &id), kSuccess);
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() > before; }));
    const auto event = m_log.registrations().back();
    EXPECT_EQ(event.first, id);
    EXPECT_EQ(event.second.statusCode, 200) << kamailioOutput(m_dir.path());
    AccountInfo info;
    ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
    EXPECT_EQ(info.status, 200);
    EXPECT_GT(info.expires, 0);
    ASSERT_EQ(deleteAccount(id), kSuccess);
  }
}

TEST_F(RegistrationTest, WrongPasswordIsRefusedWithOneEvent) {
  const uint16_t port = startRegistrar();
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", "wrong"), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto events = m_log.registrations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().second.statusCode, 401);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
  EXPECT_EQ(info.status, 401);
  EXPECT_FALSE(info.online);
}

struct TwoRealmCase {
  const char *name;
  const char *transport;
  std::vector<Credential> credentials;
  int code;          // the one outcome
  size_t registers;  // REGISTERs it took
};

// An authenticating proxy (407, realm "proxy.kalmi.test") in front of an authenticating registrar
// (401, realm "127.0.0.1"): each realm's challenge is answered and kept, so the third REGISTER
// carries both credentials; only credentials just made for a realm and challenged again are wrong.
TEST_F(RegistrationTest, AProxysAndTheRegistrarsChallengesAreBothAnswered) {
  const uint16_t registrarPort = startRegistrar();
  KamailioConfig proxyConfig;
  proxyConfig.file = "auth_proxy.cfg.in";
  proxyConfig.password = kPassword;
  proxyConfig.fill = {{"REGISTRAR_PORT", std::to_string(registrarPort)}};
  uint16_t proxyPort = 0;
  const auto proxyDir = m_dir / "proxy";
  auto proxy = startKamailio(proxyConfig, proxyDir, &proxyPort);
  ASSERT_TRUE(proxy) << kamailioOutput(proxyDir);
  const TwoRealmCase cases[] = {
      {"both realms answered over TCP", "tcp", {{"*", "digest", "alice", 0, kPassword}}, 200, 3},
      {"both realms answered over UDP", "udp", {{"*", "digest", "alice", 0, kPassword}}, 200, 3},
      {"a wrong password for the proxy", "tcp", {{"*", "digest", "alice", 0, "wrong"}}, 407, 2},
      {"a wrong password for the registrar alone",
       "tcp",
       {{"proxy.kalmi.test", "digest", "alice", 0, kPassword},
        {"127.0.0.1", "digest", "alice", 0, "wrong"}},
       401,
       3},
  };
  for (const TwoRealmCase &c : cases) {
    SCOPED_TRACE(c.name);
    destroy(kDestroyNoRxMsg | kDestroyNoTxMsg);
    EventLog log;
    ASSERT_EQ(startStack(log, StackConfig{}, nullptr, nullptr, true), kSuccess);
    const QuietStackEnd stackEnd;
    AccountConfig alice = account(proxyPort, c.transport, kPassword);
    alice.credentials = c.credentials;
    int id = -1;
    ASSERT_EQ(addAccount(alice, true, &id), kSuccess);
    ASSERT_TRUE(log.waitFor([&] { return !log.registrations().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(outcomeCodes(log), std::vector<int>{c.code})
        << kamailioOutput(proxyDir) << kamailioOutput(m_dir.path());
    EXPECT_EQ(sentRequests(log, "REGISTER"), c.registers);
    if (c.code != 200) continue;
    // The registrar holds the binding: a call for alice through it reaches us.
    auto caller = RawSipSocket::open(RawSipSocket::Kind::Udp, registrarPort);
    ASSERT_TRUE(caller);
    const std::string callId = std::string("two-realms-") + c.transport;
    ASSERT_TRUE(caller->send(carolsInvite(*caller, registrarPort, callId)));
    ASSERT_TRUE(log.waitFor([&] { return !log.incoming().empty(); }))
        << kamailioOutput(m_dir.path());
    ASSERT_EQ(hangupCall(log.incoming().front().second, 486), kSuccess);
    EXPECT_EQ(finalResponse(*caller).statusCode(), 486);
    // Deleting the account unregisters through both realms: the registrar no longer knows alice.
    ASSERT_EQ(deleteAccount(id), kSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string after = std::string("after-") + c.transport;
    ASSERT_TRUE(caller->send(carolsInvite(*caller, registrarPort, after)));
    const SipText refused =
        receiveFirst(*caller, std::chrono::seconds(10), [&](const SipText &message) {
          return message.statusCode() >= 200 && message.header("Call-ID") == after;
        });
    EXPECT_EQ(refused.statusCode(), 404) << refused.text;
  }
}

TEST_F(RegistrationTest, RegistrarGoneGivesTransportFailureOverTcp) {
  const uint16_t port = freePort();  // nobody listens there
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", kPassword), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 503);
}

TEST_F(RegistrationTest, SilentRegistrarGivesTimeout) {
  // A UDP socket that swallows every request: the transaction times out.
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  int id = -1;
  ASSERT_EQ(addAccount(account(ntohs(addr.sin_port), "udp", kPassword), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); },
                            std::chrono::seconds(45)));
  EXPECT_EQ(m_log.registrations().front().second.statusCode, 408);
  AccountInfo info;
  ASSERT_EQ(getAccountInfo(id, &info), kSuccess);
  EXPECT_EQ(info.status, 408);
  close(sink);
}


TEST_F(RegistrationTest, OutageIsRecoveredWithinTheLongestRetryWait) {
  // Scaled a hundred times down: a 20-minute outage with retries capped at 5 minutes.
  destroy();
  StackConfig config;
  config.registrationRetryFirstMs = 600;
  config.registrationRetryLongestMs = 3000;
  ASSERT_EQ(startStack(m_log, config, nullptr, nullptr), kSuccess);
  const uint16_t port = freePort();  // the registrar is down
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", kPassword), true, &id), kSuccess);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const auto failures = outcomeCodes(m_log);
  ASSERT_FALSE(failures.empty());
  for (int code : failures) EXPECT_EQ(code, 503);
  // 0.6 + 1.2 + 2.4 + 3 + 3 ... s: about six attempts in the outage, not fewer.
  EXPECT_GE(failures.size(), 5u) << failures.size();
  startRegistrar(port);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_log.waitFor([&] { return outcomeCodes(m_log).back() == 200; },
                            std::chrono::milliseconds(3000 + 1500)))
      << kamailioOutput(m_dir.path());
  std::printf("registered %.1f s after the registrar came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
}

// Answers `request` from the registrar on a plain socket with `status` ("200 OK") and `headers`
// (each ending in CRLF); `via` replaces the request's Via when given.
void reply(RawSipSocket &registrar, const SipText &request, const std::string &status,
           const std::string &headers, std::string via = {}) {
  if (via.empty()) via = request.header("Via");
  const std::string response =
      "SIP/2.0 " + status + "\r\nVia: " + via + "\r\nFrom: " + request.header("From") +
      "\r\nTo: " + request.header("To") + ";tag=reg1\r\nCall-ID: " + request.header("Call-ID") +
      "\r\nCSeq: " + request.header("CSeq") + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(registrar.send(response));
}

// Answers a REGISTER 200 as a registrar behind which we sit in NAT: the Via's rport and
// received show the mapping `host`:`port`.
void answerFromBehindNat(RawSipSocket &registrar, const SipText &request, const std::string &host,
                         int port, const std::string &contact) {
  const std::string via = request.header("Via");
  ASSERT_EQ(via.substr(via.size() - 6), ";rport");
  reply(registrar, request, "200 OK", "Contact: " + contact + "\r\n",
        via + "=" + std::to_string(port) + ";received=" + host);
}

TEST_F(RegistrationTest, BehindNatTheRegistrarsViewBecomesTheContactAndKeepAlivesFlow) {
  uint16_t udpPort = 0;
  int id = -1;
  ASSERT_NO_FATAL_FAILURE(registerBehindNat(200, 300, &udpPort, &id));
  RawSipSocket *registrar = m_natRegistrar.get();
  const std::string privateAddress = "127.0.0.1:" + std::to_string(udpPort);
  const std::string publicAddress = "192.0.2.10:40000";

  const auto answer = [&](const SipText &request, const std::string &contact) {
    answerFromBehindNat(*registrar, request, "192.0.2.10", 40000, contact);
  };
  const SipText first = registrar->receive();
  ASSERT_EQ(first.method(), "REGISTER") << first.text;
  EXPECT_NE(first.header("Contact").find(privateAddress), std::string::npos) << first.text;
  answer(first, "<sip:alice@" + privateAddress + ">;expires=300");

  // At once a REGISTER with the public address, removing the private binding.
  const SipText second = registrar->receive(std::chrono::seconds(2));
  ASSERT_EQ(second.method(), "REGISTER") << second.text;
  EXPECT_EQ(second.header("Contact"), "<sip:alice@" + publicAddress + ">;expires=300") << second.text;
  EXPECT_NE(second.text.find("<sip:alice@" + privateAddress + ">;expires=0"), std::string::npos)
      << second.text;
  answer(second, "<sip:alice@" + publicAddress + ">;expires=300");
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  ASSERT_EQ(outcomeCodes(m_log), std::vector<int>{200});
  EXPECT_EQ(m_log.registrations().front().second.expires, 300u);

  // CRLF keep-alives toward the registrar, and nothing else while the binding holds.
  int keepAlives = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  while (std::chrono::steady_clock::now() < until) {
    const SipText packet = registrar->receive(std::chrono::milliseconds(300));
    if (packet.text.empty()) continue;
    EXPECT_EQ(packet.text, "\r\n\r\n");
    keepAlives += packet.text == "\r\n\r\n";
  }
  EXPECT_GE(keepAlives, 3);
  EXPECT_LE(keepAlives, 7);

  // Calls carry the public address in their Contact.
  int call = -1;
  ASSERT_EQ(makeCall(id, "sip:bob@" + registrar->host() + ":" + std::to_string(registrar->port()),
                     &call),
            kSuccess);
  SipText invite;
  do invite = registrar->receive(std::chrono::seconds(2));
  while (invite.text == "\r\n\r\n");
  ASSERT_EQ(invite.method(), "INVITE") << invite.text;
  EXPECT_EQ(invite.header("Contact"), "<sip:alice@" + publicAddress + ">") << invite.text;
}


TEST_F(RegistrationTest, AnAddressThatMovesAgainRightAfterTheRewriteIsNotChased) {
  uint16_t udpPort = 0;
  int id = -1;
  ASSERT_NO_FATAL_FAILURE(registerBehindNat(0, 2, &udpPort, &id));  // refreshed after 1.8 s
  RawSipSocket *registrar = m_natRegistrar.get();
  // Each answer shows another mapping, as a NAT that changes ports would.
  const SipText first = registrar->receive(std::chrono::seconds(3));
  ASSERT_EQ(first.method(), "REGISTER") << first.text;
  answerFromBehindNat(*registrar, first, "192.0.2.10", 40000, first.header("Contact"));
  const SipText rewrite = registrar->receive(std::chrono::seconds(2));
  ASSERT_EQ(rewrite.method(), "REGISTER") << rewrite.text;
  EXPECT_EQ(rewrite.header("Contact"), "<sip:alice@192.0.2.10:40000>;expires=2");
  answerFromBehindNat(*registrar, rewrite, "192.0.2.10", 40001, rewrite.header("Contact"));
  // That answer is taken as it is: registered, and nothing sent until the refresh.
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.registrations().empty(); }));
  EXPECT_EQ(outcomeCodes(m_log).front(), 200);
  EXPECT_TRUE(registrar->receive(std::chrono::milliseconds(1200)).text.empty());
  const SipText refresh = registrar->receive(std::chrono::seconds(2));
  ASSERT_EQ(refresh.method(), "REGISTER") << refresh.text;
  EXPECT_EQ(refresh.header("Contact"), "<sip:alice@192.0.2.10:40000>;expires=2");
}

// The next request other than a retransmission of `pending` (the same CSeq); empty on time-out.
SipText nextRequestAfter(RawSipSocket &registrar, const SipText &pending,
                         std::chrono::milliseconds timeout) {
  return receiveFirst(registrar, timeout, [&](const SipText &next) {
    return next.header("CSeq") != pending.header("CSeq");
  });
}

uint32_t cseqNumber(const SipText &request) {
  return static_cast<uint32_t>(std::stoul(request.header("CSeq")));
}

bool isUnregister(const SipText &request) {
  return request.method() == "REGISTER" &&
         request.header("Contact").find(";expires=0") != std::string::npos;
}

struct RegisterAgainCase {
  const char *name;
  bool renew;           // setRegistration(renew); else the account is deleted and added again
  bool challenged;      // the un-REGISTER and the new REGISTER are challenged once each
  bool neverAnswered;   // the un-REGISTER gets no answer at all
  unsigned waitMs;      // StackConfig::unregistrationWaitMs
};

const RegisterAgainCase kRegisterAgainCases[] = {
    {"account deleted and added again, 200 to the un-REGISTER held 1 s", false, false, false, 32000},
    {"registration renewed, the un-REGISTER challenged and its answered copy held 1 s", true, true,
     false, 32000},
    {"account deleted and added again, the un-REGISTER never answered", false, false, true, 1000},
};

// A registrar that hands requests to several workers may process a new REGISTER before the
// un-REGISTER sent just before it and remove the new binding: the new REGISTER goes only once
// the un-REGISTER has its final answer, or after the wait's bound when it never gets one.
TEST_F(RegistrationTest, RegisteringAgainWaitsForTheUnregistrationOfTheSameBinding) {
  // Each case in a function of its own, so that a fatal failure ends only that case.
  const auto run = [this](const RegisterAgainCase &c) {
    const size_t before = m_log.registrations().size();
    const auto outcomes = [&] {
      const std::vector<int> all = outcomeCodes(m_log);
      return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    StackConfig config;
    config.udpKeepAliveIntervalMs = 0;
    config.unregistrationWaitMs = c.waitMs;
    uint16_t udpPort = 0;
    int id = -1;
    AccountConfig alice;
    ASSERT_NO_FATAL_FAILURE(registerAtSocketRegistrar(config, 300, &udpPort, &id, &alice));
    RawSipSocket &registrar = *m_natRegistrar;
    const std::string challenge = "WWW-Authenticate: Digest realm=\"kalmi.test\", nonce=\"n1\"\r\n";
    const auto bind = [&](const SipText &request) {
      reply(registrar, request, "200 OK", "Contact: " + request.header("Contact") + "\r\n");
    };
    const SipText first = registrar.receive(std::chrono::seconds(5));
    ASSERT_EQ(first.method(), "REGISTER") << first.text;
    bind(first);
    ASSERT_TRUE(m_log.waitFor([&] { return outcomes().size() == 1; }));

    if (c.renew) {
      ASSERT_EQ(setRegistration(id, true), kSuccess);
    } else {
      ASSERT_EQ(deleteAccount(id), kSuccess);
      ASSERT_EQ(addAccount(alice, true, &id), kSuccess);
    }
    SipText unregister = registrar.receive(std::chrono::seconds(5));
    ASSERT_TRUE(isUnregister(unregister)) << unregister.text;
    const auto unregisterSeen = std::chrono::steady_clock::now();
    if (c.challenged) {
      reply(registrar, unregister, "401 Unauthorized", challenge);
      const SipText answered = nextRequestAfter(registrar, unregister, std::chrono::seconds(5));
      ASSERT_TRUE(isUnregister(answered)) << answered.text;
      EXPECT_NE(answered.header("Authorization"), "") << answered.text;
      unregister = answered;
    }

    SipText next;
    if (c.neverAnswered) {
      next = nextRequestAfter(registrar, unregister, std::chrono::seconds(10));
      const double waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - unregisterSeen).count();
      std::printf("new REGISTER %.2f s after the unanswered un-REGISTER\n", waited);
      EXPECT_GE(waited, c.waitMs * 0.7 / 1000);
    } else {
      // Nothing but retransmissions of the un-REGISTER while its answer is held back.
      const SipText early = nextRequestAfter(registrar, unregister, std::chrono::seconds(1));
      EXPECT_TRUE(early.text.empty()) << "sent before the un-REGISTER was answered:\n" << early.text;
      bind(unregister);
      next = early.text.empty() ? nextRequestAfter(registrar, unregister, std::chrono::seconds(5))
                                : early;
    }
    ASSERT_EQ(next.method(), "REGISTER") << next.text;
    EXPECT_FALSE(isUnregister(next)) << next.text;
    if (next.header("Call-ID") == unregister.header("Call-ID")) {  // the same account's
      EXPECT_GT(cseqNumber(next), cseqNumber(unregister)) << next.text;
    }
    if (c.challenged) {
      // The un-registration's challenge does not count against the new attempt's one.
      reply(registrar, next, "401 Unauthorized", challenge);
      next = nextRequestAfter(registrar, next, std::chrono::seconds(5));
      ASSERT_EQ(next.method(), "REGISTER") << next.text;
      EXPECT_NE(next.header("Authorization"), "") << next.text;
    }
    bind(next);
    ASSERT_TRUE(m_log.waitFor([&] { return outcomes().size() == 2; }));
    EXPECT_EQ(outcomes(), (std::vector<int>{200, 200}));
  };
  for (const RegisterAgainCase &c : kRegisterAgainCases) {
    SCOPED_TRACE(c.name);
    run(c);
    destroy(kDestroyNoRxMsg | kDestroyNoTxMsg);  // no unregistration toward the next case
  }
}

// A registrar that answers every REGISTER 200 at once and closes each connection once it has been
// idle for 20 ms (a load balancer with a short idle time-out): no binding holds long enough to
// count as stable, so the reconnects follow the quick waits, and the status stays registered.
TEST_F(RegistrationTest, RegistrarClosingIdleConnectionsGetsOneRegisterPerConnectionOnTheBackOffSchedule) {
  destroy();
  StackConfig config;
  config.registrationRetryFirstMs = 1000;
  // Long enough that a wait spread below it (6-8 s) cannot bring a sixth connection within 10 s.
  config.registrationRetryLongestMs = 8000;
  ASSERT_EQ(startStack(m_log, config, nullptr, nullptr), kSuccess);
  auto registrar = RawSipSocket::listen();
  ASSERT_TRUE(registrar);
  AccountConfig alice;
  alice.id = "sip:alice@127.0.0.1";
  alice.regUri = "sip:127.0.0.1:" + std::to_string(registrar->port()) + ";transport=tcp";
  int id = -1;
  ASSERT_EQ(addAccount(alice, true, &id), kSuccess);
  size_t connections = 0;
  size_t registers = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !registrar->accept(left)) break;
    ++connections;
    for (SipText request = registrar->receive(std::chrono::milliseconds(20)); !request.text.empty();
         request = registrar->receive(std::chrono::milliseconds(20))) {
      if (request.method() != "REGISTER") continue;
      ++registers;
      // As a registrar sees a TCP client on loopback: its own address, another port.
      reply(*registrar, request, "200 OK", "Contact: " + request.headers("Contact").front() + "\r\n",
            request.header("Via") + "=50000;received=127.0.0.1");
    }
    registrar->closeConnection();
  }
  const std::vector<int> codes = outcomeCodes(m_log);
  std::printf("%zu REGISTERs on %zu connections, %zu outcomes in 10 s\n", registers, connections,
              codes.size());
  // Attempts at 0 s and at once, then 1-1.25, 2-2.5, 4-5 s apart, the next 6-8 s after: five at
  // most, one REGISTER each.
  EXPECT_GE(registers, 2u);
  EXPECT_LE(connections, 5u);
  EXPECT_LE(registers, connections);
  EXPECT_LE(codes.size(), connections);
  for (int code : codes) EXPECT_EQ(code, 200);
}

struct TcpContactCase {
  const char *name;
  const char *received;  // the address the registrar saw our connection come from
  bool nat;              // the Contact moves to that address (and its port)
};

const TcpContactCase kTcpContactCases[] = {
    {"loopback: only the connection's own port differs", "127.0.0.1", false},
    {"behind NAT: another address", "192.0.2.10", true},
};

// Over TCP the Via's rport is the connection's own port, never our listening port: a Contact
// there would die with the connection. Only another address is NAT.
TEST_F(RegistrationTest, TcpContactIsTheListeningPortUnlessTheRegistrarSeesAnotherAddress) {
  const auto run = [this](const TcpContactCase &c) {
    destroy();
    uint16_t tcpPort = 0;
    ASSERT_EQ(startStack(m_log, StackConfig{}, &tcpPort, nullptr), kSuccess);
    auto registrar = RawSipSocket::listen();
    ASSERT_TRUE(registrar);
    const std::string registrarUri =
        "sip:127.0.0.1:" + std::to_string(registrar->port()) + ";transport=tcp";
    AccountConfig alice;
    alice.id = "sip:alice@127.0.0.1";
    alice.regUri = registrarUri;
    const size_t before = m_log.registrations().size();
    int id = -1;
    ASSERT_EQ(addAccount(alice, true, &id), kSuccess);
    ASSERT_TRUE(registrar->accept(std::chrono::seconds(5)));

    const std::string listening = "<sip:alice@127.0.0.1:" + std::to_string(tcpPort) + ";transport=tcp>";
    const std::string publicContact = "<sip:alice@" + std::string(c.received) + ":40000;transport=tcp>";
    const auto bind = [&](const SipText &request) {
      reply(*registrar, request, "200 OK", "Contact: " + request.header("Contact") + "\r\n",
            request.header("Via") + "=40000;received=" + c.received);
    };
    SipText request = registrar->receive(std::chrono::seconds(5));
    ASSERT_EQ(request.method(), "REGISTER") << request.text;
    EXPECT_EQ(request.header("Contact"), listening + ";expires=300");
    bind(request);
    if (c.nat) {
      request = registrar->receive(std::chrono::seconds(5));
      ASSERT_EQ(request.method(), "REGISTER") << request.text;
      EXPECT_EQ(request.headers("Contact"),
                (std::vector<std::string>{publicContact + ";expires=300", listening + ";expires=0"}));
      bind(request);
    }
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == before + 1; }));
    EXPECT_EQ(m_log.registrations().back().second.statusCode, 200);
    // One REGISTER per connection (a second only to move the Contact behind NAT).
    const SipText more = registrar->receive(std::chrono::seconds(1));
    EXPECT_TRUE(more.text.empty()) << more.text;

    // A call (over the same connection) carries the Contact of the binding.
    const auto contactOfCall = [&]() -> std::string {
      int call = -1;
      EXPECT_EQ(makeCall(id, "sip:bob@127.0.0.1:" + std::to_string(registrar->port()) + ";transport=tcp",
                         &call),
                kSuccess);
      const SipText invite = registrar->receive(std::chrono::seconds(5));
      EXPECT_EQ(invite.method(), "INVITE") << invite.text;
      reply(*registrar, invite, "486 Busy Here", "");
      EXPECT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
      return invite.header("Contact");
    };
    EXPECT_EQ(contactOfCall(), c.nat ? publicContact : listening);
    if (!c.nat) return;
    // The public address is that connection's mapping: once it closed, the binding is gone with
    // it (reported), and calls carry our own address until the new connection's mapping is known.
    registrar->closeConnection();
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == before + 2; }));
    EXPECT_EQ(m_log.registrations().back().second.statusCode, 503);
    // Registered again at once on a new connection (a new mapping): the REGISTER removes the old
    // public Contact, which the registrar would otherwise keep until it expires.
    ASSERT_TRUE(registrar->accept(std::chrono::seconds(5)));
    request = registrar->receive(std::chrono::seconds(5));
    ASSERT_EQ(request.method(), "REGISTER") << request.text;
    EXPECT_EQ(request.headers("Contact"),
              (std::vector<std::string>{listening + ";expires=300", publicContact + ";expires=0"}));
    int call = -1;
    ASSERT_EQ(makeCall(id, "sip:bob@127.0.0.1:" + std::to_string(registrar->port()) + ";transport=tcp",
                       &call),
              kSuccess);
    const SipText invite = registrar->receive(std::chrono::seconds(5));
    ASSERT_EQ(invite.method(), "INVITE") << invite.text;
    EXPECT_EQ(invite.header("Contact"), listening);
    reply(*registrar, invite, "486 Busy Here", "");
    EXPECT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
    // The new mapping becomes the Contact, removing ours; the old one is not asked for again.
    const std::string newPublic = "<sip:alice@" + std::string(c.received) + ":40001;transport=tcp>";
    reply(*registrar, request, "200 OK", "Contact: " + request.headers("Contact").front() + "\r\n",
          request.header("Via") + "=40001;received=" + c.received);
    request = receiveFirst(*registrar, std::chrono::seconds(5),
                           [](const SipText &message) { return message.method() != "ACK"; });
    ASSERT_EQ(request.method(), "REGISTER") << request.text;
    EXPECT_EQ(request.headers("Contact"),
              (std::vector<std::string>{newPublic + ";expires=300", listening + ";expires=0"}));
    reply(*registrar, request, "200 OK", "Contact: " + request.headers("Contact").front() + "\r\n",
          request.header("Via") + "=40001;received=" + c.received);
    ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == before + 3; }));
    EXPECT_EQ(m_log.registrations().back().second.statusCode, 200);
    EXPECT_EQ(contactOfCall(), newPublic);
  };
  for (const TcpContactCase &c : kTcpContactCases) {
    SCOPED_TRACE(c.name);
    run(c);
    destroy(kDestroyNoRxMsg | kDestroyNoTxMsg);
  }
}

// The far end's requests inside a call reach the Contact of our answer: through a proxy that
// restarted (and so lost every connection) that must be our listening port.
TEST_F(RegistrationTest, FarEndsByeReachesUsAfterTheProxyRestartsDuringATcpCall) {
  destroy();
  uint16_t tcpPort = 0;
  ASSERT_EQ(startStack(m_log, &tcpPort, nullptr), kSuccess);
  const uint16_t port = startRegistrar();
  int id = -1;
  ASSERT_EQ(addAccount(account(port, "tcp", kPassword), true, &id), kSuccess);
  ASSERT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() == 1; }));
  ASSERT_EQ(m_log.registrations().back().second.statusCode, 200) << kamailioOutput(m_dir.path());

  auto caller = RawSipSocket::open(RawSipSocket::Kind::Udp, port);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->send(carolsInvite(*caller, port, "proxy-restart-call")));
  ASSERT_TRUE(m_log.waitFor([&] { return !m_log.incoming().empty(); }))
      << kamailioOutput(m_dir.path());
  const int call = m_log.incoming().front().second;
  ASSERT_EQ(answerCall(call, 200), kSuccess);
  const SipText ok = finalResponse(*caller);
  ASSERT_EQ(ok.statusCode(), 200) << ok.text << kamailioOutput(m_dir.path());
  const std::string contact = ok.header("Contact");
  EXPECT_EQ(contact, "<sip:alice@127.0.0.1:" + std::to_string(tcpPort) + ";transport=tcp>");
  // Carol's route set: the proxy's Record-Route entries in reverse order.
  std::vector<std::string> routes = ok.headers("Record-Route");
  ASSERT_FALSE(routes.empty()) << ok.text;
  std::reverse(routes.begin(), routes.end());
  std::string routeHeaders;
  for (const std::string &route : routes) routeHeaders += "Route: " + route + "\n";
  const std::string target = contact.substr(1, contact.find('>') - 1);
  const auto request = [&](const std::string &method, int cseq) {
    return fillTemplate(method + " " + target + " SIP/2.0\n"
                        "Via: SIP/2.0/UDP {host}:{port};branch={branch}\n"
                        "Max-Forwards: 70\n" + routeHeaders +
                        "From: " + ok.header("From") + "\n"
                        "To: " + ok.header("To") + "\n"
                        "Call-ID: proxy-restart-call\n"
                        "CSeq: " + std::to_string(cseq) + " " + method + "\n"
                        "Content-Length: 0\n\n",
                        caller->host(), caller->port(), "UDP", "", "");
  };
  ASSERT_TRUE(caller->send(request("ACK", 1)));
  ASSERT_TRUE(m_log.waitCallState(call, InviteState::Confirmed));

  m_kamailio->stop();
  m_kamailio.reset();
  startRegistrar(port);
  ASSERT_TRUE(caller->send(request("BYE", 2)));
  const SipText byeAnswer = finalResponse(*caller);
  EXPECT_EQ(byeAnswer.statusCode(), 200) << byeAnswer.text << kamailioOutput(m_dir.path());
  EXPECT_TRUE(m_log.waitCallState(call, InviteState::Disconnected));
}

// The nonce and nonce-count of a REGISTER's Authorization ("" and "" without one).
std::pair<std::string, std::string> nonceOf(const SipText &request) {
  const std::string authorization = request.header("Authorization");
  std::smatch nonce, count;
  std::regex_search(authorization, nonce, std::regex("nonce=\"([^\"]*)\""));
  std::regex_search(authorization, count, std::regex("nc=([0-9a-fA-F]+)"));
  return {nonce.empty() ? "" : nonce[1].str(), count.empty() ? "" : count[1].str()};
}

// A registrar whose nonces are good once (a new one with each challenge, 401 with stale=true to a
// nonce used before) with us behind NAT: the public Contact's REGISTER reuses the nonce, so does
// every refresh. A stale nonce is answered with the new one and never taken for a refused
// password; a registrar that calls every nonce stale still gets a bounded exchange.
TEST_F(RegistrationTest, StaleNoncesAreAnsweredWithTheNewNonceBehindNatButNotEndlessly) {
  uint16_t udpPort = 0;
  int id = -1;
  ASSERT_NO_FATAL_FAILURE(registerBehindNat(0, 2, &udpPort, &id));  // refreshed every 1.8 s
  RawSipSocket &registrar = *m_natRegistrar;
  int issued = 0;
  std::set<std::string> used;
  bool everyNonceStale = false;
  std::vector<std::pair<std::string, std::string>> seen;  // nonce and nc of each REGISTER
  SipText last;
  // Answers REGISTERs until the stack has reported `outcomes` in all (or nothing comes for 5 s).
  const auto serve = [&](size_t outcomes) {
    while (m_log.registrations().size() < outcomes) {
      const SipText request = nextRequestAfter(registrar, last, std::chrono::seconds(5));
      if (request.text.empty()) return;
      last = request;
      if (request.method() != "REGISTER") continue;
      if (isUnregister(request)) {
        reply(registrar, request, "200 OK", "");
        continue;
      }
      const auto nonce = nonceOf(request);
      seen.push_back(nonce);
      if (!nonce.first.empty() && !used.count(nonce.first) && !everyNonceStale) {
        used.insert(nonce.first);
        const size_t reported = m_log.registrations().size();
        answerFromBehindNat(registrar, request, "192.0.2.10", 40000,
                            request.headers("Contact").front());
        // The answer may end the attempt: its outcome first, before the next request is taken.
        m_log.waitFor([&] { return m_log.registrations().size() > reported; },
                      std::chrono::milliseconds(500));
        continue;
      }
      reply(registrar, request, "401 Unauthorized",
            "WWW-Authenticate: Digest realm=\"kalmi.test\", nonce=\"once" + std::to_string(++issued) +
                "\", qop=\"auth\"" + (nonce.first.empty() ? "" : ", stale=true") + "\r\n");
    }
  };
  serve(2);
  // The first REGISTER, the public Contact's (nonce used again, counted 2: stale), the refresh
  // (the same again); each stale nonce answered with the new one, counted from 1.
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen, (Seen{{"", ""}, {"once1", "00000001"}, {"once1", "00000002"}, {"once2", "00000001"},
                        {"once2", "00000002"}, {"once3", "00000001"}}));
  EXPECT_EQ(outcomeCodes(m_log), (std::vector<int>{200, 200}));

  everyNonceStale = true;
  seen.clear();
  serve(3);
  ASSERT_EQ(outcomeCodes(m_log), (std::vector<int>{200, 200, 401}));
  std::printf("%zu REGISTERs to a registrar that calls every nonce stale\n", seen.size());
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 5u);
  // Then only the unregistration, and the next attempt a first wait later.
  serve(4);
  EXPECT_EQ(outcomeCodes(m_log).size(), 3u);
}

// A scripted TCP registrar for alice, granting what she asks for: answers her REGISTERs and closes
// the connection when the test says.
class ScriptedTcpRegistrar {
 public:
  ScriptedTcpRegistrar(EventLog &log, unsigned expires)
      : m_log(log), m_socket(RawSipSocket::listen()) {
    if (!m_socket) return;
    AccountConfig alice;
    alice.id = "sip:alice@127.0.0.1";
    alice.regUri = "sip:127.0.0.1:" + std::to_string(m_socket->port()) + ";transport=tcp";
    alice.regTimeout = expires;
    EXPECT_EQ(addAccount(alice, true, &m_account), kSuccess);
  }
  bool ok() const { return m_socket && m_account >= 0; }
  int account() const { return m_account; }
  RawSipSocket &socket() { return *m_socket; }

  // Takes the next connection and its REGISTER within `timeout`; its text ("" when none came).
  SipText nextRegister(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!m_socket->accept(timeout)) return {};
    return m_socket->receive(std::chrono::seconds(5));
  }
  // Answers `request` 200 with its Contact and waits for the outcome the stack reports.
  void bind(const SipText &request) {
    const size_t before = m_log.registrations().size();
    reply(*m_socket, request, "200 OK", "Contact: " + request.headers("Contact").front() + "\r\n");
    EXPECT_TRUE(m_log.waitFor([&] { return m_log.registrations().size() > before; }));
  }

 private:
  EventLog &m_log;
  std::unique_ptr<RawSipSocket> m_socket;
  int m_account = -1;
};

AccountInfo accountInfo(int id) {
  AccountInfo info;
  EXPECT_EQ(getAccountInfo(id, &info), kSuccess);
  return info;
}

struct StandingBindingCase {
  const char *name;
  unsigned expires;     // granted by each 200
  bool outlastedByWait;  // the wait after the second loss outlasts the binding
};

const StandingBindingCase kStandingBindingCases[] = {
    {"granted 300 s: the binding stands through the wait", 300, false},
    {"granted 1 s: the wait outlasts the binding", 1, true},
};

// A closed connection alone, while the binding granted stands, is no failure: the status stays
// registered, the page hears of nothing, and the new REGISTER's outcome follows. Only a binding
// that the wait before that REGISTER would outlast is reported lost.
TEST_F(RegistrationTest, AClosedConnectionWithTheBindingStandingKeepsTheStatusRegistered) {
  const auto run = [this](const StandingBindingCase &c) {
    destroy();
    EventLog log;
    ASSERT_EQ(startStack(log, StackConfig{}, nullptr, nullptr, true), kSuccess);
    const QuietStackEnd stackEnd;
    ScriptedTcpRegistrar registrar(log, c.expires);
    ASSERT_TRUE(registrar.ok());
    const SipText first = registrar.nextRegister();
    ASSERT_EQ(first.method(), "REGISTER") << first.text;
    registrar.bind(first);

    // Closed with nothing in flight: registered again at once, the status registered meanwhile.
    registrar.socket().closeConnection();
    const SipText again = registrar.nextRegister();
    ASSERT_EQ(again.method(), "REGISTER") << again.text;
    EXPECT_EQ(accountInfo(registrar.account()).status, 200);
    EXPECT_TRUE(accountInfo(registrar.account()).online);
    EXPECT_EQ(outcomeCodes(log), std::vector<int>{200});
    registrar.bind(again);
    EXPECT_EQ(outcomeCodes(log), (std::vector<int>{200, 200}));

    // Closed again soon after: the next REGISTER a second later.
    registrar.socket().closeConnection();
    if (c.outlastedByWait) {
      ASSERT_TRUE(log.waitFor([&] { return log.registrations().size() == 3; }));
      EXPECT_EQ(outcomeCodes(log), (std::vector<int>{200, 200, 503}));
      EXPECT_EQ(accountInfo(registrar.account()).status, 503);
      EXPECT_FALSE(accountInfo(registrar.account()).online);
    }
    const SipText third = registrar.nextRegister();
    ASSERT_EQ(third.method(), "REGISTER") << third.text;
    if (!c.outlastedByWait) {
      EXPECT_EQ(outcomeCodes(log), (std::vector<int>{200, 200}));
      EXPECT_EQ(accountInfo(registrar.account()).status, 200);
      EXPECT_TRUE(accountInfo(registrar.account()).online);
    }
    EXPECT_EQ(retryWaits(log), (std::vector<int>{0, 1}));
    registrar.bind(third);
    EXPECT_EQ(outcomeCodes(log).back(), 200);
  };
  for (const StandingBindingCase &c : kStandingBindingCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

struct InFlightCloseCase {
  const char *name;
  bool lostBefore;  // a connection was lost right after the binding's success already
  std::vector<int> waits;  // the waits the stack chose, in seconds
};

const InFlightCloseCase kInFlightCloseCases[] = {
    {"the first loss: at once", false, {0}},
    {"a loss soon after another: a second later", true, {0, 1}},
};

// The connection to the registrar closes while a refresh waits for its answer: the failed
// refresh is reported once, and the stack connects again at once (the first loss since a stable
// binding) or after the quick wait.
TEST_F(RegistrationTest, TcpCloseDuringARefreshIsReportedAndRegisteredAgainQuickly) {
  const auto run = [this](const InFlightCloseCase &c) {
    destroy();
    EventLog log;
    ASSERT_EQ(startStack(log, StackConfig{}, nullptr, nullptr, true), kSuccess);
    const QuietStackEnd stackEnd;
    const auto outcomes = [&] { return outcomeCodes(log); };
    ScriptedTcpRegistrar registrar(log, 2);  // refreshed after 1.8 s
    ASSERT_TRUE(registrar.ok());
    SipText request = registrar.nextRegister();
    ASSERT_EQ(request.method(), "REGISTER") << request.text;
    registrar.bind(request);
    if (c.lostBefore) {
      registrar.socket().closeConnection();
      request = registrar.nextRegister();
      ASSERT_EQ(request.method(), "REGISTER") << request.text;
      registrar.bind(request);
    }
    const SipText refresh = registrar.socket().receive(std::chrono::seconds(5));
    ASSERT_EQ(refresh.method(), "REGISTER") << refresh.text;
    registrar.socket().closeConnection();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitFor([&] { return outcomes().back() != 200; }));
    EXPECT_EQ(outcomes(),
              c.lostBefore ? (std::vector<int>{200, 200, 503}) : (std::vector<int>{200, 503}));
    EXPECT_EQ(accountInfo(registrar.account()).status, 503);

    const SipText next = registrar.nextRegister();
    ASSERT_EQ(next.method(), "REGISTER") << next.text;
    std::printf("REGISTER on a new connection %.2f s after the close\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
    EXPECT_EQ(retryWaits(log), c.waits);
    registrar.bind(next);
    EXPECT_EQ(outcomes().back(), 200);
  };
  for (const InFlightCloseCase &c : kInFlightCloseCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// Whether a REGISTER's Authorization answers its nonce with alice's `password` (any realm).
bool answersDigest(const SipText &request, const std::string &password) {
  const std::string value = request.header("Authorization");
  if (value.empty()) return false;
  struct pl header;
  pl_set_str(&header, value.c_str());
  struct httpauth_digest_resp response;
  if (httpauth_digest_response_decode(&response, &header) != 0) return false;
  uint8_t ha1[16];
  if (md5_printf(ha1, "%r:%r:%s", &response.username, &response.realm, password.c_str()) != 0)
    return false;
  struct pl method;
  pl_set_str(&method, "REGISTER");
  return httpauth_digest_response_auth(&response, &method, ha1) == 0;
}

// A scripted digest registrar on TCP for alice (realm "kalmi.test", password kPassword): grants a
// REGISTER whose Authorization answers one of its nonces, challenges any other with a new nonce,
// and after a challenge closes the connection or stays as told.
class DigestTcpRegistrar {
 public:
  enum class AfterChallenge {
    Stay,
    CloseFirst,  // closes the connection after its first challenge only
    CloseEvery,  // closes it after every challenge
    // After every challenge takes the answer on the same connection and resets it (RST), as a
    // registrar closing a connection with data unread does.
    ResetOnAnswer,
    TryingThenClose,  // answers every REGISTER 100 and closes, never more
  };
  struct Options {
    AfterChallenge after = AfterChallenge::Stay;
    bool noncesGoodOnce = false;  // a nonce that was granted once is challenged again
    bool staleForUsed = false;    // ... with stale=true
  };
  struct Seen {
    int connection;     // from 1
    std::string nonce;  // "" without Authorization
    std::string nc;
    bool authorized;  // answers a nonce of ours with the right password
    bool granted;     // answered 200
    bool dropped;     // taken on a connection that was then reset
    double atS;       // since the account was added
  };

  DigestTcpRegistrar(Options options, const std::string &password)
      : m_options(options), m_socket(RawSipSocket::listen()) {
    if (!m_socket) return;
    AccountConfig alice;
    alice.id = "sip:alice@127.0.0.1";
    alice.regUri = "sip:127.0.0.1:" + std::to_string(m_socket->port()) + ";transport=tcp";
    alice.credentials.push_back({"*", "digest", "alice", 0, password});
    m_start = std::chrono::steady_clock::now();
    EXPECT_EQ(addAccount(alice, true, &m_account), kSuccess);
  }
  bool ok() const { return m_socket && m_account >= 0; }
  const std::vector<Seen> &seen() const { return m_seen; }

  // Answers REGISTERs until `done` holds; false when nothing came for `quiet` before.
  bool serve(const std::function<bool()> &done,
             std::chrono::milliseconds quiet = std::chrono::seconds(8)) {
    auto until = std::chrono::steady_clock::now() + quiet;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      // The stack makes a new connection only when the one before is gone for it.
      if (m_socket->accept(std::chrono::milliseconds(m_connected ? 0 : 20))) {
        ++m_connections;
        m_connected = true;
      }
      if (!m_connected) continue;
      const SipText request = m_socket->receive(std::chrono::milliseconds(20));
      if (request.text.empty() || request.method() != "REGISTER") continue;
      until = std::chrono::steady_clock::now() + quiet;
      answer(request);
    }
  }
  // Closes the connection with the binding standing.
  void close() {
    m_socket->closeConnection();
    m_connected = false;
  }

 private:
  Seen &record(const SipText &request, bool dropped) {
    const auto nonce = nonceOf(request);
    const bool authorized = m_issued.count(nonce.first) != 0 && answersDigest(request, kPassword);
    const auto at = std::chrono::steady_clock::now() - m_start;
    m_seen.push_back({m_connections, nonce.first, nonce.second, authorized, false, dropped,
                      std::chrono::duration<double>(at).count()});
    return m_seen.back();
  }

  void answer(const SipText &request) {
    const auto nonce = nonceOf(request);
    const bool authorized = record(request, false).authorized;
    if (m_options.after == AfterChallenge::TryingThenClose) {
      reply(*m_socket, request, "100 Trying", "");
      close();
      return;
    }
    const bool used = m_granted.count(nonce.first) != 0;
    if (authorized && !(m_options.noncesGoodOnce && used)) {
      m_granted.insert(nonce.first);
      m_seen.back().granted = true;
      reply(*m_socket, request, "200 OK",
            "Contact: " + request.headers("Contact").front() + "\r\n");
      return;
    }
    const std::string next = "kalmi" + std::to_string(m_issued.size() + 1);
    m_issued.insert(next);
    const bool stale = authorized && used && m_options.staleForUsed;
    reply(*m_socket, request, "401 Unauthorized",
          "WWW-Authenticate: Digest realm=\"kalmi.test\", nonce=\"" + next + "\", qop=\"auth\"" +
              (stale ? ", stale=true" : "") + "\r\n");
    ++m_challenges;
    using A = AfterChallenge;
    if (m_options.after == A::CloseEvery || (m_options.after == A::CloseFirst && m_challenges == 1))
      close();
    if (m_options.after == A::ResetOnAnswer) {
      const SipText dropped = m_socket->receive(std::chrono::seconds(2));
      if (dropped.method() == "REGISTER") record(dropped, true);
      m_socket->resetConnection();
      m_connected = false;
    }
  }

  Options m_options;
  std::unique_ptr<RawSipSocket> m_socket;
  int m_account = -1;
  bool m_connected = false;
  int m_connections = 0;
  int m_challenges = 0;
  std::set<std::string> m_issued;
  std::set<std::string> m_granted;
  std::vector<Seen> m_seen;
  std::chrono::steady_clock::time_point m_start;
};

struct ClosingRegistrarCase {
  const char *name;
  DigestTcpRegistrar::Options registrar;
  const char *password;
  std::vector<int> outcomes;  // the REGSTATEs of the first registration
  size_t registers;           // the REGISTERs the registrar took for them
  std::vector<int> waits;     // the waits after them in s, before a spread of up to a quarter
  // After a success: the connection closed with the binding standing, the next attempt's
  // REGISTERs (it starts from the last nonce, counted on).
  size_t registersAgain = 0;
};

using After = DigestTcpRegistrar::AfterChallenge;

const ClosingRegistrarCase kClosingRegistrarCases[] = {
    {"closes after every challenge", {After::CloseEvery}, kPassword, {200}, 2, {}, 1},
    {"closes after its first challenge only, nonces good once",
     {After::CloseFirst, true},
     kPassword,
     {200},
     2,
     {},
     2},
    {"resets as the answer to each challenge arrives",
     {After::ResetOnAnswer},
     kPassword,
     {200},
     3,
     {},
     1},
    {"stays connected, a fresh nonce for each REGISTER (stale=true to a used one)",
     {After::Stay, true, true},
     kPassword,
     {200},
     2,
     {},
     2},
    {"a wrong password, closing after every challenge: refused once, then the schedule",
     {After::CloseEvery},
     "wrong",
     {401},
     2,
     {3}},
    {"answers 100 and closes: no binding was ever held, the schedule",
     {After::TryingThenClose},
     kPassword,
     {503, 503},
     2,
     {3, 6}},
};

// A TCP registrar that closes (or resets) the connection right behind its 401: the answer to the
// challenge, written to the closing connection, goes again on a new one, with the same nonce
// counted on; the next registration starts from the last challenge's nonce; and failures before
// any binding was held wait the schedule for refusals (here 3 s, doubling), never the quick one
// for a lost binding.
TEST_F(RegistrationTest, ARegistrarClosingBehindItsChallengeStillRegistersUs) {
  const auto run = [this](const ClosingRegistrarCase &c) {
    destroy();
    EventLog log;
    StackConfig config;
    config.registrationRetryFirstMs = 3000;  // apart from the quick waits (1 s, doubling)
    config.registrationRetryLongestMs = 8000;
    ASSERT_EQ(startStack(log, config, nullptr, nullptr, true), kSuccess);
    const QuietStackEnd stackEnd;
    const auto outcomes = [&] { return outcomeCodes(log); };
    DigestTcpRegistrar registrar(c.registrar, c.password);
    ASSERT_TRUE(registrar.ok());
    const auto seenText = [&] {
      std::string text;
      for (const auto &seen : registrar.seen())
        text += "[conn " + std::to_string(seen.connection) + " nonce '" + seen.nonce + "' nc " +
                seen.nc + (seen.authorized ? " authorized" : "") +
                (seen.granted ? " granted" : "") + (seen.dropped ? " dropped" : "") + " at " +
                std::to_string(seen.atS) + " s] ";
      return text + ::testing::PrintToString(outcomes()) + " waits " +
             ::testing::PrintToString(retryWaits(log));
    };
    registrar.serve([&] { return outcomes().size() >= c.outcomes.size(); });
    std::printf("%s: %s\n", c.name, seenText().c_str());
    ASSERT_EQ(outcomes(), c.outcomes) << seenText();
    // Nothing more until the wait is over: no loop of new connections.
    registrar.serve([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(outcomes(), c.outcomes) << seenText();
    ASSERT_EQ(registrar.seen().size(), c.registers) << seenText();
    const std::vector<int> waits = retryWaits(log);
    ASSERT_EQ(waits.size(), c.waits.size()) << seenText();
    for (size_t i = 0; i < waits.size(); ++i) {
      // Spread by up to a quarter above, below the longest wait.
      EXPECT_GE(waits[i], c.waits[i]) << i;
      EXPECT_LE(waits[i], c.waits[i] + c.waits[i] / 4) << i;
    }
    const auto &seen = registrar.seen();
    if (c.outcomes.back() == 200) {
      // The answer to the challenge granted on a new connection (on the same one when the
      // registrar stays), with the first nonce counted on: its first use went to the closing
      // connection.
      EXPECT_TRUE(seen.front().nonce.empty());
      const auto granted = std::find_if(seen.begin(), seen.end(),
                                        [](const auto &request) { return request.granted; });
      ASSERT_NE(granted, seen.end()) << seenText();
      EXPECT_EQ(granted->nonce, "kalmi1");
      const bool closes = c.registrar.after != After::Stay;
      EXPECT_EQ(granted->connection, closes ? 2 : 1);
      EXPECT_EQ(granted->nc, closes ? "00000002" : "00000001");
    }
    if (c.registersAgain == 0) return;

    // The binding stands as the connection closes: registered again at once, the first REGISTER
    // answering the last nonce, counted on.
    registrar.close();
    ASSERT_TRUE(registrar.serve([&] { return outcomes().size() > c.outcomes.size(); }))
        << seenText();
    std::printf("%s, again: %s\n", c.name, seenText().c_str());
    EXPECT_EQ(outcomes().back(), 200) << seenText();
    ASSERT_EQ(seen.size(), c.registers + c.registersAgain) << seenText();
    const auto &again = seen[c.registers];
    EXPECT_EQ(again.nonce, "kalmi1") << seenText();
    EXPECT_EQ(again.nc, c.registrar.after == After::Stay ? "00000002" : "00000003");
    EXPECT_TRUE(seen.back().authorized);
  };
  for (const ClosingRegistrarCase &c : kClosingRegistrarCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
