// Encoding server frames (never masked) for the transmit list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One frame: byte 0 from fin (bit 0), rsv (bits 2-0) and opcode (bits 3-0), the length code with
// its 16- or 64-bit big-endian extension, then the payload (`size` bytes at `payload`). Pure;
// throws std::bad_alloc.
std::vector<std::uint8_t> EncodeFrame(std::uint8_t fin, std::uint8_t rsv, std::uint8_t opcode,
                                      const std::uint8_t *payload, std::size_t size);

// True when a text frame may carry `payload`: browsers fail the connection on a text frame that
// is not valid UTF-8, so such a frame is never sent.
bool TextPayloadSendable(const std::uint8_t *payload, std::size_t size);
