// Encoding and queueing server frames; the sending entry points and the close frame.
#include "uichannel/ws_frame_writer.h"

#include <cstring>
#include <new>
#include <string>

#include "uichannel/ws_records.h"
#include "uichannel/ws_socket.h"

std::vector<std::uint8_t> EncodeFrame(std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
                                      const std::uint8_t *payload, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size + 10);
  out.push_back(static_cast<std::uint8_t>(((fin & 1) << 7) | ((rsv & 7) << 4) | (opcode & 0x0F)));
  if (size <= 125) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
  }
  if (size > 0) out.insert(out.end(), payload, payload + size);
  return out;
}

int QueueFrame(WsServer &server, WsClient &client, std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
               const std::uint8_t *payload, std::int64_t size) {
  if (client.connection < 0 || client.disconnectRequested) return 0;
  if (size < 0) return 0;
  if (payload == nullptr) size = 0;
  if ((opcode & 0x0F) == 8) {
    // Nothing is ever queued after a close frame; a frame already on its way is finished first.
    RequestDisconnect(server, client);
    while (client.transmitList.size() > 1) client.transmitList.pop_back();
  }
  try {
    WsTxItem item;
    item.data = EncodeFrame(fin, rsv, opcode, payload, static_cast<std::size_t>(size));
    client.transmitList.push_back(std::move(item));
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return 0;
  }
  // A frame that stands alone is offered to the socket at once, without blocking; whatever the
  // socket does not take (or an error) is left to the server thread's next send phase.
  if (client.transmitList.size() == 1) {
    WsTxItem &item = client.transmitList.front();
    long put = wsnet::send(client.connection, item.data.data(), item.data.size());
    if (put > 0) item.bytesSent = static_cast<std::size_t>(put);
    if (item.bytesSent == item.data.size()) {
      client.transmitList.pop_front();
      if (client.disconnectRequested) QueueClientEvent(server, client);
      return 1;
    }
  }
  WakeServerThread(server);
  return 1;
}

int CloseClient(WsServer &server, WsClient *client, std::uint16_t status, const std::string &reason) {
  if (client == nullptr) return 0;
  if (status == 0) {
    QueueFrame(server, *client, 1, 0, 8, nullptr, 0);
    return 1;
  }
  std::string payload;
  try {
    payload.reserve(2 + reason.size());
    payload += static_cast<char>(status >> 8);
    payload += static_cast<char>(status & 0xFF);
    payload += reason;
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, *client);
    return 0;
  }
  QueueFrame(server, *client, 1, 0, 8, reinterpret_cast<const std::uint8_t *>(payload.data()),
             static_cast<std::int64_t>(payload.size()));
  return 1;
}

namespace WebSocket_Server {

int SendFrame(WsServer *server, WsClientId client, std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
              const std::uint8_t *payload, std::int64_t size) {
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> lock(server->mutex);
  WsClient *record = FindClient(*server, client);
  if (record == nullptr) return 0;
  return QueueFrame(*server, *record, fin, rsv, opcode, payload, size);
}

int SendText(WsServer *server, WsClientId client, std::string_view text) {
  // The text is UTF-8 already; it goes into the frame without a copy of its own.
  return SendFrame(server, client, 1, 0, 1, reinterpret_cast<const std::uint8_t *>(text.data()),
                   static_cast<std::int64_t>(text.size()));
}

}  // namespace WebSocket_Server
