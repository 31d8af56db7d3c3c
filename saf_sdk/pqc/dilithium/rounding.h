// Splitting of coefficients into high and low parts, and hints.
#pragma once

#include <cstdint>

#include "params.h"

namespace dilithium {

// a = a1 * 2^13 + a0 with -2^12 < a0 <= 2^12; a in [0, q). Returns a1.
constexpr int32_t power2round(int32_t* a0, int32_t a) {
  const int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  *a0 = a - (a1 << kD);
  return a1;
}

// a = a1 * 2 gamma2 + a0 with -gamma2 < a0 <= gamma2, except that a1 = 0 and
// a0 = a - q when a1 would be 16; a in [0, q). Returns a1, in [0, 15].
constexpr int32_t decompose(int32_t* a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  *a0 = a - a1 * 2 * kGamma2;
  *a0 -= (((kQ - 1) / 2 - *a0) >> 31) & kQ;
  return a1;
}

// 1 when the low part a0 overflows into the high part a1. Written without
// branches: in signing a0 depends on the secret key.
constexpr unsigned make_hint(int32_t a0, int32_t a1) {
  return static_cast<unsigned>((a0 > kGamma2) | (a0 < -kGamma2) | ((a0 == -kGamma2) & (a1 != 0)));
}

// The high part of a corrected by the hint (verification only).
constexpr int32_t use_hint(int32_t a, unsigned hint) {
  int32_t a0 = 0;
  const int32_t a1 = decompose(&a0, a);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

}  // namespace dilithium
