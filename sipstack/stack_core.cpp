// Stack instance lifecycle: libre set-up, transports, out-of-dialog requests, logging, shutdown.
#include "sipstack/stack_core.h"

#include "sipstack/media/media_engine.h"
#include "sipstack/message_checks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace sipstack {
namespace {

constexpr uint64_t kShutdownGraceMs = 2000;

// Moves a listener to the front of libre's listener list, ahead of its transaction layer, which
// registers its own listeners when the SIP instance is made. libre's listener record starts
// with its list element; the element is checked before it is moved.
bool moveListenerToFront(struct sip_lsnr *listener) {
  auto *element = reinterpret_cast<struct le *>(listener);
  if (!element || element->data != listener || !element->list) return false;
  struct list *owner = element->list;
  list_unlink(element);
  list_prepend(owner, element, listener);
  return true;
}

std::string addressText(const struct sa *sa) {
  char host[64] = {};
  if (!sa || sa_ntop(sa, host, sizeof host)) return {};
  return host;
}

}  // namespace

std::string plToString(const struct pl &pl) {
  if (!pl.p || pl.l == 0) return {};
  return std::string(pl.p, pl.l);
}

std::string formatNameAddr(const std::string &displayName, const std::string &uri) {
  if (displayName.empty()) return "<" + uri + ">";
  return "\"" + displayName + "\" <" + uri + ">";
}

ReHandle<struct mbuf> bodyBuffer(const std::string &text) {
  ReHandle<struct mbuf> mb(mbuf_alloc(text.size() + 1));
  if (mb && mbuf_write_mem(mb.get(), reinterpret_cast<const uint8_t *>(text.data()), text.size()) == 0)
    mb.get()->pos = 0;
  return mb;
}

std::string messageBody(const struct sip_msg *msg) {
  if (!msg || !msg->mb) return {};
  const size_t left = mbuf_get_left(msg->mb);
  if (left == 0) return {};
  return std::string(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), left);
}

int methodNumber(const struct pl &method) {
  static constexpr const char *kMethods[] = {"INVITE", "CANCEL", "ACK", "BYE", "REGISTER",
                                             "OPTIONS"};
  for (int i = 0; i < 6; ++i) {
    if (!pl_strcmp(&method, kMethods[i])) return i;
  }
  return static_cast<int>(SipMethod::Other);
}

CallEvent messageEvent(const struct sip_msg *msg, bool received, InviteState state) {
  CallEvent event;
  event.type = EventType::TransactionState;
  event.source = received ? EventSource::ReceivedMessage : EventSource::SentMessage;
  event.hasMessage = msg != nullptr;
  event.state = state;
  if (msg) {
    event.isRequest = msg->req;
    event.statusCode = msg->req ? methodNumber(msg->met) : msg->scode;
    event.hasBody = msg->mb && mbuf_get_left(msg->mb) > 0;
  }
  return event;
}

CallEvent plainEvent(EventType type, InviteState state) {
  CallEvent event;
  event.type = type;
  event.state = state;
  if (type == EventType::Timer) event.source = EventSource::Timer;
  if (type == EventType::TransportError) event.source = EventSource::TransportError;
  return event;
}

std::string stateName(InviteState state) {
  static constexpr const char *kNames[] = {"NULL",       "CALLING",   "INCOMING",  "EARLY",
                                           "CONNECTING", "CONFIRMED", "DISCONNCTD"};
  const int index = static_cast<int>(state);
  return (index >= 0 && index <= 6) ? kNames[index] : "?";
}

StackCore::StackCore() : m_sipLink(new SipLink{this}) {}

StackCore::~StackCore() {
  // An instance that was never destroyed (the program ends without destroy()): end it quietly,
  // so that no libre object outlives its thread.
  if (m_loop.started() && !m_loop.onLoopThread())
    m_loop.stop([this] { beginShutdown(true); }, [this] { teardown(); });
  delete m_sipLink;  // still here only when no SIP instance was made
}

Status StackCore::setupLoop() {
  // Name servers of the system, for domains that are not numeric addresses.
  struct sa servers[4];
  uint32_t count = 4;
  char domain[64] = {};
  if (dns_srv_get(domain, sizeof domain, servers, &count) != 0) count = 0;
  const int err = dnsc_alloc(m_dnsc.out(), nullptr, servers, count);
  return err ? statusFromErrno(err) : kSuccess;
}

Status StackCore::init(const StackConfig &config, const LoggingConfig &logging) {
  if (m_phase != Phase::Created) return kErrInvalidOperation;
  m_config = config;
  m_logging = logging;
  int err = sip_alloc(m_sip.out(), m_dnsc.get(), 32, 32, 32,
                      m_config.userAgent.empty() ? nullptr : m_config.userAgent.c_str(),
                      onSipExit, m_sipLink);
  if (err) return statusFromErrno(err);
  // Request listeners run in the order they were added: ours first (OPTIONS and the CANCEL of
  // an INVITE that is not answered yet), then sessions and subscriptions, then the catch-all.
  err = sip_listen(m_requestListener.out(), m_sip.get(), true, onRequest, this);
  if (!err) err = sipsess_listen(m_sessionSocket.out(), m_sip.get(), 32,
                                 [](const struct sip_msg *msg, void *arg) {
                                   static_cast<StackCore *>(arg)->onIncomingInvite(msg);
                                 },
                                 this);
  if (!err) err = sipevent_listen(m_eventSocket.out(), m_sip.get(), 32, 32, onSubscribeRequest,
                                  this);
  if (!err) err = sip_listen(m_leftoverListener.out(), m_sip.get(), true, onLeftoverRequest, this);
  // Responses are checked before libre's client transactions read them.
  if (!err) err = sip_listen(m_responseListener.out(), m_sip.get(), false, onResponse, this);
  if (err) return statusFromErrno(err);
  if (!moveListenerToFront(m_responseListener.get()))
    log(1, "Received responses cannot be checked before the transactions read them");
  if (m_logging.messageLogging) sip_set_trace_handler(m_sip.get(), onTrace);
  m_phase = Phase::Initialised;
  return kSuccess;
}

Status StackCore::createTransport(TransportType type, const TransportConfig &config, int *id) {
  if (m_phase != Phase::Initialised && m_phase != Phase::Started) return kErrInvalidOperation;
  if (!id) return kErrInvalidArgument;
  struct sa laddr;
  std::string host = config.bindAddress;
  if (host.empty()) {
    // libre's transports need one concrete address (it goes into Via and Contact): take the
    // address of the interface that carries the default route, else loopback.
    struct sa source;
    host = net_default_source_addr_get(AF_INET, &source) == 0 ? addressText(&source) : "";
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  }
  if (sa_set_str(&laddr, host.c_str(), config.port)) return kErrInvalidArgument;
  const enum sip_transp tp = type == TransportType::Tcp ? SIP_TRANSP_TCP : SIP_TRANSP_UDP;
  // libre binds the port we give; for port 0 find out which one the system chose.
  int err = sip_transp_add(m_sip.get(), tp, &laddr);
  if (err) return statusFromErrno(err);
  struct sa bound;
  sa_init(&bound, AF_UNSPEC);
  // The transport added last of this kind is the one we just made; ask with a destination of
  // the same family.
  if (sip_transp_laddr(m_sip.get(), &bound, tp, &laddr) != 0) bound = laddr;
  TransportInfo info;
  info.type = type;
  info.localHost = addressText(&bound);
  info.localPort = sa_port(&bound);
  m_transports.push_back(info);
  *id = static_cast<int>(m_transports.size()) - 1;
  log(4, "Transport " + std::string(sip_transp_name(tp)) + " listening on " + info.localHost +
             ":" + std::to_string(info.localPort));
  return kSuccess;
}

Status StackCore::transportInfo(int id, TransportInfo *info) const {
  if (!info || id < 0 || id >= static_cast<int>(m_transports.size())) return kErrInvalidArgument;
  *info = m_transports[id];
  return kSuccess;
}

Status StackCore::start() {
  if (m_phase != Phase::Initialised) return kErrInvalidOperation;
  // The bridge starts clocking at once on the null sound device.
  const int level = m_logging.level;
  auto engine = std::make_shared<media::MediaEngine>([level, onLog = m_logging.onLog](const std::string &line) {
    if (!onLog || level < 3) return;
    try {
      onLog(3, line + "\n");
    } catch (...) {
      // A failing log sink must not take the media engine's thread down.
    }
  });
  {
    std::lock_guard lock(m_engineMutex);
    m_engine = engine;
  }
  if (!m_mediaFactory) m_mediaFactory = engine.get();
  m_phase = Phase::Started;
  return kSuccess;
}

std::shared_ptr<media::MediaEngine> StackCore::mediaEngine() const {
  std::lock_guard lock(m_engineMutex);
  return m_engine;
}

std::string StackCore::localHostFor(TransportType type) const {
  std::string host;
  for (const TransportInfo &info : m_transports) {
    if (info.type == type) {
      host = info.localHost;
      break;
    }
  }
  if (host.empty() && !m_transports.empty()) host = m_transports.front().localHost;
  if (host.empty() || host == "0.0.0.0") {
    struct sa source;
    if (net_default_source_addr_get(AF_INET, &source) == 0) host = addressText(&source);
  }
  return host.empty() ? "127.0.0.1" : host;
}

void StackCore::log(int level, const std::string &text) {
  if (!m_logging.onLog || level > m_logging.level) return;
  try {
    m_logging.onLog(level, text + "\n");
  } catch (...) {
    // A failing log sink must not take the stack down.
  }
}

void StackCore::notify(std::function<void(const StackCallbacks &)> fn) {
  if (m_phase == Phase::ShuttingDown) return;
  m_loop.post([this, fn = std::move(fn)] {
    if (m_phase == Phase::ShuttingDown) return;
    try {
      fn(m_config.callbacks);
    } catch (const std::exception &e) {
      log(1, std::string("Application callback failed: ") + e.what());
    } catch (...) {
      log(1, "Application callback failed");
    }
  });
}

Account *StackCore::account(int id) const {
  if (id < 0 || id >= kMaxAccounts) return nullptr;
  return m_accounts[id].get();
}

Call *StackCore::call(int id) const {
  if (id < 0 || id >= kMaxCalls) return nullptr;
  return m_calls[id].get();
}

void disableNagle(const struct sip_msg *msg) {
  // SIP sends several small messages in a row (100, 180, 200); without this each one after the
  // first waits for the peer's delayed ACK.
  if (struct tcp_conn *conn = msg ? sip_msg_tcpconn(msg) : nullptr) {
    const int fd = tcp_conn_fd(conn);
    const int one = 1;
    if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

bool StackCore::onRequest(const struct sip_msg *msg, void *arg) {
  auto *self = static_cast<StackCore *>(arg);
  disableNagle(msg);
  const RequestVerdict verdict = checkRequest(msg);
  if (verdict.action == RequestVerdict::Action::Drop) {
    self->log(3, "Dropped a request that cannot be answered from " + addressText(&msg->src));
    return true;
  }
  if (verdict.action == RequestVerdict::Action::Reply) {
    self->log(3, "Refused " + plToString(msg->met) + " from " + addressText(&msg->src) + ": " +
                     std::to_string(verdict.code) + " " + verdict.reason);
    // Stateless: a refused request leaves nothing behind (a retransmission is refused again).
    (void)sip_replyf(self->sip(), msg, static_cast<uint16_t>(verdict.code),
                     verdict.reason.c_str(), "%sContent-Length: 0\r\n\r\n",
                     verdict.extraHeaders.c_str());
    return true;
  }
  if (!pl_strcmp(&msg->met, "OPTIONS") && !pl_isset(&msg->to.tag)) {
    (void)sip_treplyf(nullptr, nullptr, self->sip(), msg, false, 200, "OK",
                      "Allow: %s\r\n"
                      "Accept: application/sdp\r\n"
                      "Content-Length: 0\r\n"
                      "\r\n",
                      kAllowedMethods);
    return true;
  }
  if (!pl_strcmp(&msg->met, "CANCEL")) return self->onCancelForPending(msg);
  // A session refresh asking for less than our minimum interval, before the session reads it.
  if (!pl_strcmp(&msg->met, "INVITE") || !pl_strcmp(&msg->met, "UPDATE")) {
    if (Call *call = self->callForDialog(msg)) {
      if (self->refuseShortSession(msg)) return true;
      if (!pl_strcmp(&msg->met, "INVITE") && self->onSessionReinvite(call, msg)) return true;
    }
  }
  if (self->m_phase != Phase::Started && !pl_strcmp(&msg->met, "INVITE") &&
      !pl_isset(&msg->to.tag)) {
    (void)sip_treply(nullptr, self->sip(), msg, 503, "Service Unavailable");
    return true;
  }
  return false;
}

bool StackCore::onResponse(const struct sip_msg *msg, void *arg) {
  auto *self = static_cast<StackCore *>(arg);
  if (!responseAcceptable(msg)) {
    self->log(3, "Dropped a malformed response from " + addressText(&msg->src));
    return true;
  }
  if (isInviteSuccessWithoutContact(msg)) self->onAnswerWithoutContact(msg);
  return false;
}

bool StackCore::onSubscribeRequest(const struct sip_msg *msg, void *arg) {
  auto *self = static_cast<StackCore *>(arg);
  // We publish no event packages.
  (void)sip_treplyf(nullptr, nullptr, self->sip(), msg, false, 489, "Bad Event",
                    "Allow-Events: \r\nContent-Length: 0\r\n\r\n");
  return true;
}

bool StackCore::onLeftoverRequest(const struct sip_msg *msg, void *arg) {
  auto *self = static_cast<StackCore *>(arg);
  if (!pl_strcmp(&msg->met, "ACK")) return true;  // a stray ACK gets no reply
  if (self->onDialogRequest(msg)) return true;
  if (pl_isset(&msg->to.tag)) {
    (void)sip_treply(nullptr, self->sip(), msg, 481, "Call/Transaction Does Not Exist");
  } else if (!pl_strcmp(&msg->met, "REFER")) {
    (void)sip_treply(nullptr, self->sip(), msg, 603, "Decline");
  } else {
    (void)sip_treplyf(nullptr, nullptr, self->sip(), msg, false, 405, "Method Not Allowed",
                      "Allow: %s\r\nContent-Length: 0\r\n\r\n", kAllowedMethods);
  }
  return true;
}

void StackCore::onTrace(bool tx, enum sip_transp tp, const struct sa *src, const struct sa *dst,
                        const uint8_t *pkt, size_t len, void *arg) {
  auto *self = static_cast<SipLink *>(arg)->core;
  if (!self || !self->m_logging.onLog || self->m_logging.level < 4) return;
  const struct sa *peer = tx ? dst : src;
  std::string line = std::string(tx ? "TX " : "RX ") + std::to_string(len) + " bytes " +
                     (tx ? "to " : "from ") + sip_transp_name(tp) + " " + addressText(peer) +
                     ":" + std::to_string(sa_port(peer)) + ":\n" +
                     std::string(reinterpret_cast<const char *>(pkt), len) + "--end msg--";
  self->log(4, line);
}

void StackCore::beginShutdown(bool quiet) {
  m_phase = Phase::ShuttingDown;
  if (quiet && m_sip) sip_transp_flush(m_sip.get());
  hangupAll();
  for (auto &call : m_calls) {
    if (call) releaseCall(call.get());
  }
  for (auto &buddy : m_buddies) buddy.reset();
  for (auto &account : m_accounts) account.reset();
  // The listeners hold references to the SIP instance; only the transactions still running
  // (BYE, CANCEL, unregistration, unsubscription) may keep it alive now.
  m_leftoverListener.reset();
  m_responseListener.reset();
  m_eventSocket.reset();
  m_sessionSocket.reset();
  m_requestListener.reset();
  if (quiet || !m_sip) {
    finishShutdown();
    return;
  }
  m_shutdownTimer.start(kShutdownGraceMs, onShutdownTimeout, this);
  // sip_close without force hands our reference over: the instance goes (and calls onSipExit)
  // when its last transaction has ended.
  m_sipExited = false;
  m_closingSip = m_sip.release();
  sip_close(m_closingSip, false);
}

void StackCore::onSipExit(void *arg) {
  auto *self = static_cast<SipLink *>(arg)->core;
  if (!self) return;  // the instance is gone; libre finished a close it had left running
  // libre keeps the instance alive for us across the exit call; teardown releases it.
  self->m_sipExited = true;
  if (self->m_phase == Phase::ShuttingDown) self->finishShutdown();
}

void StackCore::onShutdownTimeout(void *arg) {
  auto *self = static_cast<StackCore *>(arg);
  if (self->m_closingSip && !self->m_sipExited) sip_close(self->m_closingSip, true);
  self->finishShutdown();
}

void StackCore::finishShutdown() {
  m_shutdownTimer.cancel();
  re_cancel();
}

void StackCore::teardown() {
  m_phase = Phase::ShuttingDown;
  for (auto &call : m_calls) call.reset();
  for (auto &buddy : m_buddies) buddy.reset();
  for (auto &account : m_accounts) account.reset();
  m_leftoverListener.reset();
  m_responseListener.reset();
  m_eventSocket.reset();
  m_sessionSocket.reset();
  m_requestListener.reset();
  if (m_sip) sip_close(m_sip.get(), true);
  m_sip.reset();
  if (m_closingSip) {
    if (!m_sipExited) sip_close(m_closingSip, true);  // ends what still runs; libre then exits
    if (m_sipExited) mem_deref(m_closingSip);
    m_closingSip = nullptr;
  }
  // libre has dropped every request still waiting for an answer: nothing will call back.
  m_pendingRequests.clear();
  m_dnsc.reset();
  m_shutdownTimer.cancel();
  // libre objects that outlive this instance (a session still retransmitting its answer keeps
  // the SIP instance alive) may still call the exit or trace handler: they find no instance
  // behind the link, which is kept (a few bytes per instance) for them.
  if (m_sipLink) {
    m_sipLink->core = nullptr;
    static std::mutex keptMutex;
    static std::vector<std::unique_ptr<SipLink>> kept;
    std::lock_guard lock(keptMutex);
    kept.emplace_back(std::exchange(m_sipLink, nullptr));
  }
  // After the calls' streams: the bridge stops and the sound devices close.
  m_mediaFactory = nullptr;
  std::shared_ptr<media::MediaEngine> engine;
  {
    std::lock_guard lock(m_engineMutex);
    engine = std::move(m_engine);
  }
  engine.reset();
}

}  // namespace sipstack
