// The loopback WebSocket server (RFC 6455) through which the user-interface page reaches the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class WsServer;

// A connection's handle: a process-wide counter value, never reused; 0 names no client. A handle
// stays harmless after its client is gone: sends to it return 0 and touch nothing.
using WsClientId = std::uint64_t;

// Callback event numbers.
inline constexpr int WsEventConnect = 1;
inline constexpr int WsEventDisconnect = 2;
inline constexpr int WsEventFrame = 3;

// A frame (or a joined message) as handed to the callback. `payload` points into `data`, which
// the frame owns; both are valid only during the callback.
struct WsFrame {
  std::uint8_t fin = 0;     // 0 or 1
  std::uint8_t rsv = 0;     // the three RSV bits as a number 0..7
  std::uint8_t opcode = 0;  // 0..15
  const std::uint8_t *payload = nullptr;
  std::size_t payloadSize = 0;
  std::vector<std::uint8_t> data;
};

// The application's callback: (server, client, event 1|2|3, frame for event 3 else nullptr). Runs on
// the server's event thread, one call at a time, without the server's lock, so it may send. Its
// result is not used; an exception it throws is logged and swallowed.
using WsCallback = std::function<int(WsServer &server, WsClientId client, int event, const WsFrame *frame)>;

namespace WebSocket_Server {

// Opens a server on `bindAddress` (a numeric loopback address: 127.x.x.x or ::1; anything else is
// refused) and `port` (0..65535; 0 lets the system choose, see Port). `maximumPayload` bounds one
// received frame (1..2^62); `reassemble` 1 joins fragmented messages before delivery.
// `uiAgentMarker` is the per-run text that the program's own web view carries in its User-Agent;
// handshakes from a page whose Origin is "null" or "file://" are accepted only with it (empty:
// never). Returns nullptr on any failure, with nothing left open or running. Any thread.
std::shared_ptr<WsServer> Open(std::int64_t port, WsCallback callback, std::int64_t maximumPayload,
                               int reassemble, const std::string &bindAddress,
                               const std::string &uiAgentMarker = {});

// Stops both threads (each gets 1000 ms; a thread that is still inside a callback then is left to
// finish on its own, never killed, and the record lives until it has) and closes every connection
// without disconnect callbacks. Resets `server`. Not from the server's own callback.
void Free(std::shared_ptr<WsServer> &server);

// Queues one text frame (FIN 1, opcode 1) with `text` (UTF-8) for `client`. 1 when queued; 0 when
// the server is null, the client is gone or closing. Never waits: a frame that stands alone is offered to the
// socket without blocking, the rest is written by the server thread. Any thread.
int SendText(WsServer *server, WsClientId client, std::string_view text);

// Queues one frame with the given header bits and payload (`size` bytes at `payload`; nullptr sends
// an empty payload; a negative size is refused). Same results and threads as SendText.
int SendFrame(WsServer *server, WsClientId client, std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
              const std::uint8_t *payload, std::int64_t size);

// The port the server listens on (useful after opening on port 0).
std::uint16_t Port(const WsServer &server);

// 1 for TCP over IPv4, 0x10000001 for TCP over IPv6.
int NetworkMode(const WsServer &server);

}  // namespace WebSocket_Server
