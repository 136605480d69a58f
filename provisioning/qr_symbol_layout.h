// Geometry of a QR Code symbol: module access, function patterns, format and version
// information, and the placement of codeword bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "provisioning/qr_module_buffer.h"

namespace provisioning {

// Every function here runs on any thread and touches only the buffers it is given.

// Coordinates: x the column from the left, y the row from the top, both from 0. The unchecked
// forms below are bounds-checked all the same: a coordinate outside [0, side) or a buffer shorter
// than the side needs is a broken invariant (std::logic_error), never a stray write.

// Byte 0 read unsigned: 0 (no symbol) or 21..177.
int64_t QrSideLength(QrModuleView buffer);

// 1 when module (x, y) is dark, else 0; x, y in [0, side).
int64_t QrModuleAt(QrModuleView buffer, int64_t x, int64_t y);

// As QrModuleAt inside the symbol; 0 for any x or y outside [0, side).
int64_t QrModuleSafe(QrModuleView buffer, int64_t x, int64_t y);

// Sets module (x, y) dark when `dark` != 0, light otherwise; x, y in [0, side).
void QrSetModule(QrModuleBuffer buffer, int64_t x, int64_t y, int64_t dark);

// As QrSetModule inside the symbol; does nothing outside it.
void QrPutModuleClipped(QrModuleBuffer buffer, int64_t x, int64_t y, int64_t dark);

// Sets dark the width x height modules from (left, top); nothing for width or height <= 0. The
// whole block must lie inside the symbol.
void QrFillBlock(int64_t left, int64_t top, int64_t width, int64_t height, QrModuleBuffer buffer);

// Bit `bit` in [0, 62] of `value` (arithmetic shift), 0 or 1.
int64_t QrBitOf(int64_t value, int64_t bit);

// Fills `list` with the alignment pattern centre coordinates of `version` in [1, 40] and returns
// how many there are per axis: 0 for version 1, 2..7 otherwise. Throws std::invalid_argument for
// other versions.
int64_t QrAlignmentCenters(int64_t version, std::array<uint8_t, 7> &list);

// Clears the first QrBufferLength(version) bytes, stores the side length and sets every function
// module dark. Version in [1, 40] and a buffer of QrBufferLength(version) bytes, else
// std::invalid_argument.
void QrMarkFunctionArea(int64_t version, QrModuleBuffer buffer);

// Writes the light modules of timing, finder and alignment patterns and separators, the alignment
// centres and (version >= 7) the version information. Expects a buffer marked by
// QrMarkFunctionArea for the same version in [1, 40]; std::invalid_argument otherwise.
void QrPaintLightPatterns(QrModuleBuffer buffer, int64_t version);

// Writes both copies of the 15-bit format information for `level` in [0, 3] and `mask` in [0, 7],
// and the dark module; std::invalid_argument for other values or a buffer without a symbol.
void QrPlaceFormatInfo(QrLevel level, int64_t mask, QrModuleBuffer buffer);

// The 15 format bits (with the 0x5412 mask applied) for `level` in [0, 3], `mask` in [0, 7].
int64_t QrFormatBits(QrLevel level, int64_t mask);

// The 18 version bits for `version` in [7, 40] (0x07C94 for 7, 0x28C69 for 40).
int64_t QrVersionBits(int64_t version);

// Writes the bits of `codewords`, most significant first, into the light modules of `buffer` in
// the zig-zag placement order, skipping the timing column. The buffer must come straight from
// QrMarkFunctionArea and hold at least codewords.size() * 8 light modules; otherwise
// std::invalid_argument (the buffer is then partly written). Left-over light modules stay light.
void QrPlaceCodewords(std::span<const uint8_t> codewords, QrModuleBuffer buffer);

}  // namespace provisioning
