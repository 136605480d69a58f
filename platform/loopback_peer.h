// Who is at the other end of a loopback TCP connection: the user that owns the peer's socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// How the peer's socket is looked up: the socket diagnostics netlink interface (exact lookup by
// addresses and ports), or the kernel's text tables /proc/net/tcp and /proc/net/tcp6.
enum class PeerLookup { SocketDiagnostics, ProcNetTcp };

// The user id owning the socket at the other end of `fd`, a connected TCP socket whose peer is on
// this host (loopback). The peer socket is found by the connection's two addresses and ports; only
// a socket that still belongs to a process counts (not one in TIME_WAIT nor a half-open request).
// nullopt when it cannot be told: `fd` is no connected TCP socket, the peer is gone or not in this
// network namespace, or the interface is unavailable. Any thread; does not block beyond one netlink
// round trip or one read of the table.
std::optional<uid_t> loopbackPeerUid(int fd, PeerLookup how);

// loopbackPeerUid by the socket diagnostics interface, else by the /proc tables.
std::optional<uid_t> loopbackPeerUid(int fd);

}  // namespace platform
