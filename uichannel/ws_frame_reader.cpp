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

void ReadFrames(WsServer &server, WsClient &client) {
  auto receive = [&](void *buffer, std::uint64_t n) {
    return wsnet::receive(client.connection, buffer, static_cast<std::size_t>(n));
  };
  if (client.disconnectRequested) {
    char scratch[1024];
    while (receive(scratch, sizeof scratch) > 0) {
    }
    return;
  }
  FrameReadEnd end;
  try {
    end = ReadFrameStream(client.partialFrame, server.maximumPayload, receive, [&](WsRxFrame &&frame) {
      try {
        client.receiveList.push_back(std::move(frame));
      } catch (const std::bad_alloc &) {
        // The frame is dropped; the client is queued all the same.
      }
      QueueClientEvent(server, client);
    });
  } catch (const std::bad_alloc &) {
    RequestDisconnect(server, client);
    return;
  }
  if (end == FrameReadEnd::TooLarge) CloseClient(server, &client, 1009, {});
  if (end == FrameReadEnd::BadControl) CloseClient(server, &client, 1002, {});
}
