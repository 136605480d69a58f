// RIFF/WAVE reader: walks the chunks, takes "fmt " and "data", converts to mono 16-bit.
#include "platform/audio/wav_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace platform::audio {
namespace {

// Reads four bytes at `at` as one little-endian unsigned value; b.at throws std::out_of_range when
// they run past the end.
uint32_t le32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b.at(at))) | uint32_t(uint8_t(b.at(at + 1))) << 8 |
         uint32_t(uint8_t(b.at(at + 2))) << 16 | uint32_t(uint8_t(b.at(at + 3))) << 24;
}
uint16_t le16(const std::string &b, size_t at) {
  return uint16_t(uint8_t(b.at(at)) | uint8_t(b.at(at + 1)) << 8);
}

// One sample of any supported encoding as a value in [-1, 1).
double sampleAt(const std::string &b, size_t at, unsigned bits, bool isFloat) {
  // Float data is reinterpreted from its 32 bits; NaN becomes silence and values outside [-1, 1]
  // are clamped, so 1.5f yields 1.0.
  if (isFloat) {
    uint32_t raw = le32(b, at);
    float f;
    std::memcpy(&f, &raw, 4);
    if (!(f == f)) return 0;  // NaN
    return f > 1.0f ? 1.0 : (f < -1.0f ? -1.0 : f);
  }
  switch (bits) {
    // 8-bit PCM is unsigned with 128 as silence: byte 0 gives -1.0, 128 gives 0 and 255 gives
    // 127/128.
    case 8: return (int(uint8_t(b.at(at))) - 128) / 128.0;
    case 16: return int16_t(le16(b, at)) / 32768.0;
    case 24: {
      // The three bytes go into the top 24 bits, so the sign lands in bit 31 and one divisor
      // serves both 24 and 32 bits: bytes 00 00 80 give 0x80000000, which is -1.0.
      int32_t v = int32_t(uint32_t(uint8_t(b.at(at))) << 8 | uint32_t(uint8_t(b.at(at + 1))) << 16 |
                          uint32_t(uint8_t(b.at(at + 2))) << 24);
      return v / 2147483648.0;
    }
    default: return int32_t(le32(b, at)) / 2147483648.0;
  }
}

}  // namespace

int parseWav(const std::string &b, MonoSound &out) {
  // A file needs the 12-byte RIFF header: "RIFF", a length the parser ignores, then "WAVE";
  // anything shorter or different is EBADMSG.
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return EBADMSG;
  bool haveFmt = false;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t dataAt = 0, dataLen = 0;
  bool haveData = false;
  // Each chunk is an 8-byte header (four-character id, little-endian length) followed by its body;
  // the loop ends when fewer than 8 bytes remain.
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    size_t len = le32(b, at + 4);
    size_t body = at + 8;
    size_t avail = b.size() - body;
    if (id == "fmt ") {
      // A fmt body needs at least 16 bytes to reach the bits-per-sample word at offset 14.
      if (len < 16 || len > avail) return EBADMSG;
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      if (format == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first word decides
        if (len < 26) return EBADMSG;
        format = le16(b, body + 24);
      }
      haveFmt = true;
    } else if (id == "data") {
      dataAt = body;
      dataLen = len > avail ? avail : len;  // a truncated last chunk still plays what is there
      haveData = true;
      // Chunks after data are never looked at, so a fmt chunk must come before data to be found.
      break;
    }
    if (len > avail) return EBADMSG;
    // An odd-length body is followed by one pad byte: a chunk of length 3 whose header is at 12
    // puts the next header at 12 + 8 + 3 + 1 = 24.
    at = body + len + (len & 1);
  }
  if (!haveFmt || !haveData) return EBADMSG;
  bool isFloat = format == 3;
  // Only format 1 (integer PCM) and 3 (IEEE float) are read; float is accepted only at 32 bits.
  if (format != 1 && !isFloat) return ENOTSUP;
  if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24 && bits != 32)) return ENOTSUP;
  if (channels < 1 || channels > 8 || rate < 1000 || rate > 384000) return ENOTSUP;
  // Bytes per frame, e.g. 16-bit stereo gives 2 * 2 = 4; a data length of 10 then makes 2 frames
  // and the last 2 bytes are dropped.
  size_t frameBytes = size_t(bits / 8) * channels;
  size_t frames = dataLen / frameBytes;
  if (frames == 0) return EBADMSG;
  MonoSound s;
  s.sampleRate = rate;
  s.samples.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += sampleAt(b, dataAt + f * frameBytes + c * (bits / 8), bits, isFloat);
    // Channels are averaged before scaling: 0.5 and -0.25 give 0.125 * 32768 = 4096; a full-scale
    // 1.0 gives 32768, which the clamp turns into 32767.
    long v = std::lround(sum / channels * 32768.0);
    s.samples[f] = int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  // out is assigned only here, which keeps it untouched on every error return.
  out = std::move(s);
  return 0;
}

int readWavFile(const std::string &path, MonoSound &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? ENOENT : (errno ? errno : EIO);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return EIO;
  // The size limit is checked before the buffer is allocated, so an oversized file costs no
  // memory.
  if (size_t(size) > kMaxWavFileBytes) return EFBIG;
  in.seekg(0);
  std::string bytes(size_t(size), '\0');
  if (!in.read(bytes.data(), size)) return EIO;
  return parseWav(bytes, out);
}

int writeWavFile(const std::string &path, const MonoSound &sound) {
  std::string b;
  auto put32 = [&b](uint32_t v) { for (int i = 0; i < 4; ++i) b += char(v >> (8 * i)); };
  auto put16 = [&b](uint16_t v) { b += char(v); b += char(v >> 8); };
  uint32_t dataLen = uint32_t(sound.samples.size() * 2);
  b += "RIFF";
  // The RIFF length counts everything after its own 8-byte header: 36 header bytes plus the
  // samples.
  put32(36 + dataLen);
  b += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(sound.sampleRate);
  // Byte rate and block align for mono 16-bit: 2 bytes per frame.
  put32(sound.sampleRate * 2);
  put16(2);
  put16(16);
  b += "data";
  put32(dataLen);
  for (int16_t s : sound.samples) put16(uint16_t(s));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f.write(b.data(), std::streamsize(b.size()))) return EIO;
  return 0;
}

}  // namespace platform::audio
