// The opening handshake: upgrade request collection, checks, the peer-user and origin rules and the answers.
#include "uichannel/ws_handshake.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "platform/base64.h"
#include "platform/loopback_peer.h"

namespace {

constexpr std::string_view WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Lowers byte by byte through unsigned char, so bytes above 0x7F never reach std::tolower as
// negative values.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims spaces only, not tabs; empty or all-space input gives an empty string, so "  13 " becomes
// "13".
std::string trimSpaces(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

// Leading blanks and tabs, an optional sign, then "$" hex, "%" binary or decimal digits.
std::int64_t readLeadingInteger(std::string_view text) {
  // The magnitude is gathered unsigned and the sign applied at the end; empty or digitless text
  // gives 0.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') base = 16, ++i;
  else if (i < text.size() && text[i] == '%') base = 2, ++i;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else break;
    // A digit that is not below the base ends the number, so "%102" reads as 2 and " 13, 8" reads
    // as 13.
    if (digit >= base) break;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// A missing header gives the same empty string as a header whose value is empty.
std::string valueOf(const std::map<std::string, std::string> &map, const std::string &name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

// Pages from local web views (Origin "null" or "file://") are ours only when they carry the
// marker; a browser lets no page choose its User-Agent or leave out its Origin.
bool originAllowed(const WsRequest &request, const std::string &marker, std::string &origin) {
  auto it = request.fullValues.find("origin");
  // A request without an Origin header passes this rule.
  if (it == request.fullValues.end()) return true;
  origin = it->second;
  if (origin != "null" && origin != "file://") return false;
  // With no marker set, no local page passes.
  if (marker.empty()) return false;
  return valueOf(request.fullValues, "user-agent").find(marker) != std::string::npos;
}

}  // namespace

// When the peer's user cannot be learned, the default record (Unknown, uid 0) is returned, and
// CheckUpgradeRequest answers it with 403.
UpgradePeer LookUpUpgradePeer(int connection) {
  const std::optional<uid_t> uid = platform::loopbackPeerUid(connection);
  if (!uid) return {};
  if (*uid == ::geteuid()) return {UpgradePeer::SameUser, *uid};
  return {UpgradePeer::OtherUser, *uid};
}

std::string AcceptKey(std::string_view key) {
  std::string joined(key);
  joined += WebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(joined.data()), joined.size(), digest);
  return platform::base64Encode(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

// Content-Length counts only the body; status 404 with "Not Found" gives the title "404 Not Found"
// in both the status line and the heading.
std::string RefusalPage(int status, const std::string &reasonPhrase) {
  std::string title = std::to_string(status) + " " + reasonPhrase;
  std::string body = "<html><head></head><body><h1>" + title + "</h1></body></html>";
  return "HTTP/1.1 " + title + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void ParseUpgradeRequest(WsRequest &request) {
  // Dropping the last two bytes keeps each header's own CR LF: "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
  // has 27 bytes and is cut to 25, ending after "Host: x\r\n".
  std::size_t length = request.headerFill >= 2 ? request.headerFill - 2 : 0;
  std::string text(request.headerBuffer.data(), std::min(length, request.headerBuffer.size()));
  // Everything from the first NUL byte on is ignored.
  std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  // Swapping with an empty vector releases the buffer's memory, which clear() would keep.
  std::vector<char>().swap(request.headerBuffer);

  std::size_t lineEnd = text.find("\r\n");
  request.requestLine = text.substr(0, lineEnd);
  // Every line that a CR LF ends after the request line is a header line.
  std::size_t pos = lineEnd == std::string::npos ? text.size() : lineEnd + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string_view line(text.data() + pos, end - pos);
    // A line without a colon is stored under the whole lowered line with empty values.
    std::size_t colon = line.find(':');
    std::string name = lowerCase(line.substr(0, colon));
    std::string value, full;
    if (colon != std::string_view::npos) {
      std::string_view rest = line.substr(colon + 1);
      // "Host: example:8080" stores "example" in headerMap and "example:8080" in fullValues; a
      // repeated header name keeps its last value.
      value = trimSpaces(rest.substr(0, rest.find(':')));
      full = trimSpaces(rest);
    }
    request.headerMap[name] = value;
    request.fullValues[name] = full;
    pos = end + 2;
  }
}

UpgradeVerdict CheckUpgradeRequest(const WsRequest &request, const std::string &uiAgentMarker,
                                   const UpgradePeer &peer) {
  UpgradeVerdict verdict;
  const auto &headers = request.headerMap;
  // The method is compared case-sensitively, so "get" gets the 405 page.
  if (request.requestLine.substr(0, request.requestLine.find(' ')) != "GET") {
    verdict.answer = RefusalPage(405, "Method Not Allowed");
  } else if (lowerCase(valueOf(headers, "upgrade")) != "websocket") {
    verdict.answer = RefusalPage(404, "Not Found");
  } else if (lowerCase(valueOf(headers, "connection")).find("upgrade") == std::string::npos) {
    verdict.answer = RefusalPage(400, "WebSocket Upgrade Failure");
  } else if (readLeadingInteger(valueOf(headers, "sec-websocket-version")) != 13 ||
             headers.find("sec-websocket-key") == headers.end()) {
    verdict.answer = RefusalPage(400, "Bad Request");
  } else if (peer.kind != UpgradePeer::SameUser) {
    verdict.answer = RefusalPage(403, "Forbidden");
    verdict.logLine = peer.kind == UpgradePeer::OtherUser
                          ? "WS handshake refused for another user: uid " + std::to_string(peer.uid)
                          : std::string("WS handshake refused: the peer's user is unknown");
  } else if (std::string origin; !originAllowed(request, uiAgentMarker, origin)) {
    verdict.answer = RefusalPage(403, "Forbidden");
    // The origin comes from the peer: control characters would forge log lines.
    for (char &c : origin)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    verdict.logLine = "WS handshake refused for origin: " + origin;
  } else {
    verdict.accepted = true;
    verdict.answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + AcceptKey(valueOf(headers, "sec-websocket-key")) + "\r\n\r\n";
  }
  return verdict;
}

void ReadUpgradeRequest(WsServer &server, WsClient &client) {
  auto receive = [&](void *buffer, std::size_t n) { return wsnet::receive(client.connection, buffer, n); };
  // A client already marked for disconnection has its input read and dropped until the socket
  // gives nothing more; it gets no answer.
  if (client.disconnectRequested) {
    char scratch[1024];
    while (receive(scratch, sizeof scratch) > 0) {
    }
    return;
  }
  UpgradeCollect collected;
  UpgradeVerdict verdict;
  try {
    collected = CollectUpgradeRequest(client.request, receive);
    // NeedMore and PeerClosed return without a disconnect request; NeedMore keeps the bytes
    // collected so far for the next data event.
    if (collected != UpgradeCollect::Complete) {
      if (collected == UpgradeCollect::TooLong || collected == UpgradeCollect::Failed)
        RequestDisconnect(server, client);
      return;
    }
    ParseUpgradeRequest(client.request);
    // Collecting, parsing and checking all allocate, so a failed allocation at any of these steps
    // ends in a disconnect request.
    verdict = CheckUpgradeRequest(client.request, server.uiAgentMarker, LookUpUpgradePeer(client.connection));
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return;
  }
  // The mode switches before the client is queued, so the event thread finds it in WebSocket mode
  // with its connect pending.
  if (verdict.accepted) {
    client.mode = WsModeWebSocket;
    client.connectPending = true;
    QueueClientEvent(server, client);
  } else {
    if (!verdict.logLine.empty()) WriteLog(verdict.logLine);
    RequestDisconnect(server, client);
  }
  // The answer is queued in both branches, so a refused peer has its refusal page queued as well
  // as a disconnect request.
  try {
    WsTxItem item;
    item.data.assign(verdict.answer.begin(), verdict.answer.end());
    client.transmitList.push_back(std::move(item));
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
  }
}
