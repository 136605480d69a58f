// The event thread's worker: connect, frames and disconnect of one client at a time; control frames,
// protocol checks and the joining of fragmented messages.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/log.h"
#include "uichannel/ws_records.h"

namespace {

constexpr std::int64_t DisconnectGraceMs = 5000;
constexpr std::uint64_t ReassembledLimit = 100000000;

enum class Reassembly { Store, Deliver, Error };

bool appendFragment(WsClient &client, WsFrame &frame) {
  client.fragmentByteTotal += frame.payloadSize;
  client.fragmentList.push_back(std::move(frame));
  return client.fragmentByteTotal <= ReassembledLimit;
}

// Joins the stored fragments into `frame`. False when the first fragment began no message.
bool assemble(WsClient &client, WsFrame &frame) {
  std::uint8_t first = client.fragmentList.front().opcode;
  if (first != 1 && first != 2) return false;
  std::vector<std::uint8_t> joined(client.fragmentByteTotal + 1, 0);
  std::size_t at = 0;
  for (WsFrame &part : client.fragmentList) {
    if (part.payloadSize > 0) std::memcpy(joined.data() + at, part.payload, part.payloadSize);
    at += part.payloadSize;
  }
  client.fragmentList.clear();
  frame.fin = 1;
  frame.rsv = 0;
  frame.opcode = first;
  frame.payloadSize = static_cast<std::size_t>(client.fragmentByteTotal);
  frame.data = std::move(joined);
  frame.payload = frame.data.data();
  client.fragmentByteTotal = 0;
  return true;
}

Reassembly reassemble(WsClient &client, WsFrame &frame) {
  if (frame.opcode >= 8) return Reassembly::Deliver;  // control frames pass between fragments
  bool begins = frame.opcode == 1 || frame.opcode == 2;
  bool empty = client.fragmentList.empty();
  if (frame.fin == 0) {
    if (begins ? !empty : empty) return Reassembly::Error;
    return appendFragment(client, frame) ? Reassembly::Store : Reassembly::Error;
  }
  if (begins) return empty ? Reassembly::Deliver : Reassembly::Error;
  if (!appendFragment(client, frame) || !assemble(client, frame)) return Reassembly::Error;
  return Reassembly::Deliver;
}

// Answers what the protocol answers itself. False marks a protocol error.
bool actOnFrame(WsServer &server, WsClient &client, const WsFrame &frame) {
  if (frame.rsv != 0) return false;
  if ((frame.opcode & 0x08) != 0 && frame.fin == 0) return false;
  switch (frame.opcode) {
    case 0:
    case 1:
    case 2:
    case 10:
      return true;
    case 8: {
      std::uint16_t status = 0;
      std::string reason;
      if (frame.payloadSize >= 2) {
        status = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
        reason.assign(reinterpret_cast<const char *>(frame.payload) + 2, frame.payloadSize - 2);
        reason.resize(std::min(reason.size(), reason.find('\0')));
      }
      CloseClient(server, &client, status, status == 0 ? std::string() : reason);
      return true;
    }
    case 9:
      QueueFrame(server, client, 1, 0, 10, frame.payload, static_cast<std::int64_t>(frame.payloadSize));
      return true;
    default:
      return false;
  }
}

WsFrame takeFrame(WsServer &server, WsClient &client) {
  WsRxFrame rx = std::move(client.receiveList.front());
  client.receiveList.pop_front();
  client.receiveListBytes -= std::min<std::uint64_t>(client.receiveListBytes, rx.data.capacity());
  // A client held back by its full receive list is read again once it has drained to half.
  if (client.readPaused && ReceiveListDrained(client)) WakeServerThread(server);
  WsFrame frame;
  frame.data = std::move(rx.data);
  frame.fin = frame.data[0] >> 7;
  frame.rsv = (frame.data[0] >> 4) & 0x07;
  frame.opcode = frame.data[0] & 0x0F;
  frame.payload = frame.data.data() + rx.payloadOffset;
  frame.payloadSize = static_cast<std::size_t>(rx.payloadSize);
  return frame;
}

}  // namespace

int DispatchEvents(WsServer &server) {
  if (!server.callback) return 0;
  std::unique_lock<std::mutex> lock(server.mutex);
  WsClient *client = PopQueuedClient(server);
  if (client == nullptr) return 0;

  // Runs the callback without the lock, which is taken again only when `relock` asks for it.
  // False when the server is stopping: then nothing more is touched, the client record stays for
  // the server's own clean-up.
  auto callOut = [&](int event, const WsFrame *frame, bool relock = true) {
    WsClientId id = client->id;
    lock.unlock();
    try {
      server.callback(server, id, event, frame);
    } catch (const std::exception &e) {
      WriteLog(std::string("WebSocket server: callback failed: ") + e.what());
    } catch (...) {
      WriteLog("WebSocket server: callback failed");
    }
    if (relock) lock.lock();
    return !server.stopEventThread.load();
  };

  for (;;) {
    if (client->connectPending) {
      client->connectPending = false;
      client->handshakeDeadline = 0;
      client->connectDelivered = true;
      QueueClientEvent(server, *client);
      if (!callOut(WsEventConnect, nullptr)) return 1;
      continue;
    }
    std::int64_t now = WsClock();
    if (client->handshakeDeadline != 0 && now >= client->handshakeDeadline) client->disconnectRequested = true;

    if (client->connection < 0 && client->receiveList.empty()) {
      if (client->connectDelivered && !callOut(WsEventDisconnect, nullptr)) return 1;
      RemoveClient(server, *client);
      return 1;
    }
    if (client->disconnectRequested && client->disconnectDeadline == 0) {
      client->disconnectDeadline = now + DisconnectGraceMs;
      WakeServerThread(server);  // its next wait must end at the new deadline
    }
    // A frame being written without the lock counts as unwritten until its send returns.
    const bool unwritten = !client->transmitList.empty() || client->sending;
    if (client->disconnectRequested && client->receiveList.empty() &&
        (!unwritten || now >= client->disconnectDeadline)) {
      if (client->connectDelivered && !callOut(WsEventDisconnect, nullptr)) return 1;
      // Bytes still unwritten after the grace time are dropped with a reset; else a clean close.
      CloseClientConnection(server, *client, !client->transmitList.empty() || client->sending);
      RemoveClient(server, *client);
      return 1;
    }
    if (client->receiveList.empty()) return 1;
    if (client->connection >= 0 && !client->disconnectRequested && AnswersBacklogged(*client)) {
      // Its answers wait unread: its next frame waits for them (see TakeWrittenItem).
      client->dispatchHeld = true;
      return 1;
    }

    WsFrame frame = takeFrame(server, *client);
    // Back in the queue only with more to do: frames waiting, or its end to handle.
    if (!client->receiveList.empty() || client->connection < 0 || client->disconnectRequested)
      QueueClientEvent(server, *client);
    bool ok = actOnFrame(server, *client, frame);
    bool deliver = ok;
    if (ok && server.reassemble) {
      try {
        Reassembly step = reassemble(*client, frame);
        ok = step != Reassembly::Error;
        deliver = step == Reassembly::Deliver;
      } catch (const std::bad_alloc &) {
        ok = deliver = false;
      }
    }
    if (!ok) {
      CloseClient(server, client, 1002, {});
    } else if (deliver) {
      callOut(WsEventFrame, &frame, false);
    }
    // One frame per turn: the client is back at the end of the queue, behind every other client
    // with work, so a client that sends without pause cannot hold the others up.
    return 1;
  }
}
