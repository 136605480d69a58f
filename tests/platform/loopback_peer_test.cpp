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

// A loopback address of `family` (AF_INET or AF_INET6) with `port`; returns its length.
socklen_t loopbackAddress(int family, std::uint16_t port, sockaddr_storage &sa) {
  sa = {};
  if (family == AF_INET) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    return sizeof v4;
  }
  auto &v6 = reinterpret_cast<sockaddr_in6 &>(sa);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(port);
  return sizeof v6;
}

// A listener on the loopback address of a family, port chosen by the system; fd -1 when the
// family has no loopback here. Optionally one connection from this process to it.
struct Listener {
  int fd = -1, family = AF_INET;
  std::uint16_t port = 0;
  int client = -1, accepted = -1;  // the two ends of connectHere()

  explicit Listener(int f) : family(f) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa;
    socklen_t length = loopbackAddress(family, 0, sa);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), length) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(sa).sin_port
                                   : reinterpret_cast<sockaddr_in6 &>(sa).sin6_port);
  }
  ~Listener() {
    for (int open : {fd, client, accepted})
      if (open >= 0) ::close(open);
  }
  // Connects from this process and accepts; true when both ends are there.
  bool connectHere() {
    client = connectTo(family, port);
    if (client >= 0) accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0;
  }
  static int connectTo(int family, std::uint16_t port) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa;
    const socklen_t length = loopbackAddress(family, port, sa);
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), length) == 0) return s;
    ::close(s);
    return -1;
  }
};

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
    Listener l(c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback on this host
    ASSERT_TRUE(l.connectHere());
    EXPECT_EQ(platform::loopbackPeerUid(l.accepted, c.how), ::geteuid());
    EXPECT_EQ(platform::loopbackPeerUid(l.client, c.how), ::geteuid());
  }
}

TEST(LoopbackPeer, AnotherUsersClientIsSeenAsThatUser) {
  KALMI_REQUIRE_PREREQUISITE(testsupport::canRunAsOtherUser(), "root, to run a client as another user");
  for (const auto &c : Lookups) {
    SCOPED_TRACE(c.name);
    Listener l(c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;
    // The child connects and stays until this side closes the connection.
    testsupport::OtherUserChild child([&l] {
      const int fd = Listener::connectTo(l.family, l.port);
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
    Listener l(c.family);
    if (l.fd < 0 && c.family == AF_INET6) continue;
    ASSERT_TRUE(l.connectHere());
    ::close(l.client);
    l.client = -1;
    char byte;
    ASSERT_EQ(::read(l.accepted, &byte, 1), 0) << "the close arrived";
    EXPECT_EQ(platform::loopbackPeerUid(l.accepted, c.how), std::nullopt);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(platform::loopbackPeerUid(pipeFds[0]), std::nullopt);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(platform::loopbackPeerUid(-1), std::nullopt);
  Listener l(AF_INET);
  EXPECT_EQ(platform::loopbackPeerUid(l.fd), std::nullopt) << "a listener has no peer";
}

}  // namespace
