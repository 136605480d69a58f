// Segment packing, bit stream, version and level choice and the encoder's driver.
#include "provisioning/qr_data_encoding.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

#include "provisioning/qr_error_correction.h"
#include "provisioning/qr_masking.h"
#include "provisioning/qr_symbol_layout.h"

namespace provisioning {
namespace {

// Value is the character's position in QrAlnumAlphabet, 0..44; for example 'A' is 10 and '-' is
// 41. Callers check the text first, so the QrRequire holds.
int64_t alnumValue(char c) {
  const size_t pos = QrAlnumAlphabet.find(c);
  QrRequire(pos != std::string_view::npos, "character in the alphanumeric alphabet");
  return static_cast<int64_t>(pos);
}

// Clears the bytes that `bits` data bits of a segment take.
std::span<uint8_t> prepareSegmentBuffer(QrMode mode, int64_t count, std::span<uint8_t> buffer) {
  // QrPutBits only ORs bits in, so the bytes must start at zero. A QrSegmentTooLong size or a
  // short buffer throws before anything is written.
  const int64_t bytes = QrSegmentByteSize(mode, count);
  if (bytes == QrSegmentTooLong || static_cast<uint64_t>(bytes) > buffer.size()) {
    throw std::invalid_argument("segment too long or buffer too short");
  }
  std::fill_n(buffer.begin(), bytes, uint8_t{0});
  return buffer.first(static_cast<size_t>(bytes));
}

// The ranges are half-open. std::less gives a total order even for pointers into unrelated arrays,
// where the built-in < does not. An empty span overlaps nothing.
bool overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto less = std::less<const uint8_t *>();
  return less(a.data(), b.data() + b.size()) && less(b.data(), a.data() + a.size());
}

// The checks run in this order, so an invalid level is reported before a bad version range, mask
// or buffer. Buffers are sized for maxVersion because the version is chosen later and may be as
// large as that.
QrError checkArguments(QrLevel level, int64_t minVersion, int64_t maxVersion, int64_t mask,
                       std::span<const uint8_t> temp, std::span<const uint8_t> symbol) {
  if (level < QrLevelL || level > QrLevelH) return QrError::InvalidLevel;
  if (minVersion < QrMinVersion || maxVersion > QrMaxVersion || minVersion > maxVersion) {
    return QrError::InvalidVersionRange;
  }
  if (mask < QrMaskAuto || mask > 7) return QrError::InvalidMask;
  const auto length = static_cast<uint64_t>(QrBufferLength(maxVersion));
  if (temp.size() < length || symbol.size() < length || overlaps(temp, symbol)) {
    return QrError::BufferTooSmall;
  }
  return QrError::None;
}

// The stored bitCount must equal the count recomputed from the mode and charCount, and data must
// hold enough bytes for it. Data inside `symbol` would be overwritten while it is still being
// read. QrWriteDataCodewords passes an empty symbol span, so there the overlap test never fires.
bool segmentConsistent(const QrDataSegment &s, std::span<const uint8_t> symbol) {
  const int64_t bits = QrSegmentBitCount(s.mode, s.charCount);
  if (bits < 0 || bits != s.bitCount) return false;
  return static_cast<uint64_t>((bits + 7) / 8) <= s.data.size() && !overlaps(s.data, symbol);
}

// Clearing byte 0 marks the symbol buffer as holding no symbol. The function returns 0 for the
// caller's failure result.
int64_t fail(QrModuleBuffer symbol, QrError *error, QrError why) {
  if (!symbol.empty()) symbol[0] = 0;
  if (error != nullptr) *error = why;
  return 0;
}

}  // namespace

int64_t QrIsDigitText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 1 : 0;
}

int64_t QrIsAlnumText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c != '\0' && QrAlnumAlphabet.find(c) != std::string_view::npos; })
             ? 1
             : 0;
}

// Digits are packed in groups of three as group * 3 + 1 bits: 10 bits for three digits, 7 for two,
// 4 for one. For example, "12345" becomes 123 in 10 bits and 45 in 7 bits, giving 17 bits, which
// matches (5 * 10 + 2) / 3 = 17.
QrDataSegment QrNumericSegment(std::string_view digits, std::span<uint8_t> buffer) {
  if (QrIsDigitText(digits) == 0) throw std::invalid_argument("numeric segment of non-digits");
  const auto n = static_cast<int64_t>(digits.size());
  const std::span<uint8_t> out = prepareSegmentBuffer(QrModeNumeric, n, buffer);
  int64_t bitPos = 0;
  for (int64_t i = 0; i < n; i += 3) {
    const int64_t group = std::min<int64_t>(3, n - i);
    int64_t value = 0;
    for (int64_t j = 0; j < group; ++j) value = value * 10 + (digits[static_cast<size_t>(i + j)] - '0');
    QrPutBits(value, group * 3 + 1, out, bitPos);
  }
  QrRequire(bitPos == QrSegmentBitCount(QrModeNumeric, n), "numeric bit count");
  return {QrModeNumeric, n, out, bitPos};
}

// Each pair is packed as first * 45 + second in 11 bits, and an odd last character takes 6 bits.
// For example, "AC-" becomes 10 * 45 + 12 = 462 in 11 bits and 41 in 6 bits, giving 17 bits = (3 *
// 11 + 1) / 2.
QrDataSegment QrAlnumSegment(std::string_view text, std::span<uint8_t> buffer) {
  if (QrIsAlnumText(text) == 0) throw std::invalid_argument("alphanumeric segment of other text");
  const auto n = static_cast<int64_t>(text.size());
  const std::span<uint8_t> out = prepareSegmentBuffer(QrModeAlphanumeric, n, buffer);
  int64_t bitPos = 0;
  int64_t i = 0;
  for (; i + 1 < n; i += 2) {
    const int64_t pair =
        alnumValue(text[static_cast<size_t>(i)]) * 45 + alnumValue(text[static_cast<size_t>(i + 1)]);
    QrPutBits(pair, 11, out, bitPos);
  }
  if (i < n) QrPutBits(alnumValue(text[static_cast<size_t>(i)]), 6, out, bitPos);
  QrRequire(bitPos == QrSegmentBitCount(QrModeAlphanumeric, n), "alphanumeric bit count");
  return {QrModeAlphanumeric, n, out, bitPos};
}

// The numeric and alphanumeric formulas round 10/3 and 11/2 bits per character up. ECI is only
// defined for a count of 0, as a fixed 24 bits.
int64_t QrSegmentBitCount(QrMode mode, int64_t count) {
  if (count < 0 || count > 32767) return -1;
  int64_t bits = -1;
  switch (mode) {
    case QrModeNumeric:
      bits = (count * 10 + 2) / 3;
      break;
    case QrModeAlphanumeric:
      bits = (count * 11 + 1) / 2;
      break;
    case QrModeByte:
      bits = count * 8;
      break;
    case QrModeKanji:
      bits = count * 13;
      break;
    case QrModeEci:
      bits = count == 0 ? 24 : -1;
      break;
    default:
      return -1;
  }
  return bits > 32767 ? -1 : bits;
}

int64_t QrSegmentByteSize(QrMode mode, int64_t count) {
  const int64_t bits = QrSegmentBitCount(mode, count);
  return bits == -1 ? QrSegmentTooLong : (bits + 7) / 8;
}

// (version + 7) / 17 puts versions 1..9 in group 0, 10..26 in group 1 and 27..40 in group 2. Those
// are the three sizes of the count field.
int64_t QrCountFieldWidth(QrMode mode, int64_t version) {
  if (version < QrMinVersion || version > QrMaxVersion) return -1;
  const auto group = static_cast<size_t>((version + 7) / 17);
  static constexpr std::array<int64_t, 3> numeric{10, 12, 14}, alnum{9, 11, 13}, byte{8, 16, 16},
      kanji{8, 10, 12};
  switch (mode) {
    case QrModeNumeric:
      return numeric.at(group);
    case QrModeAlphanumeric:
      return alnum.at(group);
    case QrModeByte:
      return byte.at(group);
    case QrModeKanji:
      return kanji.at(group);
    case QrModeEci:
      return 0;
    default:
      return -1;
  }
}

// Each segment adds a 4-bit mode, its count field and its data. A count that overflows its field
// fails here; for example, 256 bytes exceed the 8-bit byte field of versions 1..9, but fit the
// 16-bit field from version 10.
int64_t QrStreamBitCount(std::span<const QrDataSegment> segments, int64_t version) {
  int64_t total = 0;
  for (const QrDataSegment &s : segments) {
    const int64_t width = QrCountFieldWidth(s.mode, version);
    if (width < 0 || s.charCount < 0 || s.charCount >= (int64_t{1} << width)) return -1;
    if (s.bitCount < 0 || s.bitCount > 32767) return -1;
    total += 4 + width + s.bitCount;
    if (total > 32767) return -1;
  }
  return total;
}

// Bits are only ever set, so the target must be cleared beforehand. Example: value 5, n 3, bitPos
// 6 sets 0x02 in byte 0 and 0x80 in byte 1, and leaves bitPos at 9.
void QrPutBits(int64_t value, int64_t n, std::span<uint8_t> buffer, int64_t &bitPos) {
  QrRequire(n >= 0 && n <= 31, "bit count in 0..31");
  QrRequire(bitPos >= 0, "bit position not negative");
  for (int64_t i = n - 1; i >= 0; --i, ++bitPos) {
    const auto bit = static_cast<uint8_t>(((value >> i) & 1) << (7 - bitPos % 8));
    QrByteAt(buffer, bitPos / 8) |= bit;
  }
}

int64_t QrWriteDataCodewords(std::span<const QrDataSegment> segments, int64_t version, QrLevel level,
                             std::span<uint8_t> buffer) {
  const int64_t length = QrBufferLength(version);
  if (length == 0 || buffer.size() < static_cast<uint64_t>(length)) {
    throw std::invalid_argument("version outside 1..40 or buffer shorter than it needs");
  }
  // The capacity is counted in bits, so it can be compared with QrStreamBitCount.
  const int64_t capacity = QrDataCodewordCount(version, level) * 8;
  for (const QrDataSegment &s : segments) {
    if (!segmentConsistent(s, {})) throw std::invalid_argument("inconsistent data segment");
  }
  const int64_t used = QrStreamBitCount(segments, version);
  // This returns before the clear below, which leaves the buffer untouched on -1.
  if (used == -1 || used > capacity) return -1;

  std::fill_n(buffer.begin(), length, uint8_t{0});
  int64_t bitPos = 0;
  for (const QrDataSegment &s : segments) {
    QrPutBits(s.mode, 4, buffer, bitPos);
    QrPutBits(s.charCount, QrCountFieldWidth(s.mode, version), buffer, bitPos);
    // Copies the segment one bit at a time. A width of 1 keeps only the lowest bit of the shifted
    // byte.
    for (int64_t j = 0; j < s.bitCount; ++j)
      QrPutBits(QrByteAt(s.data, j / 8) >> (7 - j % 8), 1, buffer, bitPos);
  }
  QrRequire(bitPos == used, "stream length as counted");
  // The terminator is up to four zero bits, or fewer when the capacity is nearly reached. Onto the
  // cleared buffer this only advances bitPos.
  QrPutBits(0, std::min<int64_t>(4, capacity - bitPos), buffer, bitPos);
  // Rounds up to a byte boundary; for example, bitPos 21 adds (8 - 5) % 8 = 3 bits and reaches 24.
  QrPutBits(0, (8 - bitPos % 8) % 8, buffer, bitPos);
  // XOR with 0xEC ^ 0x11 swaps the pad between 0xEC and 0x11 after each codeword.
  for (uint8_t pad = 0xEC; bitPos < capacity; pad ^= 0xEC ^ 0x11) QrPutBits(pad, 8, buffer, bitPos);
  QrRequire(bitPos == capacity, "data codewords fill the capacity");
  return capacity / 8;
}

int64_t QrEncodeSymbol(std::span<const QrDataSegment> segments, QrLevel level, int64_t minVersion,
                       int64_t maxVersion, int64_t mask, int64_t boost, std::span<uint8_t> temp,
                       QrModuleBuffer symbol, QrError *error) {
  if (const QrError bad = checkArguments(level, minVersion, maxVersion, mask, temp, symbol);
      bad != QrError::None) {
    return fail(symbol, error, bad);
  }
  for (const QrDataSegment &s : segments) {
    if (!segmentConsistent(s, symbol)) return fail(symbol, error, QrError::InvalidSegment);
  }

  // The smallest version that holds the stream; indicator widths change at 10 and 27.
  int64_t version = minVersion;
  int64_t used = 0;
  // The width of the count field grows with the version. A stream that overflows its count at
  // small versions (-1) can therefore still fit a later one.
  for (;; ++version) {
    used = QrStreamBitCount(segments, version);
    if (used != -1 && used <= QrDataCodewordCount(version, level) * 8) break;
    // The test follows the fit check, so maxVersion itself is tried before DataTooLong.
    if (version >= maxVersion) return fail(symbol, error, QrError::DataTooLong);
  }

  // Raise the level as far as this version still holds the data; never lower it.
  for (const QrLevel higher : {QrLevelM, QrLevelQ, QrLevelH}) {
    // The loop goes in ascending level order, so the last assignment is the highest level that
    // fits. Because the chosen version already holds the data at the given level, the result is
    // never below it.
    if (boost != 0 && used <= QrDataCodewordCount(version, higher) * 8) level = higher;
  }

  // Data bit stream, terminator and pad codewords, from byte 0 of the symbol buffer.
  QrRequire(QrWriteDataCodewords(segments, version, level, symbol) > 0, "data codewords written");

  // Error correction, then the layout; the temporary buffer ends as the function map.
  QrBuildCodewords(symbol, version, level, temp);
  // Only whole bytes of modules carry codewords; leftover remainder modules get none.
  const int64_t codewords = QrRawModuleCount(version) / 8;
  QrMarkFunctionArea(version, symbol);
  // The placement reads all codewords from temp. It must run before temp is overwritten with the
  // function map on the following lines.
  QrPlaceCodewords(std::span<const uint8_t>(temp).first(static_cast<size_t>(codewords)), symbol);
  QrPaintLightPatterns(symbol, version);
  QrMarkFunctionArea(version, temp);

  // Automatic mask: the first with the lowest penalty, each scored with its format bits.
  if (mask == QrMaskAuto) {
    // Only a strictly lower penalty replaces the best, so on a tie the lowest mask number wins.
    int64_t best = 2147483647;
    for (int64_t m = 0; m < 8; ++m) {
      // Each trial scores the mask with its own format bits in place, because those modules count
      // in the penalty.
      QrXorMask(temp, symbol, m);
      QrPlaceFormatInfo(level, m, symbol);
      const int64_t penalty = QrMaskPenalty(symbol);
      if (penalty < best) {
        mask = m;
        best = penalty;
      }
      // Applying the same XOR again undoes the mask, so every trial starts from the unmasked
      // symbol.
      QrXorMask(temp, symbol, m);
    }
  }

  // The chosen or given mask, and the format bits that name it.
  QrXorMask(temp, symbol, mask);
  // Overwrites any format bits left by the trials with those of the final mask.
  QrPlaceFormatInfo(level, mask, symbol);
  if (error != nullptr) *error = QrError::None;
  return 1;
}

int64_t QrSymbolFromText(std::string_view text, std::span<uint8_t> temp, QrModuleBuffer symbol, QrLevel level,
                         int64_t minVersion, int64_t maxVersion, int64_t mask, int64_t boost,
                         QrError *error) {
  if (const QrError bad = checkArguments(level, minVersion, maxVersion, mask, temp, symbol);
      bad != QrError::None) {
    return fail(symbol, error, bad);
  }
  // Empty text is encoded as an empty segment list, which yields a symbol holding only terminator
  // and pad codewords.
  if (text.empty()) {
    return QrEncodeSymbol({}, level, minVersion, maxVersion, mask, boost, temp, symbol, error);
  }
  // checkArguments ensures temp holds at least this many bytes. Refusing larger segments here
  // keeps the packers from throwing on a short buffer.
  const int64_t limit = QrBufferLength(maxVersion);
  const auto n = static_cast<int64_t>(text.size());
  QrDataSegment segment;
  if (QrIsDigitText(text) != 0) {
    if (QrSegmentByteSize(QrModeNumeric, n) > limit) return fail(symbol, error, QrError::DataTooLong);
    segment = QrNumericSegment(text, temp);
  } else if (QrIsAlnumText(text) != 0) {
    if (QrSegmentByteSize(QrModeAlphanumeric, n) > limit) return fail(symbol, error, QrError::DataTooLong);
    segment = QrAlnumSegment(text, temp);
  } else {
    if (n > limit || static_cast<uint64_t>(n) > temp.size()) return fail(symbol, error, QrError::DataTooLong);
    const int64_t bits = QrSegmentBitCount(QrModeByte, n);
    if (bits == -1) return fail(symbol, error, QrError::DataTooLong);
    // The segment data lies in temp. QrEncodeSymbol copies it into the symbol's data codewords
    // before QrBuildCodewords reuses temp.
    std::copy(text.begin(), text.end(), temp.begin());
    segment = {QrModeByte, n, std::span<const uint8_t>(temp).first(static_cast<size_t>(n)), bits};
  }
  return QrEncodeSymbol(std::span<const QrDataSegment>(&segment, 1), level, minVersion, maxVersion, mask,
                        boost, temp, symbol, error);
}

}  // namespace provisioning
