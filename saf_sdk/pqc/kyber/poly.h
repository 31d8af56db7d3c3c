// Polynomials and vectors of polynomials of Kyber-1024, and their encodings.
#pragma once

#include <cstdint>

#include "params.h"

namespace kyber {

// Coefficient i is the coefficient of X^i; values are signed representatives
// whose range each function states.
struct poly {
  int16_t coeffs[kN];
};

struct polyvec {
  poly vec[kK];
};

// Encodings. Those that read coefficients first map them to [0, q).
void poly_compress(uint8_t r[kPolyCompressedBytes], poly* a);
void poly_decompress(poly* r, const uint8_t a[kPolyCompressedBytes]);
void poly_tobytes(uint8_t r[kPolyBytes], poly* a);
void poly_frombytes(poly* r, const uint8_t a[kPolyBytes]);
void poly_frommsg(poly* r, const uint8_t msg[kSymBytes]);
void poly_tomsg(uint8_t msg[kSymBytes], poly* a);

// Arithmetic.
void poly_ntt(poly* r);
void poly_invntt_tomont(poly* r);
void poly_basemul_montgomery(poly* r, const poly* a, const poly* b);
void poly_tomont(poly* r);
void poly_reduce(poly* r);
void poly_csubq(poly* r);
void poly_add(poly* r, const poly* a, const poly* b);
void poly_sub(poly* r, const poly* a, const poly* b);

void polyvec_compress(uint8_t r[kPolyVecCompressedBytes], polyvec* a);
void polyvec_decompress(polyvec* r, const uint8_t a[kPolyVecCompressedBytes]);
void polyvec_tobytes(uint8_t r[kPolyVecBytes], polyvec* a);
void polyvec_frombytes(polyvec* r, const uint8_t a[kPolyVecBytes]);
void polyvec_ntt(polyvec* r);
void polyvec_invntt_tomont(polyvec* r);
// r = sum of a[i] * b[i] in the NTT domain, times 2^-16, reduced.
void polyvec_pointwise_acc_montgomery(poly* r, const polyvec* a, const polyvec* b);
void polyvec_reduce(polyvec* r);
void polyvec_csubq(polyvec* r);
void polyvec_add(polyvec* r, const polyvec* a, const polyvec* b);

// floor(x / q) for 0 <= x < 2^23 by multiply and shift: a division would
// take a time that depends on x on some processors.
constexpr uint32_t divide_by_q(uint32_t x) {
  return static_cast<uint32_t>((static_cast<uint64_t>(x) * 20642679u) >> 36);
}

}  // namespace kyber

namespace kyber {

// Uniform sampling by rejection: reads 12-bit values, two from every three
// bytes of buf, and keeps those below q, up to len of them. Returns how many
// were kept.
unsigned rej_uniform(int16_t* r, unsigned len, const uint8_t* buf, size_t buflen);

}  // namespace kyber
