// Non-blocking TCP sockets of the WebSocket server.
#include "uichannel/ws_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wsnet {
namespace {

// EINTR is counted with a full or empty buffer, so an interrupted call is never reported as a
// socket failure.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

bool isLoopbackAddress(const std::string &address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Returns a non-blocking listening descriptor or -1; the port range is checked before a socket
// exists, so a bad port opens nothing.
int createListener(std::int64_t port, bool ipv6, const std::string &address) {
  if (port < 0 || port > 65535) return -1;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) == 1) {
      // With V6ONLY the IPv6 listener takes no IPv4-mapped connections; a failure to set it is
      // ignored.
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1)
      rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  // A failed bind or listen closes the socket, so -1 never leaves a descriptor open.
  if (rc != 0 || ::listen(fd, 100) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int listenFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // 0 stands for "unknown", both on a failed lookup and on an unexpected address family.
  if (::getsockname(listenFd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  return 0;
}

int acceptConnection(int listenFd, int *failure) {
  if (failure != nullptr) *failure = 0;
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // TCP_NODELAY sends small frames at once instead of holding them back to join later writes.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // A connection that died in the backlog is skipped; anything else ends this round.
    if (errno == ECONNABORTED || errno == EINTR) continue;
    // `failure` stays 0 when the backlog is merely empty, so a nonzero value marks a real error
    // such as running out of descriptors.
    if (failure != nullptr && !wouldBlock(errno)) *failure = errno;
    return -1;
  }
}

bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

PeekResult peek(int fd) {
  char probe[8];
  for (;;) {
    // MSG_PEEK leaves the bytes queued for the upgrade reader; a few bytes are enough to tell data
    // from end of stream.
    ssize_t n = ::recv(fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return PeekResult::Data;
    if (n == 0) return PeekResult::Closed;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? PeekResult::Nothing : PeekResult::Failed;
  }
}

long receive(int fd, void *buffer, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buffer, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? ReceiveNothing : ReceiveFailed;
  }
}

long send(int fd, const void *bytes, std::size_t n) {
  // One call writes at most SendChunk bytes; callers keep the partial count and call again.
  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
  n = std::min(n, SendChunk);
  for (;;) {
    ssize_t put = ::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) return static_cast<long>(put);
    if (put == 0) return 0;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? 0 : SendFailed;
  }
}

void closeConnection(int fd, bool reset) {
  if (fd < 0) return;
  // Unread input would make the system reset the connection and drop what we still send.
  discardInput(fd);
  if (reset) {
    // Linger on with zero time makes close send a reset and drop unsent data; the other branch
    // sends FIN after queued data.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

void beginClose(int fd) {
  discardInput(fd);
  ::shutdown(fd, SHUT_WR);
}

// Empties the socket; true when the peer finished (end of stream) or the socket failed, false when
// input is only exhausted for now.
bool discardInput(int fd) {
  char sink[4096];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return !wouldBlock(errno);
  }
}

// The eventfd counter starts at 0; writes add to it and one read returns and clears the total, so
// one drain consumes any number of signals.
int createWakeFd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void signalWakeFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainWakeFd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

}  // namespace wsnet
