/*
 * Lifts the poly operations to vectors of l = 7 and k = 8 polynomials by looping over each entry,
 * plus the matrix-vector product that signing and verification use. All operands are expected in
 * the NTT domain for the products; the accumulating dot product does no reduction, so callers
 * reduce afterwards.
 */
#include "polyvec.h"

namespace dilithium {

void polyvec_matrix_pointwise_montgomery(polyveck* t, const polyvecl mat[kK], const polyvecl* v) {
  // Row i of mat, a polyvecl, is dotted with v to give entry i of t.
  for (int i = 0; i < kK; ++i) polyvecl_pointwise_acc_montgomery(&t->vec[i], &mat[i], v);
}

void polyvecl_reduce(polyvecl* v) {
  for (auto& p : v->vec) poly_reduce(&p);
}

void polyvecl_add(polyvecl* w, const polyvecl* u, const polyvecl* v) {
  for (int i = 0; i < kL; ++i) poly_add(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void polyvecl_ntt(polyvecl* v) {
  for (auto& p : v->vec) poly_ntt(&p);
}

void polyvecl_invntt_tomont(polyvecl* v) {
  for (auto& p : v->vec) poly_invntt_tomont(&p);
}

void polyvecl_pointwise_poly_montgomery(polyvecl* r, const poly* a, const polyvecl* v) {
  for (int i = 0; i < kL; ++i) poly_pointwise_montgomery(&r->vec[i], a, &v->vec[i]);
}

void polyvecl_pointwise_acc_montgomery(poly* w, const polyvecl* u, const polyvecl* v) {
  poly t;
  // w is overwritten by the first product, so no prior clearing is needed; each added product lies
  // in (-q, q), so the sum of 7 stays below 7q, about 5.9e7, well inside int32.
  poly_pointwise_montgomery(w, &u->vec[0], &v->vec[0]);
  for (int i = 1; i < kL; ++i) {
    poly_pointwise_montgomery(&t, &u->vec[i], &v->vec[i]);
    poly_add(w, w, &t);
  }
}

int polyvecl_chknorm(const polyvecl* v, int32_t bound) {
  for (const auto& p : v->vec)
    if (poly_chknorm(&p, bound)) return 1;
  return 0;
}

void polyveck_reduce(polyveck* v) {
  for (auto& p : v->vec) poly_reduce(&p);
}

void polyveck_caddq(polyveck* v) {
  for (auto& p : v->vec) poly_caddq(&p);
}

void polyveck_add(polyveck* w, const polyveck* u, const polyveck* v) {
  for (int i = 0; i < kK; ++i) poly_add(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void polyveck_sub(polyveck* w, const polyveck* u, const polyveck* v) {
  for (int i = 0; i < kK; ++i) poly_sub(&w->vec[i], &u->vec[i], &v->vec[i]);
}

void polyveck_shiftl(polyveck* v) {
  for (auto& p : v->vec) poly_shiftl(&p);
}

void polyveck_ntt(polyveck* v) {
  for (auto& p : v->vec) poly_ntt(&p);
}

void polyveck_invntt_tomont(polyveck* v) {
  for (auto& p : v->vec) poly_invntt_tomont(&p);
}

void polyveck_pointwise_poly_montgomery(polyveck* r, const poly* a, const polyveck* v) {
  for (int i = 0; i < kK; ++i) poly_pointwise_montgomery(&r->vec[i], a, &v->vec[i]);
}

int polyveck_chknorm(const polyveck* v, int32_t bound) {
  for (const auto& p : v->vec)
    if (poly_chknorm(&p, bound)) return 1;
  return 0;
}

void polyveck_power2round(polyveck* v1, polyveck* v0, const polyveck* v) {
  for (int i = 0; i < kK; ++i) poly_power2round(&v1->vec[i], &v0->vec[i], &v->vec[i]);
}

void polyveck_decompose(polyveck* v1, polyveck* v0, const polyveck* v) {
  for (int i = 0; i < kK; ++i) poly_decompose(&v1->vec[i], &v0->vec[i], &v->vec[i]);
}

unsigned polyveck_make_hint(polyveck* h, const polyveck* v0, const polyveck* v1) {
  unsigned s = 0;
  // Sums the ones over all 8 polynomials; signing rejects the attempt when this exceeds omega =
  // 75.
  for (int i = 0; i < kK; ++i) s += poly_make_hint(&h->vec[i], &v0->vec[i], &v1->vec[i]);
  return s;
}

void polyveck_use_hint(polyveck* w, const polyveck* u, const polyveck* h) {
  for (int i = 0; i < kK; ++i) poly_use_hint(&w->vec[i], &u->vec[i], &h->vec[i]);
}

void polyveck_pack_w1(uint8_t r[kK * kPolyW1PackedBytes], const polyveck* w1) {
  // Polynomial i occupies bytes 128 i to 128 i + 127, 1024 bytes in all.
  for (int i = 0; i < kK; ++i) polyw1_pack(r + i * kPolyW1PackedBytes, &w1->vec[i]);
}

}  // namespace dilithium
