// Reading client frames on the server thread.
#include "uichannel/ws_frame_reader.h"

#include <new>

void UnmaskPayload(std::uint8_t *payload, std::uint64_t size, const std::uint8_t key[4]) {
  // Eight bytes per step; the key repeats every four bytes, so byte order does not matter.
  std::uint8_t pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t mask;
  std::memcpy(&mask, pattern, 8);
  std::uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, payload + i, 8);
    chunk ^= mask;
    std::memcpy(payload + i, &chunk, 8);
  }
  for (; i < size; ++i) payload[i] ^= pattern[i % 4];
}

namespace {

// Past this many waiting frames, new frames get buffers of their own size (see FrameBufferStart).
constexpr std::size_t TightBuffersFrom = 16;
// Late input of a client being disconnected is dropped in bounded turns too.
constexpr int DiscardReadsPerTurn = 64;

bool receiveListFull(const WsClient &client) {
  return client.receiveList.size() >= ReceiveListFrameLimit || client.receiveListBytes >= ReceiveListByteLimit;
}

}  // namespace

bool ReceiveListDrained(const WsClient &client) {
  return client.receiveList.size() <= ReceiveListFrameLimit / 2 && client.receiveListBytes <= ReceiveListByteLimit / 2;
}

bool HoldBackReading(WsClient &client) {
  if (receiveListFull(client) || client.transmitList.size() >= TransmitListItemLimit) {
    client.readPaused = true;
  } else if (client.readPaused && ReceiveListDrained(client)) {
    client.readPaused = false;
  }
  return client.readPaused;
}

void ReadFrames(WsServer &server, WsClient &client) {
  auto receive = [&](void *buffer, std::uint64_t n) {
    return wsnet::receive(client.connection, buffer, static_cast<std::size_t>(n));
  };
  if (client.disconnectRequested) {
    char scratch[1024];
    for (int i = 0; i < DiscardReadsPerTurn && receive(scratch, sizeof scratch) > 0; ++i) {
    }
    return;
  }
  if (HoldBackReading(client)) return;
  int taken = 0;
  FrameReadEnd end;
  try {
    const std::size_t firstBuffer =
        client.receiveList.size() >= TightBuffersFrom ? FrameBufferStartTight : FrameBufferStart;
    end = ReadFrameStream(
        client.partialFrame, server.maximumPayload, receive,
        [&](WsRxFrame &&frame) {
          try {
            const std::size_t bytes = frame.data.capacity();
            client.receiveList.push_back(std::move(frame));
            client.receiveListBytes += bytes;
          } catch (const std::bad_alloc &) {
            // The frame is dropped; the client is queued all the same.
          }
          QueueClientEvent(server, client);
          return ++taken < FramesPerTurn && !HoldBackReading(client);
        },
        firstBuffer);
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return;
  }
  if (end == FrameReadEnd::TooLarge) CloseClient(server, &client, 1009, {});
  if (end == FrameReadEnd::BadControl) CloseClient(server, &client, 1002, {});
}
