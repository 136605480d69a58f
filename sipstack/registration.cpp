// A registration binding: REGISTER, challenges, granted expiry, refresh, NAT view, keep-alives.
#include "sipstack/registration.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace sipstack {
namespace {

// libre pings a TCP connection it watches for us (CRLF, waiting 10 s for the answer) at this
// interval in seconds; we only want its close notice, and a registrar need not answer pings. The
// kernel's keep-alive watches the connection instead.
constexpr uint32_t kConnectionWatchIntervalS = 3'000'000;
// Refresh at 90 % of the granted expiry, and never more often than every second.
constexpr uint64_t kRefreshPercent = 90;
constexpr uint64_t kShortestRefreshMs = 1000;
// Challenges answered within one attempt at most: a registrar that calls every nonce stale gets
// a failure, not an endless exchange.
constexpr int kMostChallengesPerAttempt = 4;

bool plEquals(const struct pl &pl, const std::string &text) {
  return pl.l == text.size() && (text.empty() || std::memcmp(pl.p, text.data(), pl.l) == 0);
}

// The transport a Contact URI names (udp without a parameter).
enum sip_transp contactTransport(const struct uri &uri) {
  struct pl value;
  if (msg_param_decode(&uri.params, "transport", &value) != 0) return SIP_TRANSP_UDP;
  if (!pl_strcasecmp(&value, "tcp")) return SIP_TRANSP_TCP;
  if (!pl_strcasecmp(&value, "tls")) return SIP_TRANSP_TLS;
  if (!pl_strcasecmp(&value, "udp")) return SIP_TRANSP_UDP;
  return SIP_TRANSP_NONE;
}

// Where the registrar saw our request come from, when its Via says so (received and/or rport
// with a value); false when the Via carries neither.
bool viaPublicAddress(const struct sip_msg *msg, struct sa *address) {
  struct pl received, rport;
  const bool hasReceived = msg_param_decode(&msg->via.params, "received", &received) == 0;
  const bool hasRport = msg_param_decode(&msg->via.params, "rport", &rport) == 0 && pl_u32(&rport) > 0 &&
                        pl_u32(&rport) <= 65535;
  if (!hasReceived && !hasRport) return false;
  const uint16_t port = hasRport ? static_cast<uint16_t>(pl_u32(&rport))
                                 : sip_transp_port(msg->via.tp, sa_port(&msg->via.addr));
  if (hasReceived) return sa_set(address, &received, port) == 0;
  *address = msg->via.addr;
  sa_set_port(address, port);
  return sa_isset(address, SA_ADDR);
}

bool reliableTransport(enum sip_transp tp) { return tp == SIP_TRANSP_TCP || tp == SIP_TRANSP_TLS; }

// The unregistration of a registration that is gone: it answers challenges as an attempt does
// (each realm's, boundedly) and frees itself. New registrations of its binding wait for it to end.
struct Unregistration {
  ReHandle<struct sip> sip;
  ReHandle<struct sip_dialog> dialog;
  ReHandle<struct sip_auth> auth;
  std::string contact;
  std::shared_ptr<PendingUnregistrations> pending;
  std::string bindingKey;
  struct sip_request *request = nullptr;  // libre clears it when the request ends
  DigestRealms realms;
  int challengesAnswered = 0;

  ~Unregistration() {
    if (pending) pending->end(bindingKey);
  }

  static void start(struct sip *sip, struct sip_dialog *dialog, struct sip_auth *auth,
                    std::string contact, std::shared_ptr<PendingUnregistrations> pending,
                    std::string bindingKey) {
    void *memory = mem_zalloc(sizeof(Unregistration), [](void *object) {
      static_cast<Unregistration *>(object)->~Unregistration();
    });
    if (!memory) return;
    auto *self = new (memory) Unregistration;
    self->sip.reset(static_cast<struct sip *>(mem_ref(sip)));
    self->dialog.reset(static_cast<struct sip_dialog *>(mem_ref(dialog)));
    self->auth.reset(static_cast<struct sip_auth *>(mem_ref(auth)));
    self->contact = std::move(contact);
    if (pending) {
      pending->begin(bindingKey);
      self->pending = std::move(pending);
      self->bindingKey = std::move(bindingKey);
    }
    if (self->send() != 0) mem_deref(self);
  }

  int send() {
    return sip_drequestf(&request, sip.get(), true, "REGISTER", dialog.get(), 0, auth.get(),
                         nullptr, onResponse, this,
                         "Contact: <%s>;expires=0\r\nContent-Length: 0\r\n\r\n", contact.c_str());
  }

  static void onResponse(int err, const struct sip_msg *msg, void *arg) {
    auto *self = static_cast<Unregistration *>(arg);
    if (!err && msg && msg->scode < 200) return;
    if (!err && msg && (msg->scode == 401 || msg->scode == 407) &&
        self->challengesAnswered < kMostChallengesPerAttempt &&
        self->realms.take(self->auth.get(), msg) == DigestRealms::Result::Answered) {
      ++self->challengesAnswered;
      if (self->send() == 0) return;
    }
    mem_deref(self);
  }
};

}  // namespace

std::string PendingUnregistrations::bindingKey(const std::string &registrarUri,
                                               const std::string &aor) {
  struct uri registrar;
  struct pl text;
  pl_set_str(&text, registrarUri.c_str());
  if (uri_decode(&registrar, &text) != 0) return registrarUri + " " + aor;
  std::string host(registrar.host.p, registrar.host.l);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + ":" + std::to_string(registrar.port) + " " + aor;
}

void PendingUnregistrations::begin(const std::string &key) { ++m_pending[key]; }

void PendingUnregistrations::end(const std::string &key) {
  const auto found = m_pending.find(key);
  if (found == m_pending.end() || --found->second > 0) return;
  m_pending.erase(found);
  std::vector<std::function<void()>> woken;
  for (auto it = m_waiters.begin(); it != m_waiters.end();) {
    if (it->second.key != key) {
      ++it;
      continue;
    }
    woken.push_back(std::move(it->second.wake));
    it = m_waiters.erase(it);
  }
  for (const auto &wake : woken) wake();
}

uint64_t PendingUnregistrations::wait(const std::string &key, std::function<void()> wake) {
  const uint64_t ticket = m_nextTicket++;
  m_waiters.emplace(ticket, Waiter{key, std::move(wake)});
  return ticket;
}

void PendingUnregistrations::forget(uint64_t ticket) { m_waiters.erase(ticket); }

Registration::Registration(struct sip *sip, RegistrationParams params, Handler handler)
    : m_sip(static_cast<struct sip *>(mem_ref(sip))),
      m_params(std::move(params)),
      m_handler(std::move(handler)),
      m_staleContact(m_params.staleContact) {
  sa_init(&m_public, AF_UNSPEC);
  sa_init(&m_contactAddress, AF_UNSPEC);
  sa_init(&m_localAddress, AF_UNSPEC);
  sa_init(&m_keepAliveTarget, AF_UNSPEC);
}

Registration::~Registration() {
  stop();
  m_firstSend.cancel();
  if (m_waitTicket) m_params.unregistrations->forget(m_waitTicket);
  m_request.reset();  // a REGISTER still in flight reaches no handler of ours
  if (m_registered && m_dialog && m_auth && !m_boundContact.empty())
    Unregistration::start(m_sip.get(), m_dialog.get(), m_auth.get(), m_boundContact,
                          m_params.unregistrations, m_bindingKey);
}

int Registration::start() {
  int err = 0;
  if (m_params.dialog)
    m_dialog.reset(static_cast<struct sip_dialog *>(mem_ref(m_params.dialog)));
  else
    err = sip_dialog_alloc(m_dialog.out(), m_params.registrarUri.c_str(), m_params.aor.c_str(),
                           m_params.displayName.empty() ? nullptr : m_params.displayName.c_str(),
                           m_params.aor.c_str(), nullptr, 0);
  if (!err && m_params.auth)
    m_auth.reset(static_cast<struct sip_auth *>(mem_ref(m_params.auth)));
  else if (!err)
    err = sip_auth_alloc(m_auth.out(), m_params.authHandler, m_params.authArg, true);
  if (err) return err;
  m_bindingKey = PendingUnregistrations::bindingKey(m_params.registrarUri, m_params.aor);
  if (m_params.unregistrations && m_params.unregistrations->pending(m_bindingKey)) {
    m_waitTicket = m_params.unregistrations->wait(m_bindingKey, [this] {
      m_firstSend.start(0, onWaitOver, this);
    });
    m_firstSend.start(m_params.unregistrationWaitMs, onWaitOver, this);
    return 0;
  }
  return sendFirst();
}

int Registration::sendFirst() {
  beginAttempt();
  const int err = send();
  if (!err && m_params.firstAnswerWaitMs > 0)
    m_answerWait.start(m_params.firstAnswerWaitMs, onNoAnswer, this);
  return err;
}

void Registration::onNoAnswer(void *arg) {
  auto *self = static_cast<Registration *>(arg);
  self->m_request.reset();
  self->failed(ETIMEDOUT, nullptr);
}

void Registration::beginAttempt() {
  m_challengesAnswered = 0;
  m_realms.settled();
  m_minExpiresTaken = false;
}

void Registration::onWaitOver(void *arg) {
  auto *self = static_cast<Registration *>(arg);
  // The un-registration ended (answered, timed out or failed), or waiting took too long.
  if (self->m_waitTicket) self->m_params.unregistrations->forget(self->m_waitTicket);
  self->m_waitTicket = 0;
  const int err = self->sendFirst();
  if (err) self->failed(err, nullptr);
}

std::string Registration::contactUri(const struct sa &address) const {
  char text[256];
  if (re_snprintf(text, sizeof text, "sip:%s@%J%s", m_params.contactUser.c_str(), &address,
                  sip_transp_param(m_tp)) < 0)
    return {};
  return text;
}

std::string Registration::publicContactUri() const {
  if (!sa_isset(&m_public, SA_ALL)) return {};
  return contactUri(m_public);
}

std::string Registration::callContactUri() const {
  if (std::string contact = publicContactUri(); !contact.empty()) return contact;
  if (reliableTransport(m_tp) && sa_isset(&m_localAddress, SA_ALL)) return contactUri(m_localAddress);
  return {};
}

int Registration::send() {
  return sip_drequestf(m_request.out(), m_sip.get(), true, "REGISTER", m_dialog.get(), 0,
                       m_auth.get(), onSend, onResponse, this, "Content-Length: 0\r\n\r\n");
}

int Registration::onSend(enum sip_transp tp, const struct sa *src, const struct sa *dst,
                         struct mbuf *mb, void *arg) {
  auto *self = static_cast<Registration *>(arg);
  (void)dst;
  self->m_tp = tp;
  self->m_localAddress = *src;
  self->m_contactAddress = sa_isset(&self->m_public, SA_ALL) ? self->m_public : *src;
  const std::string contact = self->contactUri(self->m_contactAddress);
  int err =
      mbuf_printf(mb, "Contact: <%s>;expires=%u\r\n", contact.c_str(), self->m_params.expires);
  if (!self->m_staleContact.empty() && self->m_staleContact != contact)
    err |= mbuf_printf(mb, "Contact: <%s>;expires=0\r\n", self->m_staleContact.c_str());
  return err;
}

void Registration::onResponse(int err, const struct sip_msg *msg, void *arg) {
  auto *self = static_cast<Registration *>(arg);
  self->m_challengeConnection = nullptr;
  if (err || !msg) {
    self->failed(err ? err : EPROTO, nullptr);
    return;
  }
  self->m_answerWait.cancel();
  self->watchConnection(msg);
  if (msg->scode < 200) return;
  if (msg->scode == 401 || msg->scode == 407) {
    if (self->answerChallenge(msg)) return;
    self->failed(0, msg);
    return;
  }
  self->m_realms.settled();
  if (msg->scode < 300) {
    self->succeeded(msg);
    return;
  }
  if (msg->scode == 423 && !self->m_minExpiresTaken) {
    const struct sip_hdr *minimum = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
    const uint32_t asked = minimum ? pl_u32(&minimum->val) : 0;
    if (asked > self->m_params.expires) {
      self->m_minExpiresTaken = true;
      self->m_params.expires = asked;
      if (self->send() == 0) return;
    }
  }
  self->failed(0, msg);
}

bool Registration::answerChallenge(const struct sip_msg *msg) {
  // A proxy's 407 and the registrar's 401 name different realms: each is answered and kept. A
  // realm's credentials made from a nonce just received and challenged again are wrong.
  if (m_challengesAnswered >= kMostChallengesPerAttempt) return false;
  if (m_realms.take(m_auth.get(), msg) != DigestRealms::Result::Answered) return false;
  ++m_challengesAnswered;
  if (send() != 0) return false;
  if (reliableTransport(msg->tp) && m_connWatch && m_watchedConnection == msg->sock)
    m_challengeConnection = msg->sock;
  return true;
}

bool Registration::behindNat(const struct sa &seen) const {
  if (sa_af(&seen) != sa_af(&m_localAddress)) return false;
  // A connection's source port is the system's choice, whatever NAT there is: over TCP only
  // another address means NAT. Over UDP we send from our listening port.
  return !sa_cmp(&seen, &m_localAddress, reliableTransport(m_tp) ? SA_ADDR : SA_ALL);
}

void Registration::succeeded(const struct sip_msg *msg) {
  m_staleContact.clear();
  // Behind NAT the registrar saw another address than the one in our Contact: register that
  // one instead (removing ours), so that requests for us reach the NAT's mapping.
  // Once per answer chain: a registrar that saw yet another address right after a rewrite is
  // taken as it is until the next refresh, not chased in a loop.
  // Without NAT the Contact is (again) our own address.
  struct sa seen;
  if (viaPublicAddress(msg, &seen)) {
    const bool nat = behindNat(seen);
    const struct sa &wantedContact = nat ? seen : m_localAddress;
    if (!m_rewrote && !sa_cmp(&wantedContact, &m_contactAddress, SA_ALL)) {
      m_staleContact = contactUri(m_contactAddress);
      if (nat) m_public = seen;
      else sa_init(&m_public, AF_UNSPEC);
      m_rewrote = true;
      if (send() == 0) return;
      m_staleContact.clear();
    }
  }
  m_rewrote = false;
  m_granted = bindingExpires(msg);
  m_registered = m_granted > 0;
  m_boundContact = contactUri(m_contactAddress);
  const uint64_t refreshMs =
      std::max<uint64_t>(uint64_t{m_granted} * 1000 * kRefreshPercent / 100, kShortestRefreshMs);
  m_refresh.start(refreshMs, onRefresh, this);
  watchTransport(msg);
  m_handler(RegistrationOutcome{0, msg, false, false});
}

void Registration::failed(int err, const struct sip_msg *msg, bool connectionLost) {
  RegistrationOutcome outcome{err, msg, connectionLost, false};
  outcome.bindingStands = connectionLost && m_registered && !m_request &&
                          !(reliableTransport(m_tp) && sa_isset(&m_public, SA_ALL));
  stop();
  // A registrar that answered may still hold the binding we had: the unregistration that
  // follows removes it. One that cannot be reached gets none; it would race the next attempt.
  if (err || connectionLost) m_registered = false;
  m_granted = 0;
  m_handler(outcome);
}

void Registration::stop() {
  m_answerWait.cancel();
  m_refresh.cancel();
  m_keepAlive.cancel();
  m_connWatch.reset();
  m_watchedConnection = nullptr;
  m_challengeConnection = nullptr;
}

uint32_t Registration::bindingExpires(const struct sip_msg *msg) const {
  // Our binding among the Contacts of the 200: the one we sent, else the one at the address the
  // registrar saw us at, else the only one. Registrars that rewrite the Contact (NAT-aware ones)
  // answer with an address of their own.
  struct Search {
    const Registration *self;
    const struct sip_msg *msg;
    struct sa seen;
    bool hasSeen;
    int count = 0;
    int sentMatch = -1, seenMatch = -1, only = -1;
  } search{this, msg, {}, false};
  search.hasSeen = viaPublicAddress(msg, &search.seen);
  const uint32_t fallback = pl_isset(&msg->expires) ? pl_u32(&msg->expires) : m_params.expires;
  sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT,
                    [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
                      auto *s = static_cast<Search *>(arg);
                      struct sip_addr contact;
                      if (sip_addr_decode(&contact, &hdr->val) != 0) return false;
                      ++s->count;
                      struct pl value;
                      const int expires = msg_param_decode(&contact.params, "expires", &value) == 0
                                              ? static_cast<int>(pl_u32(&value))
                                              : -2;  // the Expires header or what we asked
                      s->only = expires;
                      struct sa host;
                      const bool ours = plEquals(contact.uri.user, s->self->m_params.contactUser) &&
                                        sa_set(&host, &contact.uri.host,
                                               sip_transp_port(s->self->m_tp, contact.uri.port)) == 0 &&
                                        contactTransport(contact.uri) == s->self->m_tp;
                      if (!ours) return false;
                      if (sa_cmp(&host, &s->self->m_contactAddress, SA_ALL)) s->sentMatch = expires;
                      else if (s->hasSeen && sa_cmp(&host, &s->seen, SA_ALL)) s->seenMatch = expires;
                      return false;
                    },
                    &search);
  int expires = -2;
  if (search.sentMatch != -1) expires = search.sentMatch;
  else if (search.seenMatch != -1) expires = search.seenMatch;
  else if (search.count == 1) expires = search.only;
  return expires < 0 ? fallback : static_cast<uint32_t>(expires);
}

void Registration::watchTransport(const struct sip_msg *msg) {
  if (msg->tp != SIP_TRANSP_UDP || m_params.udpKeepAliveMs == 0) return;
  m_keepAliveTarget = msg->src;
  m_keepAlive.start(m_params.udpKeepAliveMs, onKeepAlive, this);
}

void Registration::watchConnection(const struct sip_msg *msg) {
  // From the first answer on (a challenge included): a close while a REGISTER waits for its
  // answer on that connection is a lost connection too.
  if (!reliableTransport(msg->tp)) return;
  if (m_connWatch && m_watchedConnection == msg->sock) return;
  m_connWatch.reset();
  m_watchedConnection = nullptr;
  if (struct tcp_conn *conn = sip_msg_tcpconn(msg)) {
    const int fd = tcp_conn_fd(conn);
    const int one = 1;
    if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  if (sip_keepalive_start(m_connWatch.out(), m_sip.get(), msg, kConnectionWatchIntervalS,
                          onConnectionClosed, this) == 0)
    m_watchedConnection = msg->sock;
}

void Registration::onKeepAlive(void *arg) {
  auto *self = static_cast<Registration *>(arg);
  static const uint8_t kCrlf[] = {'\r', '\n', '\r', '\n'};
  struct mbuf mb;
  mb.buf = const_cast<uint8_t *>(kCrlf);
  mb.size = sizeof kCrlf;
  mb.pos = 0;
  mb.end = sizeof kCrlf;
  // A keep-alive that cannot be sent changes nothing: the next refresh finds out.
  (void)sip_send(self->m_sip.get(), nullptr, SIP_TRANSP_UDP, &self->m_keepAliveTarget, &mb);
  self->m_keepAlive.start(self->m_params.udpKeepAliveMs, onKeepAlive, self);
}

void Registration::onConnectionClosed(int err, void *arg) {
  auto *self = static_cast<Registration *>(arg);
  // libre has dropped its handle; a REGISTER still waiting for its answer on that connection
  // will get none (its transaction would only time out): it goes, after it counted as in flight.
  self->m_connWatch.release();
  const void *closed = self->m_watchedConnection;
  self->m_watchedConnection = nullptr;
  if (closed && self->m_challengeConnection == closed && self->m_request) {
    // The registrar closed the connection right behind its challenge, before the REGISTER that
    // answers it could be read: that REGISTER goes again (the same credentials, the nonce
    // counted on) on a new connection, libre having let go of the closed one. Once per
    // challenge: should the new connection close too, the attempt has lost its connection.
    self->m_challengeConnection = nullptr;
    self->m_request.reset();
    const int sendErr = self->send();
    if (sendErr) self->failed(sendErr, nullptr);
    return;
  }
  self->failed(err ? err : ECONNRESET, nullptr, true);
  self->m_request.reset();
}

void Registration::onRefresh(void *arg) {
  auto *self = static_cast<Registration *>(arg);
  self->beginAttempt();
  const int err = self->send();
  if (err) self->failed(err, nullptr);
}

}  // namespace sipstack
