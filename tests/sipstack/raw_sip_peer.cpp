// A SIP peer on plain sockets.
#include "raw_sip_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace sipstacktest {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

size_t headerEnd(const std::string &text) { return text.find("\r\n\r\n"); }

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

bool SipText::isRequest() const { return !text.empty() && text.rfind("SIP/2.0 ", 0) != 0; }

int SipText::statusCode() const {
  if (text.rfind("SIP/2.0 ", 0) != 0) return 0;
  return std::atoi(text.c_str() + 8);
}

std::string SipText::method() const {
  if (isRequest()) return text.substr(0, text.find(' '));
  const std::string cseq = header("CSeq");
  const size_t space = cseq.find(' ');
  return space == std::string::npos ? "" : cseq.substr(space + 1);
}

std::string SipText::header(const std::string &name) const {
  const std::vector<std::string> values = headers(name);
  return values.empty() ? std::string() : values.front();
}

std::vector<std::string> SipText::headers(const std::string &name) const {
  const size_t end = headerEnd(text);
  const std::string head = lower(text.substr(0, end)) + "\r\n";
  const std::string wanted = "\r\n" + lower(name) + ":";
  std::vector<std::string> values;
  for (size_t at = head.find(wanted); at != std::string::npos; at = head.find(wanted, at + 1)) {
    size_t begin = at + wanted.size();
    const size_t stop = head.find("\r\n", begin);
    while (begin < stop && text[begin] == ' ') ++begin;
    values.push_back(text.substr(begin, stop - begin));
  }
  return values;
}

std::string SipText::body() const {
  const size_t end = headerEnd(text);
  return end == std::string::npos ? "" : text.substr(end + 4);
}

std::string fillTemplate(std::string message, const std::string &host, uint16_t port,
                         const std::string &transport, const std::string &stack,
                         const std::string &callId) {
  static std::atomic<int> counter{0};
  const std::string unique = std::to_string(getpid()) + "x" + std::to_string(++counter);
  replaceAll(message, "\r\n", "\n");
  replaceAll(message, "\n", "\r\n");
  replaceAll(message, "{host}", host);
  replaceAll(message, "{port}", std::to_string(port));
  replaceAll(message, "{transport}", transport);
  replaceAll(message, "{stack}", stack);
  replaceAll(message, "{branch}", "z9hG4bK" + unique);
  replaceAll(message, "{tag}", "t" + unique);
  replaceAll(message, "{callid}", callId);
  const size_t end = headerEnd(message);
  const size_t body = end == std::string::npos ? 0 : message.size() - end - 4;
  replaceAll(message, "{len}", std::to_string(body));
  return message;
}

std::unique_ptr<RawSipSocket> RawSipSocket::open(Kind kind, uint16_t stackPort) {
  std::unique_ptr<RawSipSocket> s(new RawSipSocket());
  s->m_kind = kind;
  s->m_stackPort = stackPort;
  sockaddr_in stack{};
  stack.sin_family = AF_INET;
  stack.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  stack.sin_port = htons(stackPort);
  if (kind == Kind::Tcp) {
    s->m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (s->m_fd < 0 || connect(s->m_fd, reinterpret_cast<sockaddr *>(&stack), sizeof stack) != 0)
      return nullptr;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(s->m_fd, reinterpret_cast<sockaddr *>(&local), &len);
    s->m_host = "127.0.0.1";
    s->m_port = ntohs(local.sin_port);
    return s;
  }
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string host = "127." + std::to_string(octet(random)) + "." +
                             std::to_string(octet(random)) + "." + std::to_string(octet(random));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5060);
    inet_pton(AF_INET, host.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&stack), sizeof stack) == 0) {
      s->m_fd = fd;
      s->m_host = host;
      s->m_port = 5060;
      return s;
    }
    close(fd);
  }
  return nullptr;
}

std::unique_ptr<RawSipSocket> RawSipSocket::listen() {
  std::unique_ptr<RawSipSocket> s(new RawSipSocket());
  s->m_kind = Kind::Tcp;
  s->m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s->m_listenFd < 0 ||
      bind(s->m_listenFd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      ::listen(s->m_listenFd, 4) != 0)
    return nullptr;
  socklen_t len = sizeof local;
  getsockname(s->m_listenFd, reinterpret_cast<sockaddr *>(&local), &len);
  s->m_host = "127.0.0.1";
  s->m_port = ntohs(local.sin_port);
  return s;
}

bool RawSipSocket::accept(std::chrono::milliseconds timeout) {
  if (m_listenFd < 0 || !waitReadable(m_listenFd, timeout)) return false;
  closeConnection();
  m_fd = ::accept(m_listenFd, nullptr, nullptr);
  return m_fd >= 0;
}

void RawSipSocket::closeConnection() {
  if (m_listenFd < 0 || m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  m_buffer.clear();
}

void RawSipSocket::resetConnection() {
  if (m_listenFd < 0 || m_fd < 0) return;
  const linger reset{1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  closeConnection();
}

RawSipSocket::~RawSipSocket() {
  if (m_fd >= 0) close(m_fd);
  if (m_listenFd >= 0) close(m_listenFd);
}

std::string RawSipSocket::stackAddress() const {
  return "127.0.0.1:" + std::to_string(m_stackPort);
}

bool RawSipSocket::send(const std::string &message) {
  size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    if (m_kind == Kind::Udp) break;
  }
  return true;
}

SipText RawSipSocket::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    if (m_kind == Kind::Tcp) {
      // A whole message: the header, then Content-Length bytes of body. Keep-alive CRLFs go.
      while (m_buffer.rfind("\r\n", 0) == 0) m_buffer.erase(0, 2);
      const size_t end = headerEnd(m_buffer);
      if (end != std::string::npos) {
        SipText head{m_buffer.substr(0, end + 4)};
        std::string length = head.header("Content-Length");
        if (length.empty()) length = head.header("l");
        const size_t total = end + 4 + static_cast<size_t>(std::atol(length.c_str()));
        if (m_buffer.size() >= total) {
          SipText message{m_buffer.substr(0, total)};
          m_buffer.erase(0, total);
          return message;
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(m_fd, left)) return {};
    const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    if (m_kind == Kind::Udp) return SipText{std::string(chunk, static_cast<size_t>(n))};
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace sipstacktest
