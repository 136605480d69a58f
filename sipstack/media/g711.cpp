// G.711 companding: 8 segments of 16 steps, mu-law with bias 0x84, A-law with even-bit inversion.
#include "sipstack/media/g711.h"

namespace sipstack::media::g711 {
namespace {

constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 32635;

// Index of the highest set bit among bits 7..14 of `v` shifted down (the segment number).
int segmentOf(int v, int firstShift) {
  int seg = 0;
  for (v >>= firstShift; v > 1 && seg < 7; v >>= 1) ++seg;
  return seg;
}

}  // namespace

uint8_t linearToUlaw(int16_t sample) {
  int v = sample;
  int sign = (v < 0) ? 0x80 : 0;
  if (v < 0) v = -v;
  if (v > kUlawClip) v = kUlawClip;
  v += kUlawBias;
  int seg = segmentOf(v, 7);
  int mantissa = (v >> (seg + 3)) & 0x0f;
  return uint8_t(~(sign | (seg << 4) | mantissa));
}

int16_t ulawToLinear(uint8_t code) {
  code = uint8_t(~code);
  int seg = (code >> 4) & 0x07;
  int v = (((code & 0x0f) << 3) + kUlawBias) << seg;
  v -= kUlawBias;
  return int16_t((code & 0x80) ? -v : v);
}

uint8_t linearToAlaw(int16_t sample) {
  int v = sample;
  int sign = 0x80;
  if (v < 0) {
    sign = 0;
    v = -v - 1;
  }
  int code;
  if (v < 256) {
    code = v >> 4;
  } else {
    int seg = segmentOf(v, 8) + 1;
    if (seg > 7) seg = 7;
    code = (seg << 4) | ((v >> (seg + 3)) & 0x0f);
    if (v >= 32768) code = 0x7f;
  }
  return uint8_t((code | sign) ^ 0x55);
}

int16_t alawToLinear(uint8_t code) {
  code ^= 0x55;
  int seg = (code >> 4) & 0x07;
  int v = (code & 0x0f) << 4;
  if (seg == 0) {
    v += 8;
  } else {
    v += 0x108;
    v <<= seg - 1;
  }
  return int16_t((code & 0x80) ? v : -v);
}

}  // namespace sipstack::media::g711
