// Number-theoretic transform over Z_q[X]/(X^256 + 1) in the Montgomery domain.
#pragma once

#include <array>
#include <cstdint>

namespace kyber {

// Powers of the root of unity 17 in bit-reversed order, times 2^16, in [0, q).
extern const std::array<int16_t, 128> zetas;
// Their inverses in the order the inverse transform uses them; the last entry
// is the final scaling factor 2^32 / 128 mod q.
extern const std::array<int16_t, 128> zetas_inv;

// In place; input in normal order, output in bit-reversed order.
void ntt(int16_t r[256]);
// In place; input bit-reversed, output in normal order times 2^16.
void invntt(int16_t r[256]);
// Product in Z_q[X]/(X^2 - zeta) of two degree-one polynomials.
void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta);

}  // namespace kyber
