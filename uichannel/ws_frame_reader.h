// Reading client frames: cutting a byte stream into frames, enforcing the size limits, unmasking.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "uichannel/ws_records.h"
#include "uichannel/ws_socket.h"

inline constexpr std::uint64_t ControlPayloadLimit = 125;

enum class FrameReadEnd {
  NeedMore,     // the receive gave nothing; the partial frame (if any) waits for more bytes
  TooLarge,     // a payload above the maximum: close with 1009
  BadControl,   // a control frame above 125 bytes: close with 1002
  Yielded,      // `deliver` asked to stop after a frame; what follows waits for the next call
};

// The first buffer of a frame: room for a short frame's header and payload, so most frames never
// grow it. Frames read while many wait unhandled start with room for their header alone and
// grow to exactly their size, so a queue of small frames holds little more than their bytes.
inline constexpr std::size_t FrameBufferStart = 2048;
inline constexpr std::size_t FrameBufferStartTight = 14 + 3;

// XORs payload byte i with key[i mod 4], in place.
void UnmaskPayload(std::uint8_t *payload, std::uint64_t size, const std::uint8_t key[4]);

// Reads frames through `receive(buffer, n)` (> 0 bytes read; 0 or less: nothing now) and hands each
// complete frame to `deliver(WsRxFrame&&)`, one frame at a time; when `deliver` returns a bool,
// false stops the reading after that frame (Yielded). Every receive asks for no more than the
// current frame lacks. A length is checked against `maximumPayload` (<= 2^62) and the
// control-frame limit as soon as it is known, before any buffer is sized for it, so lengths never
// overflow and a length field alone never costs more than maximumPayload + 17 bytes. A new frame's
// buffer starts with `firstBuffer` bytes (at least the 5 that a header needs to start), read
// when the frame begins, so `deliver` may change it for the frames that follow. Throws
// std::bad_alloc when a buffer cannot be had. After TooLarge or BadControl the partial frame stays.
template <typename Receive, typename Deliver>
FrameReadEnd ReadFrameStream(std::unique_ptr<WsRxFrame> &partial, std::uint64_t maximumPayload, Receive &&receive,
                             Deliver &&deliver, const std::size_t &firstBuffer = FrameBufferStart) {
  for (;;) {
    if (!partial) {
      partial = std::make_unique<WsRxFrame>();
      partial->bytesExpected = 2;
    }
    WsRxFrame &frame = *partial;
    if (frame.data.empty()) frame.data.assign(std::max<std::size_t>(firstBuffer, 5), 0);
    if (frame.data.size() < frame.bytesExpected + 3) frame.data.resize(frame.bytesExpected + 3);
    long got = receive(frame.data.data() + frame.bytesReceived, frame.bytesExpected - frame.bytesReceived);
    if (got <= 0) return FrameReadEnd::NeedMore;
    frame.bytesReceived += static_cast<std::uint64_t>(got);
    if (frame.bytesReceived < frame.bytesExpected) continue;

    // The header is read again each time the bytes expected so far are in.
    const std::uint8_t *bytes = frame.data.data();
    bool masked = (bytes[1] & 0x80) != 0;
    std::uint8_t code = bytes[1] & 0x7F;
    bool control = (bytes[0] & 0x08) != 0;
    std::uint64_t header = code <= 125 ? 2 : (code == 126 ? 4 : 10);
    if (frame.payloadOffset == 0) {  // the length is not known yet
      if (frame.bytesReceived < header) {
        frame.bytesExpected = header;
        continue;
      }
      std::uint64_t size = code;
      if (code == 126) size = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      if (code == 127) {
        size = 0;
        for (int i = 2; i < 10; ++i) size = (size << 8) | bytes[i];
      }
      frame.payloadSize = size;
      if (size > maximumPayload) return FrameReadEnd::TooLarge;
      if (control && size > ControlPayloadLimit) return FrameReadEnd::BadControl;
      frame.payloadOffset = header + (masked ? 4 : 0);
      frame.bytesExpected = frame.payloadOffset + size;
      if (frame.bytesReceived < frame.bytesExpected) continue;
    }

    // Complete.
    if (masked) UnmaskPayload(frame.data.data() + frame.payloadOffset, frame.payloadSize,
                              frame.data.data() + frame.payloadOffset - 4);
    std::unique_ptr<WsRxFrame> done = std::move(partial);
    if constexpr (std::is_same_v<std::invoke_result_t<Deliver &, WsRxFrame &&>, bool>) {
      if (!deliver(std::move(*done))) return FrameReadEnd::Yielded;
    } else {
      deliver(std::move(*done));
    }
  }
}
