// The WebSocket server's socket layer: hard errors are reported as failures, never as signals.
#include "uichannel/ws_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A connected loopback TCP pair: {server side (non-blocking), client side}.
std::pair<int, int> tcpPair() {
  // boundPort supplies the port the client connects to, so the listener's port need not be known
  // in advance.
  int listener = wsnet::createListener(0, false, "127.0.0.1");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(wsnet::boundPort(listener));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  int server = -1;
  // The server side is non-blocking, so accept may find nothing yet. It retries up to 100 times, 5
  // ms apart, which is about half a second. If no connection shows up, server stays -1, and
  // callers check for that with ASSERT_GE.
  for (int i = 0; i < 100 && server < 0; ++i) {
    server = wsnet::acceptConnection(listener);
    if (server < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(listener);
  return {server, client};
}

// SO_LINGER on with a zero timeout makes close send a reset instead of an orderly FIN, so the peer
// sees ECONNRESET.
void resetClose(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

TEST(WsSocket, WritesToAVanishedPeerFailWithoutSigpipe) {
  // With SIGPIPE at its default action, a single signalling write would end this test binary.
  signal(SIGPIPE, SIG_DFL);
  // A UNIX stream pair with one end closed gives a write to a gone peer without any network
  // timing.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(wsnet::send(pair[0], "x", 1), wsnet::SendFailed);
  ::close(pair[0]);

  auto [server, client] = tcpPair();
  ASSERT_GE(server, 0);
  resetClose(client);
  // The pause lets the reset reach the server side before the two writes; both must come back as
  // SendFailed with no signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long first = wsnet::send(server, "abc", 3);   // reports the reset
  long second = wsnet::send(server, "abc", 3);  // broken pipe
  EXPECT_EQ(first, wsnet::SendFailed);
  EXPECT_EQ(second, wsnet::SendFailed);
  wsnet::closeConnection(server, true);
}

TEST(WsSocket, PeekAndReceiveTellCloseResetAndNothingApart) {
  auto [server, client] = tcpPair();
  ASSERT_GE(server, 0);
  char buffer[16];
  // A fresh connection has nothing pending, so peek and receive must report Nothing, not a close
  // or an error.
  EXPECT_EQ(wsnet::peek(server), wsnet::PeekResult::Nothing);
  EXPECT_EQ(wsnet::receive(server, buffer, sizeof buffer), wsnet::ReceiveNothing);
  ::send(client, "hi", 2, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wsnet::peek(server), wsnet::PeekResult::Data);
  EXPECT_EQ(wsnet::receive(server, buffer, sizeof buffer), 2);
  ::shutdown(client, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wsnet::peek(server), wsnet::PeekResult::Closed);
  ::close(client);
  wsnet::closeConnection(server, false);

  auto [server2, client2] = tcpPair();
  resetClose(client2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wsnet::peek(server2), wsnet::PeekResult::Failed);
  wsnet::closeConnection(server2, true);
}

TEST(WsSocket, OnlyLoopbackAddressesCount) {
  // Any 127.x.x.x address and ::1 count; wildcards, a private address, a hostname, the empty
  // string and a malformed mapped address do not.
  for (const char *yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(wsnet::isLoopbackAddress(yes)) << yes;
  for (const char *no : {"0.0.0.0", "::", "192.168.1.1", "localhost", "", "::ffff:127.0.0.1x"})
    EXPECT_FALSE(wsnet::isLoopbackAddress(no)) << no;
}

}  // namespace
