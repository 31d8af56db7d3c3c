// Montgomery and Barrett reduction modulo q = 3329.
#pragma once

#include <cstdint>

#include "params.h"

namespace kyber {

inline constexpr int16_t kMont = 2285;   // 2^16 mod q
inline constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16

// For -q*2^15 <= a < q*2^15 returns a * 2^-16 mod q, in (-q, q).
constexpr int16_t montgomery_reduce(int32_t a) {
  const int16_t u = static_cast<int16_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQinv));
  return static_cast<int16_t>((a - static_cast<int32_t>(u) * kQ) >> 16);
}

// Returns the representative of a mod q in {0, ..., q}.
constexpr int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;  // 20159
  const int16_t t = static_cast<int16_t>((v * a) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Subtracts q when a >= q, without a branch; a in {-q+1, ..., 2q-1}.
constexpr int16_t csubq(int16_t a) {
  a = static_cast<int16_t>(a - kQ);
  a = static_cast<int16_t>(a + ((a >> 15) & kQ));
  return a;
}

constexpr int16_t fqmul(int16_t a, int16_t b) {
  return montgomery_reduce(static_cast<int32_t>(a) * b);
}

}  // namespace kyber
