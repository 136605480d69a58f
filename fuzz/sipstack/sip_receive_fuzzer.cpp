// libFuzzer target for the stack's receive path: each input is one whole SIP message (request or
// response) sent as a UDP datagram to a running stack, followed by an OPTIONS whose answer shows
// that the message has been handled. The application rings and then refuses every incoming call.
//
// Checked after each input: the stack still answers, and no call slot stays taken (a request that
// reached the application was ended with a final response).
//
// Inputs that name a "maddr" are skipped: that Via parameter sends responses to any address,
// and the target must not send packets off this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sipstack/sip_stack.h"

namespace {

struct Harness {
  int fd = -1;
  uint16_t localPort = 0;
  uint16_t stackPort = 0;
  unsigned serial = 0;
};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "sip_receive_fuzzer: %s\n", what);
  std::abort();
}

Harness &harness() {
  static Harness *h = [] {
    using namespace sipstack;
    auto *made = new Harness();
    if (create() != kSuccess) fail("create");
    StackConfig config;
    config.userAgent = "fuzz";
    // Ringing first (the answer opens the session), then a refusal. When ringing cannot be sent
    // the stack itself must end the call.
    config.callbacks.onIncomingCall = [](int, int callId) {
      if (answerCall(callId, 180) == kSuccess) (void)answerCall(callId, 486);
    };
    if (init(config, LoggingConfig{}) != kSuccess) fail("init");
    TransportConfig transport;
    transport.bindAddress = "127.0.0.1";
    int id = -1;
    TransportInfo info;
    if (createTransport(TransportType::Udp, transport, &id) != kSuccess ||
        getTransportInfo(id, &info) != kSuccess || start() != kSuccess)
      fail("transport");
    made->stackPort = info.localPort;
    AccountConfig account;
    account.id = "sip:alice@127.0.0.1";
    int accountId = -1;
    if (addAccount(account, true, &accountId) != kSuccess) fail("account");
    made->fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in stack = local;
    stack.sin_port = htons(made->stackPort);
    socklen_t len = sizeof local;
    if (made->fd < 0 || bind(made->fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(made->fd, reinterpret_cast<sockaddr *>(&stack), sizeof stack) != 0 ||
        getsockname(made->fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
      fail("socket");
    made->localPort = ntohs(local.sin_port);
    return made;
  }();
  return *h;
}

bool mentionsMaddr(const uint8_t *data, size_t size) {
  static const char kWord[] = "maddr";
  for (size_t i = 0; i + 5 <= size; ++i) {
    size_t k = 0;
    while (k < 5 && std::tolower(data[i + k]) == kWord[k]) ++k;
    if (k == 5) return true;
  }
  return false;
}

// Sends an OPTIONS and reads datagrams until its answer comes; false when it never does.
bool probeAnswered(Harness &h) {
  const std::string callId = "probe-" + std::to_string(getpid()) + "-" + std::to_string(++h.serial);
  const std::string host = "127.0.0.1:" + std::to_string(h.localPort);
  const std::string probe =
      "OPTIONS sip:alice@127.0.0.1:" + std::to_string(h.stackPort) + " SIP/2.0\r\n"
      "Via: SIP/2.0/UDP " + host + ";rport;branch=z9hG4bK" + callId + "\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:fuzz@" + host + ">;tag=f" + callId + "\r\n"
      "To: <sip:alice@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  if (send(h.fd, probe.data(), probe.size(), 0) < 0) return false;
  char buffer[65536];
  for (;;) {
    pollfd p{h.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = recv(h.fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    const std::string reply(buffer, static_cast<size_t>(n));
    if (reply.find(callId) != std::string::npos && reply.rfind("SIP/2.0 200", 0) == 0) return true;
  }
}

}  // namespace

// OpenSSL keeps per-thread state for the stack's threads, which live as long as the target;
// LeakSanitizer cannot see the thread-local pointers to it and reports it as leaked whenever a
// leak check runs while those threads are up.
extern "C" const char *__lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000 || mentionsMaddr(data, size)) return 0;
  Harness &h = harness();
  (void)send(h.fd, data, size, 0);
  if (!probeAnswered(h)) fail("the stack stopped answering");
  // The first call into the stack runs after the callbacks the input caused (which refuse
  // incoming calls); the second after the slots those refusals freed.
  (void)sipstack::callCount();
  if (sipstack::callCount() != 0) fail("a call slot stays taken");
  return 0;
}
