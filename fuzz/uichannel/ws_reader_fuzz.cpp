// libFuzzer target for the WebSocket server's readers: the upgrade request collector and checks,
// and the frame reader, fed in slices as separate reads would deliver them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "uichannel/ws_frame_reader.h"
#include "uichannel/ws_handshake.h"

namespace {

// Serves `data` in slices of `slice` bytes; every slice ends with one "nothing waits".
struct SlicedInput {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t slice;
  std::size_t at = 0;
  std::size_t sliceEnd = 0;
  bool paused = false;

  long receive(void *buffer, std::size_t n) {
    if (at == size) return wsnet::ReceiveNothing;
    if (at == sliceEnd) {
      if (!paused) {
        paused = true;
        return wsnet::ReceiveNothing;
      }
      paused = false;
      sliceEnd = std::min(size, at + slice);
    }
    std::size_t take = std::min(n, sliceEnd - at);
    std::memcpy(buffer, data + at, take);
    at += take;
    return static_cast<long>(take);
  }
};

void fuzzHandshake(SlicedInput &input) {
  WsRequest request;
  for (;;) {
    UpgradeCollect r = CollectUpgradeRequest(request, [&](void *b, std::size_t n) { return input.receive(b, n); });
    if (r == UpgradeCollect::Complete) break;
    if (r != UpgradeCollect::NeedMore || input.at == input.size) return;
  }
  if (request.headerFill > UpgradeRequestLimit + UpgradeReadSize) std::abort();
  ParseUpgradeRequest(request);
  UpgradeVerdict verdict = CheckUpgradeRequest(request, "MARK", {UpgradePeer::SameUser, 0});
  if (verdict.answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
}

void fuzzFrames(SlicedInput &input) {
  constexpr std::uint64_t maximum = 1 << 16;
  std::unique_ptr<WsRxFrame> partial;
  for (;;) {
    FrameReadEnd end = ReadFrameStream(
        partial, maximum, [&](void *b, std::uint64_t n) { return input.receive(b, static_cast<std::size_t>(n)); },
        [&](WsRxFrame &&frame) {
          if (frame.payloadSize > maximum) std::abort();
          if (frame.payloadOffset + frame.payloadSize + 3 > frame.data.size()) std::abort();
          if (frame.bytesReceived != frame.payloadOffset + frame.payloadSize) std::abort();
          bool control = (frame.data[0] & 0x08) != 0;
          if (control && frame.payloadSize > ControlPayloadLimit) std::abort();
        });
    if (end != FrameReadEnd::NeedMore || input.at == input.size) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  SlicedInput input{data + 2, size - 2, static_cast<std::size_t>(data[1] % 64) + 1};
  input.sliceEnd = std::min(input.size, input.slice);
  if (data[0] & 1)
    fuzzFrames(input);
  else
    fuzzHandshake(input);
  return 0;
}
