// Number-theoretic transform over Z_q[X]/(X^256 + 1), q = 8380417.
#pragma once

#include <array>
#include <cstdint>

namespace dilithium {

// Powers of the root of unity 1753 in bit-reversed order, times 2^32,
// centred; entry 0 is unused.
extern const std::array<int32_t, 256> zetas;

// In place; no reduction, output in bit-reversed order.
void ntt(int32_t a[256]);
// In place; inverse transform times the Montgomery factor 2^32.
void invntt_tomont(int32_t a[256]);

}  // namespace dilithium
