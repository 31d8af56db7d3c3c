// Montgomery reduction and the small reductions modulo q = 8380417.
#pragma once

#include <cstdint>

#include "params.h"

namespace dilithium {

inline constexpr int32_t kMont = -4186625;   // 2^32 mod q, centred
inline constexpr int32_t kQinv = 58728449;   // q^-1 mod 2^32

// For -2^31 q <= a <= 2^31 q returns a * 2^-32 mod q, in (-q, q).
constexpr int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a) * static_cast<uint32_t>(kQinv)));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// For a <= 2^31 - 2^22 - 1 returns r = a mod q with -6283009 <= r <= 6283007.
constexpr int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q when a is negative.
constexpr int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// The standard representative in [0, q).
constexpr int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

}  // namespace dilithium
