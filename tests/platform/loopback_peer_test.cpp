// The owner of a loopback TCP peer, by both lookups, over IPv4 and IPv6: this user, another user
// (a child running as nobody), a peer that has gone and descriptors that are no connection.
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/other_user_child.h"
#include "support/prerequisite.h"

namespace {

using platform::PeerLookup;

struct Listener {
  int fd = -1;
  int family = AF_INET;
  std::uint16_t port = 0;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on the loopback address of `family`, port chosen by the system; fd -1 when the
// family has no loopback here.
void listenOnLoopback(Listener &l, int family) {
  l.family = family;
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa{};
  socklen_t length;
  if (family == AF_INET) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(sa);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::bind(l.fd, reinterpret_cast<sockaddr *>(&sa), length) != 0 || ::listen(l.fd, 8) != 0) {
    ::close(l.fd);
    l.fd = -1;
    return;
  }
  ::getsockname(l.fd, reinterpret_cast<sockaddr *>(&sa), &length);
  l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(sa).sin_port
                                   : reinterpret_cast<sockaddr_in6 &>(sa).sin6_port);
}

// A client socket connected to the listener; -1 on failure.
int connectTo(const Listener &l) {
  const int fd = ::socket(l.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa{};
  socklen_t length;
  if (l.family == AF_INET) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(l.port);
    length = sizeof v4;
  } else {
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(sa);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(l.port);
    length = sizeof v6;
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct LookupCase {
  const char *name;
  PeerLookup how;
  int family;
};

const LookupCase Lookups[] = {
    {"diagnostics IPv4", PeerLookup::SocketDiagnostics, AF_INET},
    {"diagnostics IPv6", PeerLookup::SocketDiagnostics, AF_INET6},
    {"proc IPv4", PeerLookup::ProcNetTcp, AF_INET},
    {"proc IPv6", PeerLookup::ProcNetTcp, AF_INET6},
};

TEST(LoopbackPeer, BothEndsOfAConnectionOfThisUser) {
  for (const auto &c : Lookups) {
    SCOPED_TRACE(c.name);
    Listener l;
    listenOnLoopback(l, c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback on this host
    ASSERT_GE(l.fd, 0);
    const int client = connectTo(l);
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopbackPeerUid(accepted, c.how), ::geteuid());
    EXPECT_EQ(platform::loopbackPeerUid(client, c.how), ::geteuid());
    ::close(client);
    ::close(accepted);
  }
}

TEST(LoopbackPeer, AnotherUsersClientIsSeenAsThatUser) {
  KALMI_REQUIRE_PREREQUISITE(testsupport::canRunAsOtherUser(), "root, to run a client as another user");
  for (const auto &c : Lookups) {
    SCOPED_TRACE(c.name);
    Listener l;
    listenOnLoopback(l, c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;
    ASSERT_GE(l.fd, 0);
    // The child connects and stays until this side closes the connection.
    testsupport::OtherUserChild child([&l] {
      const int fd = connectTo(l);
      if (fd < 0) return std::string("connect failed");
      char byte;
      while (::read(fd, &byte, 1) > 0) {
      }
      return std::string("done");
    });
    ASSERT_TRUE(child.started());
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << child.output();
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::loopbackPeerUid(accepted, c.how), testsupport::NobodyUid);
    EXPECT_EQ(platform::loopbackPeerUid(accepted), testsupport::NobodyUid);
    ::close(accepted);
    EXPECT_EQ(child.output(), "done");
  }
}

// A peer that closed its socket leaves an orphan or TIME_WAIT entry that reports user 0: it
// must not count as anyone's, least of all root's.
TEST(LoopbackPeer, PeerThatHasClosedIsNobodysAndNonSocketsAreRefused) {
  for (const auto &c : Lookups) {
    SCOPED_TRACE(c.name);
    Listener l;
    listenOnLoopback(l, c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;
    ASSERT_GE(l.fd, 0);
    const int client = connectTo(l);
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(client);
    char byte;
    ASSERT_EQ(::read(accepted, &byte, 1), 0) << "the close arrived";
    EXPECT_EQ(platform::loopbackPeerUid(accepted, c.how), std::nullopt);
    ::close(accepted);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(platform::loopbackPeerUid(pipeFds[0]), std::nullopt);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(platform::loopbackPeerUid(-1), std::nullopt);
  Listener l;
  listenOnLoopback(l, AF_INET);
  EXPECT_EQ(platform::loopbackPeerUid(l.fd), std::nullopt) << "a listener has no peer";
}

}  // namespace
