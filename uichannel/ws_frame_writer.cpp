// Encoding and queueing server frames; the sending entry points and the close frame.
#include "uichannel/ws_frame_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "core/text_encoding.h"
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

bool TextPayloadSendable(const std::uint8_t *payload, std::size_t size) {
  return size == 0 || IsValidUtf8(std::string_view(reinterpret_cast<const char *>(payload), size));
}

namespace {

// Appends encoded bytes to the transmit list and, when they stand alone and no other thread is
// writing, offers them to the socket at once without blocking; what the socket does not take
// (or an error) is left to the server thread's next send phase.
int queueEncoded(WsServer &server, WsClient &client, std::uint8_t opcode, std::vector<std::uint8_t> &&bytes) {
  if ((opcode & 0x0F) != 8 && client.transmitList.bytes() >= TransmitListRefuseLimit) {
    WriteLog("WebSocket server: client " + std::to_string(client.id) + " does not read; " +
             std::to_string(client.transmitList.bytes()) + " bytes unsent, disconnecting it");
    RequestDisconnect(server, client);
    return 0;
  }
  if ((opcode & 0x0F) == 8) {
    // Nothing is ever queued after a close frame; a frame already on its way is finished first.
    RequestDisconnect(server, client);
    while (client.transmitList.size() > (client.sending ? 0u : 1u)) client.transmitList.pop_back();
  }
  try {
    WsTxItem item;
    item.data = std::move(bytes);
    client.transmitList.push_back(std::move(item));
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return 0;
  }
  if (client.transmitList.size() == 1 && !client.sending) {
    WsTxItem &item = client.transmitList.front();
    long put = wsnet::send(client.connection, item.data.data(), item.data.size());
    if (put > 0) item.bytesSent = static_cast<std::size_t>(put);
    if (item.bytesSent == item.data.size()) {
      TakeWrittenItem(server, client);
      return 1;
    }
  }
  WakeServerThread(server);
  return 1;
}

// After a send made without the lock (which is held again now): the bytes the socket did not
// take go back to the front of the transmit list, before whatever was queued meanwhile.
void finishUnlockedSend(WsServer &server, WsClientId id, int fd, std::vector<std::uint8_t> &&bytes, long put) {
  auto &inFlight = server.sendsInFlight;
  inFlight.erase(std::find(inFlight.begin(), inFlight.end(), fd));
  // A close of this descriptor may have waited for the send.
  if (!server.closingConnections.empty()) WakeServerThread(server);
  WsClient *client = FindClient(server, id);
  if (client == nullptr) return;  // removed meanwhile: its bytes are not wanted
  client->sending = false;
  if (client->connection != fd) return;  // closed meanwhile
  if (put == wsnet::SendFailed) {
    MarkConnectionLost(server, *client);
    return;
  }
  const std::size_t sent = put > 0 ? static_cast<std::size_t>(put) : 0;
  if (sent < bytes.size()) {
    try {
      WsTxItem item;
      item.data = std::move(bytes);
      item.bytesSent = sent;
      client->transmitList.push_front(std::move(item));
    } catch (const std::bad_alloc &) {
      // Part of a frame is out: without the rest the stream is broken.
      RequestDisconnect(server, *client);
      return;
    }
  } else if (client->disconnectRequested) {
    QueueClientEvent(server, *client);
  }
  if (!client->transmitList.empty()) WakeServerThread(server);
}

}  // namespace

int QueueFrame(WsServer &server, WsClient &client, std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
               const std::uint8_t *payload, std::int64_t size) {
  if (client.connection < 0 || client.disconnectRequested) return 0;
  if (size < 0) return 0;
  if (payload == nullptr) size = 0;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = EncodeFrame(fin, rsv, opcode, payload, static_cast<std::size_t>(size));
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return 0;
  }
  return queueEncoded(server, client, opcode, std::move(bytes));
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
  if (server == nullptr || size < 0) return 0;
  if (payload == nullptr) size = 0;
  if ((opcode & 0x0F) == 1 && (fin & 1) && !TextPayloadSendable(payload, static_cast<std::size_t>(size))) {
    WriteLog("WebSocket: a text frame that is not valid UTF-8 was not sent");
    return 0;
  }
  // Encoded before the lock is taken, and written without it when the frame stands alone, so
  // that a send holds up neither the server thread's reading nor other senders.
  std::vector<std::uint8_t> bytes;
  bool encoded = true;
  try {
    bytes = EncodeFrame(fin, rsv, opcode, payload, static_cast<std::size_t>(size));
  } catch (const std::bad_alloc &) {
    encoded = false;
  }
  std::unique_lock<std::mutex> lock(server->mutex);
  WsClient *record = FindClient(*server, client);
  if (record == nullptr || record->connection < 0 || record->disconnectRequested) return 0;
  if (!encoded) {
    RequestDisconnect(*server, *record);
    return 0;
  }
  const bool alone = record->transmitList.empty() && !record->sending && !server->socketsClosed;
  if ((opcode & 0x0F) == 8 || !alone) return queueEncoded(*server, *record, opcode, std::move(bytes));
  try {
    server->sendsInFlight.push_back(record->connection);
  } catch (const std::bad_alloc &) {
    return queueEncoded(*server, *record, opcode, std::move(bytes));
  }
  record->sending = true;
  const int fd = record->connection;
  lock.unlock();
  const long put = wsnet::send(fd, bytes.data(), bytes.size());
  lock.lock();
  finishUnlockedSend(*server, client, fd, std::move(bytes), put);
  return 1;
}

int SendText(WsServer *server, WsClientId client, std::string_view text) {
  // The text is UTF-8 already; it goes into the frame without a copy of its own.
  return SendFrame(server, client, 1, 0, 1, reinterpret_cast<const std::uint8_t *>(text.data()),
                   static_cast<std::int64_t>(text.size()));
}

}  // namespace WebSocket_Server
