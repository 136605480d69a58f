// Reading client frames on the server thread.
#include "uichannel/ws_frame_reader.h"

#include <algorithm>
#include <cstring>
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
// One socket read takes up to this much; a frame's remainder of this size or more is read
// straight into its buffer.
constexpr std::size_t InputChunk = 16384;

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

ReadOutcome ReadFrames(WsServer &server, WsClient &client) {
  long last = wsnet::ReceiveNothing;  // the last socket read's result (none yet)
  bool read = false;    // something came from the socket
  bool drained = false;  // a read took less than asked: the socket had no more just now
  auto fromSocket = [&](void *buffer, std::size_t n) {
    last = wsnet::receive(client.connection, buffer, n);
    if (last > 0) read = true;
    if (last >= 0 && static_cast<std::size_t>(last) < n) drained = true;
    return last;
  };
  if (client.disconnectRequested) {
    client.inputBegin = client.inputEnd = 0;
    char scratch[1024];
    for (int i = 0; i < DiscardReadsPerTurn && fromSocket(scratch, sizeof scratch) > 0; ++i) {
    }
  } else if (!HoldBackReading(client)) {
    // Hands out the bytes the frame reader asks for from `input`, refilled by one socket read
    // when empty; a large remainder of a frame goes straight into the frame's buffer.
    auto receive = [&](void *buffer, std::uint64_t wanted) -> long {
      if (!HasPendingInput(client)) {
        if (drained) return wsnet::ReceiveNothing;
        if (wanted >= InputChunk) return fromSocket(buffer, static_cast<std::size_t>(wanted));
        if (client.input.empty()) client.input.resize(InputChunk);
        const long got = fromSocket(client.input.data(), client.input.size());
        if (got <= 0) return got;
        client.inputBegin = 0;
        client.inputEnd = static_cast<std::size_t>(got);
      }
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), client.inputEnd - client.inputBegin);
      std::memcpy(buffer, client.input.data() + client.inputBegin, n);
      client.inputBegin += n;
      return static_cast<long>(n);
    };
    int taken = 0;
    FrameReadEnd end = FrameReadEnd::NeedMore;
    try {
      auto bufferFor = [&] {
        return client.receiveList.size() >= TightBuffersFrom ? FrameBufferStartTight : FrameBufferStart;
      };
      std::size_t firstBuffer = bufferFor();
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
            firstBuffer = bufferFor();
            return ++taken < FramesPerTurn && !HoldBackReading(client);
          },
          firstBuffer);
    } catch (const std::bad_alloc &) {
      RequestDisconnect(server, client);
    }
    if (end == FrameReadEnd::TooLarge) CloseClient(server, &client, 1009, {});
    if (end == FrameReadEnd::BadControl) CloseClient(server, &client, 1002, {});
    if (client.disconnectRequested) client.inputBegin = client.inputEnd = 0;  // nothing more is read
  }
  if (last == 0 || last == wsnet::ReceiveFailed) return ReadOutcome::PeerGone;
  return read ? ReadOutcome::Read : ReadOutcome::Nothing;
}
