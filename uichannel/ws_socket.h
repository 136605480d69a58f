// Non-blocking TCP sockets of the WebSocket server: listening, accepting, peeking, reading, writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wsnet {

// True when `address` is a numeric loopback address (127.0.0.0/8 or ::1).
bool isLoopbackAddress(const std::string &address);

// A non-blocking listening socket on `address`:`port` with a backlog of 100, no address reuse.
// Returns the descriptor, or -1 (port in use, address not local, port outside 0..65535).
int createListener(std::int64_t port, bool ipv6, const std::string &address);

// The port a listening socket is bound to; 0 on failure.
std::uint16_t boundPort(int listenFd);

// Accepts one waiting connection, non-blocking, close-on-exec, no Nagle delay; -1 when none.
// `failure`, when given, is set to the errno of a failed accept (0 when simply none waited).
int acceptConnection(int listenFd, int *failure = nullptr);

// True for the errors of an accept that fails for lack of descriptors or memory: the connection
// stays waiting, so retrying at once would fail again at once.
bool isResourceShortage(int error);

enum class PeekResult { Data, Closed, Nothing, Failed };
// Looks at up to 8 bytes without taking them. Failed means a hard error (reset and the like).
PeekResult peek(int fd);

// Reads up to n bytes: > 0 read, 0 peer closed, ReceiveNothing when nothing waits, ReceiveFailed on
// a hard error.
inline constexpr long ReceiveNothing = -1;
inline constexpr long ReceiveFailed = -2;
long receive(int fd, void *buffer, std::size_t n);

// Writes up to n bytes, at most SendChunk in one call, without raising SIGPIPE: > 0 written, 0
// when the socket takes nothing now, SendFailed on a hard error (reset, broken pipe). The chunk
// keeps one call short however long the frame: the caller may hold the server's lock.
inline constexpr std::size_t SendChunk = 256 * 1024;
inline constexpr long SendFailed = -1;
long send(int fd, const void *bytes, std::size_t n);

// Closes a connection at once. reset: drop unsent bytes and reset; else end with FIN after what
// was already handed to the system. Bytes that wait unread are discarded first either way.
void closeConnection(int fd, bool reset);

// First half of a clean close: discards waiting input and sends FIN after the bytes already handed
// to the system. The descriptor stays open so that input still arriving (the peer's answer to a
// close frame, the rest of a long frame) is read and dropped instead of making the system reset
// the connection and destroy what the peer has not read yet.
void beginClose(int fd);

// Reads and drops what waits. True when the peer has finished (closed or failed).
bool discardInput(int fd);

// Event file descriptor used to wake a thread out of poll.
int createWakeFd();
void signalWakeFd(int fd);
void drainWakeFd(int fd);

}  // namespace wsnet
