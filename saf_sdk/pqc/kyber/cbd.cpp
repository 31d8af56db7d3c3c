/*
 * Turns 128 uniform bytes into 256 noise coefficients in -2..2 by taking differences of pairs of
 * bit sums.
 */
#include "cbd.h"

namespace kyber {

void cbd_eta(poly* r, const uint8_t buf[kNoiseBytes]) {
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t t = static_cast<uint32_t>(buf[4 * i]) | static_cast<uint32_t>(buf[4 * i + 1]) << 8 |
                       static_cast<uint32_t>(buf[4 * i + 2]) << 16 | static_cast<uint32_t>(buf[4 * i + 3]) << 24;
    // Each 2-bit field of d holds the sum of the two matching bits of t, from 0 to 2.
    uint32_t d = t & 0x55555555u;
    d += (t >> 1) & 0x55555555u;
    for (int j = 0; j < 8; ++j) {
      // Nibble j of t gives a = bit 4j + bit 4j+1 and b = bit 4j+2 + bit 4j+3; bits 1,1,0,1 (from
      // low) give 2 - 1 = 1. Eight coefficients per 32-bit word over 32 words make 256.
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r->coeffs[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

}  // namespace kyber
