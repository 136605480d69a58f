// The owner of a loopback TCP peer, from the socket diagnostics interface or /proc/net/tcp{,6}.
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

constexpr unsigned TcpListenState = 10;

// Both ends of a connection as the system stores them (addresses and ports in network order).
struct Connection {
  int family = 0;
  std::uint32_t localAddress[4]{}, remoteAddress[4]{};
  std::uint16_t localPort = 0, remotePort = 0;
};

void copyEnd(const sockaddr_storage &end, std::uint32_t (&address)[4], std::uint16_t &port) {
  if (end.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(end);
    std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
    port = v4.sin_port;
  } else {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(end);
    std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
    port = v6.sin6_port;
  }
}

std::optional<Connection> connectionOf(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remoteLength) != 0)
    return std::nullopt;
  if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
    return std::nullopt;
  Connection c;
  c.family = local.ss_family;
  copyEnd(local, c.localAddress, c.localPort);
  copyEnd(remote, c.remoteAddress, c.remotePort);
  return c;
}

// A socket counts as the peer's only while a process holds it (a socket in TIME_WAIT or an
// orphan reports user 0 and no inode) and when it is no listener.
bool heldByProcess(unsigned state, unsigned long inode) { return inode != 0 && state != TcpListenState; }

// One exact lookup: the socket whose own end is our remote end and whose peer is our local end.
std::optional<uid_t> bySocketDiagnostics(const Connection &c) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(c.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = c.remotePort;
  message.request.id.idiag_dport = c.localPort;
  std::memcpy(message.request.id.idiag_src, c.remoteAddress, sizeof c.remoteAddress);
  std::memcpy(message.request.id.idiag_dst, c.localAddress, sizeof c.localAddress);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do n = ::recv(nl, reply, sizeof reply, 0);
    while (n < 0 && errno == EINTR);
    auto *header = reinterpret_cast<nlmsghdr *>(reply);
    for (int left = static_cast<int>(n); n > 0 && NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR: no such socket
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
      if (found->id.idiag_sport == c.remotePort && found->id.idiag_dport == c.localPort &&
          heldByProcess(found->idiag_state, found->idiag_inode))
        uid = found->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return uid;
}

// An address and port as the kernel prints them in /proc/net/tcp{,6}: each 32-bit word of the
// address in host order as 8 upper-case hex digits, a colon, the port as 4 hex digits.
std::string procEndText(int family, const std::uint32_t (&address)[4], std::uint16_t port) {
  std::string text;
  char word[16];
  for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) {
    std::snprintf(word, sizeof word, "%08X", address[i]);
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", ntohs(port));
  return text + word;
}

std::optional<uid_t> byProcNetTcp(const Connection &c) {
  std::ifstream table(c.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return std::nullopt;
  const std::string peerEnd = procEndText(c.family, c.remoteAddress, c.remotePort);
  const std::string ourEnd = procEndText(c.family, c.localAddress, c.localPort);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (local != peerEnd || remote != ourEnd) continue;
    if (!heldByProcess(static_cast<unsigned>(std::stoul(state, nullptr, 16)), inode)) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(int fd, PeerLookup how) {
  const std::optional<Connection> connection = connectionOf(fd);
  if (!connection) return std::nullopt;
  return how == PeerLookup::SocketDiagnostics ? bySocketDiagnostics(*connection) : byProcNetTcp(*connection);
}

std::optional<uid_t> loopbackPeerUid(int fd) {
  if (auto uid = loopbackPeerUid(fd, PeerLookup::SocketDiagnostics)) return uid;
  return loopbackPeerUid(fd, PeerLookup::ProcNetTcp);
}

}  // namespace platform
