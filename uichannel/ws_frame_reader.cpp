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
  if (receiveListFull(client) || client.transmitList.size() >= TransmitListItemLimit || AnswersBacklogged(client)) {
    client.readPaused = true;
  } else if (client.readPaused && ReceiveListDrained(client)) {
    client.readPaused = false;
  }
  return client.readPaused;
}

namespace {

// What one turn may take without the lock: the room left in the client's receive list.
struct ReadTurn {
  std::size_t frames = 0;
  std::uint64_t bytes = 0;
  std::size_t waiting = 0;  // frames already in the receive list
};

// Late input of a client being disconnected: read and dropped, in a bounded turn.
ReadOutcome discardInput(WsClient &client) {
  client.inputBegin = client.inputEnd = 0;
  char scratch[1024];
  long last = wsnet::ReceiveNothing;
  bool read = false;
  for (int i = 0; i < DiscardReadsPerTurn; ++i) {
    last = wsnet::receive(client.connection, scratch, sizeof scratch);
    if (last <= 0) break;
    read = true;
  }
  if (last == 0 || last == wsnet::ReceiveFailed) return ReadOutcome::PeerGone;
  return read ? ReadOutcome::Read : ReadOutcome::Nothing;
}

}  // namespace

ReadOutcome ReadFrames(WsServer &server, WsClient &client, std::unique_lock<std::mutex> &lock) {
  if (client.disconnectRequested) return discardInput(client);
  if (HoldBackReading(client)) return ReadOutcome::Nothing;
  const WsClientId id = client.id;
  const int fd = client.connection;
  ReadTurn turn;
  turn.frames = std::min<std::size_t>(FramesPerTurn, ReceiveListFrameLimit - client.receiveList.size());
  turn.bytes = ReceiveListByteLimit - client.receiveListBytes;
  turn.waiting = client.receiveList.size();

  // Without the lock: the socket and the frame reader's state are this thread's alone, and the
  // record outlives a removal until this thread's next cycle.
  lock.unlock();
  long last = wsnet::ReceiveNothing;  // the last socket read's result (none yet)
  bool read = false;    // something came from the socket
  bool drained = false;  // a read took less than asked: the socket had no more just now
  auto fromSocket = [&](void *buffer, std::size_t n) {
    last = wsnet::receive(fd, buffer, n);
    if (last > 0) read = true;
    if (last >= 0 && static_cast<std::size_t>(last) < n) drained = true;
    return last;
  };
  // Hands out the bytes the frame reader asks for from `input`, refilled by one socket read when
  // empty; a large remainder of a frame goes straight into the frame's buffer.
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
  std::vector<WsRxFrame> frames;
  std::size_t completed = 0;
  std::uint64_t frameBytes = 0;
  bool outOfMemory = false;
  FrameReadEnd end = FrameReadEnd::NeedMore;
  try {
    auto bufferFor = [&] { return turn.waiting + frames.size() >= TightBuffersFrom ? FrameBufferStartTight : FrameBufferStart; };
    std::size_t firstBuffer = bufferFor();
    end = ReadFrameStream(
        client.partialFrame, server.maximumPayload, receive,
        [&](WsRxFrame &&frame) {
          try {
            const std::size_t bytes = frame.data.capacity();
            frames.push_back(std::move(frame));
            frameBytes += bytes;
          } catch (const std::bad_alloc &) {
            // The frame is dropped; the client is queued all the same.
          }
          firstBuffer = bufferFor();
          return ++completed < turn.frames && frameBytes < turn.bytes;
        },
        firstBuffer);
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
  }
  lock.lock();

  if (FindClient(server, id) != &client || client.connection != fd) {
    // Closed or removed meanwhile: nothing of it is wanted any more.
    client.inputBegin = client.inputEnd = 0;
    return ReadOutcome::Gone;
  }
  for (WsRxFrame &frame : frames) {
    const std::size_t bytes = frame.data.capacity();
    try {
      client.receiveList.push_back(std::move(frame));
      client.receiveListBytes += bytes;
    } catch (const std::bad_alloc &) {
      // As above: dropped, the client queued all the same.
    }
  }
  HoldBackReading(client);
  if (completed != 0) QueueClientEvent(server, client);
  if (outOfMemory) RequestDisconnect(server, client);
  if (end == FrameReadEnd::TooLarge) CloseClient(server, &client, 1009, {});
  if (end == FrameReadEnd::BadControl) CloseClient(server, &client, 1002, {});
  if (client.disconnectRequested) client.inputBegin = client.inputEnd = 0;  // nothing more is read
  if (last == 0 || last == wsnet::ReceiveFailed) return ReadOutcome::PeerGone;
  return read ? ReadOutcome::Read : ReadOutcome::Nothing;
}
