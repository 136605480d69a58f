// The opening handshake of the WebSocket server: collecting, reading and answering the upgrade request.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "uichannel/ws_records.h"
#include "uichannel/ws_socket.h"

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value: Base64 of the SHA-1 of the key and
// the protocol's fixed GUID (28 characters). Pure.
std::string AcceptKey(std::string_view key);

inline constexpr std::size_t UpgradeRequestLimit = 8192;  // bytes collected without the request's end
inline constexpr std::size_t UpgradeReadSize = 1024;

enum class UpgradeCollect { Complete, NeedMore, PeerClosed, Failed, TooLong };

// Collects request bytes into request.headerBuffer through `receive(buffer, n)` (which returns > 0,
// 0 when the peer closed, wsnet::ReceiveNothing or wsnet::ReceiveFailed) until the collected bytes end
// with an empty line. Reads at most 1024 bytes at a time; more than 8192 bytes without the end give
// TooLong. Throws std::bad_alloc when the buffer cannot grow.
template <typename Receive>
UpgradeCollect CollectUpgradeRequest(WsRequest &request, Receive &&receive) {
  for (;;) {
    if (request.headerFill > UpgradeRequestLimit) return UpgradeCollect::TooLong;
    if (request.headerBuffer.empty()) request.headerBuffer.resize(2048);
    if (request.headerBuffer.size() < request.headerFill + UpgradeReadSize)
      request.headerBuffer.resize(((request.headerFill + UpgradeReadSize) / 2048 + 1) * 2048);
    long got = receive(request.headerBuffer.data() + request.headerFill, UpgradeReadSize);
    if (got == 0) return UpgradeCollect::PeerClosed;
    if (got == wsnet::ReceiveNothing) return UpgradeCollect::NeedMore;
    if (got < 0) return UpgradeCollect::Failed;
    request.headerFill += static_cast<std::size_t>(got);
    if (request.headerFill >= 4 &&
        std::memcmp(request.headerBuffer.data() + request.headerFill - 4, "\r\n\r\n", 4) == 0)
      return UpgradeCollect::Complete;
  }
}

// Takes the complete request in request.headerBuffer apart into the request line and the header
// maps, and releases the buffer. Pure.
void ParseUpgradeRequest(WsRequest &request);

// The server's answer to a parsed request.
struct UpgradeVerdict {
  bool accepted = false;
  std::string answer;   // the 101 answer or a refusal page, as written to the wire
  std::string logLine;  // non-empty when the refusal is worth a log line
};

// Whose process is at the other end of the connection, compared with the user the server runs as.
struct UpgradePeer {
  enum Kind { SameUser, OtherUser, Unknown } kind = Unknown;
  unsigned uid = 0;  // the peer's user id when kind is OtherUser
};

// The peer of the client's connection (see platform::loopbackPeerUid) against geteuid().
UpgradePeer LookUpUpgradePeer(int connection);

// Checks the request in the fixed order (method, Upgrade, Connection, version and key, then the
// peer's user, then the origin rule) and builds the answer. Only a peer of the same user is
// served; another user's, or one whose user cannot be told, gets the 403 page. `uiAgentMarker`:
// see WebSocket_Server::Open. Pure.
UpgradeVerdict CheckUpgradeRequest(const WsRequest &request, const std::string &uiAgentMarker,
                                   const UpgradePeer &peer);

// The refusal pages, exactly as written to the wire.
std::string RefusalPage(int status, const std::string &reasonPhrase);
