// G.711 mu-law and A-law sample conversion.
#pragma once

#include <cstdint>

namespace sipstack::media::g711 {

// Bit-exact with ITU-T G.711 (the segment tables of the reference implementation). Pure.
uint8_t linearToUlaw(int16_t sample);
int16_t ulawToLinear(uint8_t code);
uint8_t linearToAlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);

}  // namespace sipstack::media::g711
