// Data half and driver of the QR Code encoder: segment modes, the data bit stream, version and
// level choice, padding, and the run of the remaining steps into a finished symbol.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "provisioning/qr_module_buffer.h"

namespace provisioning {

// Mode indicators written into the bit stream.
using QrMode = int64_t;
inline constexpr QrMode QrModeNumeric = 1;
inline constexpr QrMode QrModeAlphanumeric = 2;
inline constexpr QrMode QrModeByte = 4;
inline constexpr QrMode QrModeKanji = 8;
inline constexpr QrMode QrModeEci = 7;

// Result of QrSegmentByteSize for a segment that cannot be encoded at all.
inline constexpr int64_t QrSegmentTooLong = 4294967295;

// The 45 characters of alphanumeric mode; a character's value is its position.
inline constexpr std::string_view QrAlnumAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// One run of data in one mode. `data` holds `bitCount` bits, most significant first, and is
// owned by whoever built the segment; it must outlive every use of the segment.
struct QrDataSegment {
  QrMode mode = QrModeByte;
  int64_t charCount = 0;  // digits, characters or bytes; 0 for ECI
  std::span<const uint8_t> data;
  int64_t bitCount = 0;
};

// 1 when every byte of `text` is a digit 0..9 (also for empty text), else 0.
int64_t QrIsDigitText(std::string_view text);
// 1 when every byte of `text` is in QrAlnumAlphabet (also for empty text), else 0.
int64_t QrIsAlnumText(std::string_view text);

// Numeric segment of `digits` (only 0..9, at most 9830 of them), packed into `buffer`, which
// needs QrSegmentByteSize(1, digits.size()) bytes. The segment refers to `buffer`. Throws
// std::invalid_argument for other text or a short buffer.
QrDataSegment QrNumericSegment(std::string_view digits, std::span<uint8_t> buffer);

// Alphanumeric segment of `text` (only QrAlnumAlphabet, at most 5957 characters) packed into
// `buffer`, which needs QrSegmentByteSize(2, text.size()) bytes. Throws std::invalid_argument for
// other text or a short buffer.
QrDataSegment QrAlnumSegment(std::string_view text, std::span<uint8_t> buffer);

// Data bits of `count` characters in `mode`: [0, 32767], or -1 when the mode is unknown, the
// count is negative or the bits would exceed 32767.
int64_t QrSegmentBitCount(QrMode mode, int64_t count);

// (bits + 7) / 8 for QrSegmentBitCount(mode, count), or QrSegmentTooLong when that is -1.
int64_t QrSegmentByteSize(QrMode mode, int64_t count);

// Width of the character-count field of `mode` at `version` in [1, 40]: 0..16; -1 for an unknown
// mode or a version outside 1..40.
int64_t QrCountFieldWidth(QrMode mode, int64_t version);

// Bits of `segments` (header, count and data) at `version` in [1, 40]: [0, 32767], or -1 when a
// count does not fit its field, a mode is unknown or the total exceeds 32767.
int64_t QrStreamBitCount(std::span<const QrDataSegment> segments, int64_t version);

// Ors the low `n` bits (n in [0, 31]) of `value`, most significant first, into `buffer` at bit
// `bitPos` (bit i = bit 7 - i % 8 of byte i / 8) and advances bitPos by n. Bits beyond the buffer
// are a broken invariant (std::logic_error), never written.
void QrPutBits(int64_t value, int64_t n, std::span<uint8_t> buffer, int64_t &bitPos);

// Writes the data codewords of `segments` at `version` in [1, 40] and `level` in [0, 3] from byte 0
// of `buffer`: mode, count and data bits of each segment, the terminator, zero bits to the byte
// boundary and the pad codewords 0xEC, 0x11 in turn. The first QrBufferLength(version) bytes are
// cleared first. Returns QrDataCodewordCount(version, level), or -1 (buffer untouched) when the
// stream does not fit that many codewords. Throws std::invalid_argument for a buffer shorter
// than QrBufferLength(version), a version or level out of range, or an inconsistent segment.
int64_t QrWriteDataCodewords(std::span<const QrDataSegment> segments, int64_t version, QrLevel level,
                             std::span<uint8_t> buffer);

// Encodes `segments` into a finished symbol in `symbol`: the smallest version in
// [minVersion, maxVersion] that holds them at `level`, that level raised as far as the version
// still holds (boost != 0), and mask `mask` (0..7) or the one with the lowest penalty
// (QrMaskAuto). `temp` and `symbol` need QrBufferLength(maxVersion) bytes each and must not
// overlap; segment data must not lie in `symbol`. Returns 1 with the symbol in the first
// QrBufferLength(version) bytes of `symbol`, or 0 with byte 0 of `symbol` set to 0 (when it has
// one) and `*error` (when given) saying why: DataTooLong (see QrError for the remedies), or
// an invalid argument. Never throws for bad arguments. Any thread; no state is shared.
int64_t QrEncodeSymbol(std::span<const QrDataSegment> segments, QrLevel level, int64_t minVersion,
                       int64_t maxVersion, int64_t mask, int64_t boost, std::span<uint8_t> temp,
                       QrModuleBuffer symbol, QrError *error = nullptr);

// Encodes `text` (any bytes; taken as UTF-8) as one segment: numeric when all digits,
// alphanumeric when all in QrAlnumAlphabet, byte mode otherwise (no ECI); empty text gives no
// segment and a symbol without data. Arguments and results as for QrEncodeSymbol; `temp` first
// holds the segment data. Never throws for bad arguments. Any thread.
int64_t QrSymbolFromText(std::string_view text, std::span<uint8_t> temp, QrModuleBuffer symbol, QrLevel level,
                         int64_t minVersion, int64_t maxVersion, int64_t mask, int64_t boost,
                         QrError *error = nullptr);

}  // namespace provisioning
