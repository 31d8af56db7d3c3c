// Vectors of polynomials: length l = 7 (polyvecl) and k = 8 (polyveck).
#pragma once

#include "poly.h"

namespace dilithium {

// Seven polynomials: s1, y, z and each row of the matrix.
struct polyvecl {
  poly vec[kL];
};

// Eight polynomials: t1, t0, s2, w and the hint h.
struct polyveck {
  poly vec[kK];
};

// t[i] = sum_j mat[i][j] * v[j] in the NTT domain, times 2^-32.
void polyvec_matrix_pointwise_montgomery(polyveck* t, const polyvecl mat[kK], const polyvecl* v);

void polyvecl_reduce(polyvecl* v);
void polyvecl_add(polyvecl* w, const polyvecl* u, const polyvecl* v);
void polyvecl_ntt(polyvecl* v);
void polyvecl_invntt_tomont(polyvecl* v);
void polyvecl_pointwise_poly_montgomery(polyvecl* r, const poly* a, const polyvecl* v);
// Overwrites w with the dot product of u and v, without reducing it.
void polyvecl_pointwise_acc_montgomery(poly* w, const polyvecl* u, const polyvecl* v);
int polyvecl_chknorm(const polyvecl* v, int32_t bound);

void polyveck_reduce(polyveck* v);
void polyveck_caddq(polyveck* v);
void polyveck_add(polyveck* w, const polyveck* u, const polyveck* v);
void polyveck_sub(polyveck* w, const polyveck* u, const polyveck* v);
void polyveck_shiftl(polyveck* v);
void polyveck_ntt(polyveck* v);
void polyveck_invntt_tomont(polyveck* v);
void polyveck_pointwise_poly_montgomery(polyveck* r, const poly* a, const polyveck* v);
int polyveck_chknorm(const polyveck* v, int32_t bound);
void polyveck_power2round(polyveck* v1, polyveck* v0, const polyveck* v);
void polyveck_decompose(polyveck* v1, polyveck* v0, const polyveck* v);
// Returns the total count of ones written into h.
unsigned polyveck_make_hint(polyveck* h, const polyveck* v0, const polyveck* v1);
void polyveck_use_hint(polyveck* w, const polyveck* u, const polyveck* h);
// r must hold 8 * 128 = 1024 bytes.
void polyveck_pack_w1(uint8_t r[kK * kPolyW1PackedBytes], const polyveck* w1);

}  // namespace dilithium
