// Raw WebSocket test client and recording callback.
#include "uichannel/ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace wstest {

std::string clientFrame(std::uint8_t byte0, std::string_view payload, bool masked, std::uint32_t key) {
  std::string out;
  out += static_cast<char>(byte0);
  std::uint8_t maskBit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  // Lengths up to 125 fit in the 7-bit code. Up to 65535, code 126 is followed by two big-endian
  // bytes; anything larger uses 127 and eight bytes. Example: a masked 300-byte payload gives
  // 0xFE, then 0x01 0x2C.
  if (n <= 125) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  // The key is split most significant byte first, so the default key puts 0x37 first on the wire;
  // payload byte i is XORed with k[i % 4].
  std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  if (masked) out.append(reinterpret_cast<char *>(k), 4);
  for (std::size_t i = 0; i < n; ++i) out += masked ? static_cast<char>(payload[i] ^ k[i % 4]) : payload[i];
  return out;
}

std::string upgradeRequest(const std::string &extraHeaders) {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n";
}

RawClient::RawClient(std::uint16_t port, bool ipv6, int timeoutMs) {
  m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return;
  // Timeouts on both directions make a stuck server fail a send or recv instead of hanging the
  // test: 5000 ms gives {5, 0}, and 1500 ms gives {1, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (ipv6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  // A failed connect leaves m_fd at -1, so connected() reports false and every later read fails at
  // once.
  if (rc != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void RawClient::reset() {
  if (m_fd < 0) return;
  // Zero linger turns the close into a reset.
  linger lg{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close();
}

bool RawClient::send(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL keeps a write to a gone server from raising SIGPIPE. Partial writes loop until
    // every byte is out, and a zero or error result returns false.
    ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::readSome() {
  if (m_fd < 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
  // A peer close, a timeout and an error all return false and leave m_buffer as it was.
  if (n <= 0) return false;
  m_buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::readUntil(std::string_view marker) {
  for (;;) {
    std::size_t at = m_buffer.find(marker);
    if (at != std::string::npos) {
      std::string out = m_buffer.substr(0, at + marker.size());
      // Bytes after the marker stay buffered for the next read, for example a frame sent right
      // behind the upgrade answer.
      m_buffer.erase(0, at + marker.size());
      return out;
    }
    // If the connection ends or times out first, whatever was buffered is returned without the
    // marker.
    if (!readSome()) {
      std::string out = std::move(m_buffer);
      m_buffer.clear();
      return out;
    }
  }
}

std::string RawClient::readToEnd(bool *closed) {
  for (;;) {
    char chunk[65536];
    ssize_t n = m_fd < 0 ? -1 : ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // closed is true on an orderly close or a reset; a timeout or other error leaves it false.
    if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
    std::string out = std::move(m_buffer);
    m_buffer.clear();
    return out;
  }
}

bool RawClient::upgrade(const std::string &extraHeaders, std::string *answer) {
  if (!send(upgradeRequest(extraHeaders))) return false;
  std::string head = readUntil("\r\n\r\n");
  if (answer) *answer = head;
  // rfind at position 0 only tests the prefix.
  return head.rfind("HTTP/1.1 101 ", 0) == 0;
}

ServerFrame RawClient::readFrame() {
  ServerFrame frame;
  auto need = [&](std::size_t n) {
    while (m_buffer.size() < n)
      if (!readSome()) return false;
    return true;
  };
  // Nothing is consumed until the whole frame is buffered, so on failure frame.ok stays false and
  // the partial bytes remain.
  if (!need(2)) return frame;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(m_buffer[i]); };
  std::uint64_t size = b(1) & 0x7F;
  std::size_t header = 2;
  // The header length comes from the 7-bit code before the extended bytes are read. Example: 0x7E,
  // 0x01, 0x00 means a 4-byte header and a size of 256.
  if (size == 126) header = 4;
  if (size == 127) header = 10;
  if (!need(header)) return frame;
  if (header == 4) size = (std::uint64_t{b(2)} << 8) | b(3);
  if (header == 10) {
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | b(i);
  }
  frame.masked = (b(1) & 0x80) != 0;
  // A mask key is skipped but not applied, so payload holds the bytes exactly as sent.
  if (frame.masked) header += 4;
  if (!need(header + size)) return frame;
  frame.fin = b(0) >> 7;
  frame.rsv = (b(0) >> 4) & 7;
  frame.opcode = b(0) & 0x0F;
  frame.payload = m_buffer.substr(header, size);
  m_buffer.erase(0, header + size);
  frame.ok = true;
  return frame;
}

WsCallback Recorder::callback() {
  return [this](WsServer &server, WsClientId client, int event, const WsFrame *frame) {
    Delivered d;
    d.event = event;
    d.client = client;
    if (frame) {
      d.fin = frame->fin;
      d.rsv = frame->rsv;
      d.opcode = frame->opcode;
      d.payload.assign(reinterpret_cast<const char *>(frame->payload), frame->payloadSize);
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(d);
    }
    m_changed.notify_all();
    if (frame && onFrame) onFrame(server, client, d);
    return 0;
  };
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Delivered> &)> &done, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is rechecked on every wakeup, and on time-out its last value is returned.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(m_events); });
}

bool Recorder::waitForCount(int event, std::size_t count, int timeoutMs) {
  return waitFor(
      [&](const std::vector<Delivered> &events) {
        std::size_t n = 0;
        // Each matching event adds the bool's 1.
        for (const auto &e : events) n += e.event == event;
        return n >= count;
      },
      timeoutMs);
}

std::vector<Delivered> Recorder::events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy, so callers can inspect it without holding the lock.
  return m_events;
}

std::vector<Delivered> Recorder::eventsOf(WsClientId client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Delivered> out;
  for (const auto &e : m_events)
    if (e.client == client) out.push_back(e);
  return out;
}

}  // namespace wstest
