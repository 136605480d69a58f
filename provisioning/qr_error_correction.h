// Reed-Solomon error correction, block split and interleaving of QR Code codewords, and the
// capacity of every version and level.
#pragma once

#include <cstdint>
#include <span>

#include "provisioning/qr_module_buffer.h"

namespace provisioning {

// Every function here runs on any thread and touches only the buffers it is given.

// Error-correction codewords per block and number of blocks, indexed [level][version]; column 0
// holds -1 and is never read. Largest entries: 30 codewords per block, 81 blocks (40-H).
extern const int8_t QrEccWordsPerBlock[4][41];
extern const int8_t QrBlockCounts[4][41];

// Modules left for codewords and remainder bits at `version` in [1, 40]: 208 (v1) .. 29648 (v40).
// Throws std::invalid_argument outside that range.
int64_t QrRawModuleCount(int64_t version);

// Data codewords at `version` in [1, 40] and `level` in [0, 3]: 9 (1-H) .. 2956 (40-L).
// Throws std::invalid_argument outside those ranges.
int64_t QrDataCodewordCount(int64_t version, QrLevel level);

// Product of two elements of GF(256) over x^8 + x^4 + x^3 + x^2 + 1. Any inputs.
uint8_t QrGfMul(uint8_t a, uint8_t b);

// Writes the generator polynomial of degree `degree` in [1, 30], without its leading 1, highest
// power first, into result[0 .. degree-1]. Throws std::invalid_argument when the degree is out of
// range or `result` is shorter than it.
void QrRsGenerator(int64_t degree, std::span<uint8_t> result);

// Writes the generator.size() error-correction codewords of `data` (any length) into
// result[0 .. generator.size()-1]. generator.size() in [1, 30] and `result` at least that long,
// else std::invalid_argument. `data` and `result` must not overlap.
void QrRsRemainder(std::span<const uint8_t> data, std::span<const uint8_t> generator,
                   std::span<uint8_t> result);

// Splits the QrDataCodewordCount(version, level) data codewords at the start of `data` into the
// blocks of the version and level, computes their error-correction codewords and writes the
// interleaved final sequence of QrRawModuleCount(version) / 8 codewords to `result`.
// `data` needs room for the ECC words of one block behind the data (they are scratch there);
// `result` needs the full sequence. Version in [1, 40], level in [0, 3]; anything else, or a
// shorter buffer, throws std::invalid_argument. The buffers must not overlap.
void QrBuildCodewords(std::span<uint8_t> data, int64_t version, QrLevel level, std::span<uint8_t> result);

}  // namespace provisioning
