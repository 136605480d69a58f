// Test helpers for the WebSocket server: a raw blocking TCP client that speaks just enough of the
// protocol, and a callback that records what the server delivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "uichannel/ws_server.h"

namespace wstest {

// A client frame as bytes: byte 0 as given, the length code, the key when masked, the payload
// (masked with `key`).
std::string clientFrame(std::uint8_t byte0, std::string_view payload, bool masked = true,
                        std::uint32_t key = 0x37FA213D);

// A valid upgrade request; `extraHeaders` lines (each ending in CR LF) go before the empty line.
std::string upgradeRequest(const std::string &extraHeaders = "");

struct ServerFrame {
  bool ok = false;  // false: the connection ended or timed out before a whole frame
  std::uint8_t fin = 0, rsv = 0, opcode = 0;
  bool masked = false;
  std::string payload;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port (or [::1] when ipv6); reads time out after `timeoutMs`.
  explicit RawClient(std::uint16_t port, bool ipv6 = false, int timeoutMs = 5000);
  ~RawClient();
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connected() const { return m_fd >= 0; }
  bool send(std::string_view bytes);
  // Reads until `marker` was read (result includes it), the peer closed, or the time-out.
  std::string readUntil(std::string_view marker);
  // Reads until the peer closes (or the time-out); `closed` tells which.
  std::string readToEnd(bool *closed = nullptr);
  // Sends the upgrade request and reads the answer head; true on "101".
  bool upgrade(const std::string &extraHeaders = "", std::string *answer = nullptr);
  ServerFrame readFrame();
  // Drops the connection with a reset.
  void reset();
  void close();
  int fd() const { return m_fd; }

 private:
  bool readSome();
  int m_fd = -1;
  std::string m_buffer;  // bytes read but not yet consumed
};

struct Delivered {
  int event = 0;
  WsClientId client = 0;
  std::uint8_t fin = 0, rsv = 0, opcode = 0;
  std::string payload;
};

// Records every callback; optionally reacts to frames on the event thread.
class Recorder {
 public:
  WsCallback callback();
  std::function<void(WsServer &, WsClientId, const Delivered &)> onFrame;  // set before Open

  // Waits until `done(events)` holds; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<Delivered> &)> &done, int timeoutMs = 5000);
  bool waitForCount(int event, std::size_t count, int timeoutMs = 5000);
  std::vector<Delivered> events();
  std::vector<Delivered> eventsOf(WsClientId client);

 private:
  std::mutex m_mutex;  // guards m_events
  std::condition_variable m_changed;
  std::vector<Delivered> m_events;
};

}  // namespace wstest
