/*
 * Arithmetic and byte encodings of Kyber polynomials and of polyvecs of kK of them, plus rejection
 * sampling of uniform coefficients. Encoders first run poly_csubq on the caller's polynomial,
 * changing it in place. They then either round each coefficient to d bits or keep all 12, and pack
 * the values with pqc_bits::pack; decoders unpack and undo the step. Sums and NTT-domain products
 * leave coefficients unreduced, so poly_reduce, which leaves them in {0, ..., q}, has to come
 * before encoding.
 */
#include "poly.h"

#include <openssl/crypto.h>

#include "bitpack.h"
#include "ntt.h"
#include "reduce.h"

namespace kyber {
namespace {

// Rounds a in [0, q) to the nearest multiple of q / 2^d and returns it as a
// d-bit value: round(2^d * a / q) mod 2^d.
uint32_t compress_coeff(int16_t a, unsigned d) {
  // Adding q / 2 before dividing rounds to nearest, and the mask wraps a result of 2^d to 0. With
  // d = 1, a = 1665 gives (3330 + 1664) / 3329 = 1, while a = 2497 gives 6658 / 3329 = 2, which is
  // masked to 0.
  const uint32_t x = (static_cast<uint32_t>(a) << d) + kQ / 2;
  return divide_by_q(x) & ((1u << d) - 1);
}

int16_t decompress_coeff(uint32_t t, unsigned d) {
  // Computes round(t * q / 2^d) by adding half of 2^d before the shift; with d = 5, t = 1 gives
  // (3329 + 16) >> 5 = 104.
  return static_cast<int16_t>((t * kQ + (1u << (d - 1))) >> d);
}

void compress_poly(uint8_t* r, poly* a, unsigned d) {
  uint32_t t[kN];
  poly_csubq(a);
  for (int i = 0; i < kN; ++i) t[i] = compress_coeff(a->coeffs[i], d);
  pqc_bits::pack(r, t, kN, d);
}

void decompress_poly(poly* r, const uint8_t* a, unsigned d) {
  uint32_t t[kN];
  pqc_bits::unpack(t, a, kN, d);
  for (int i = 0; i < kN; ++i) r->coeffs[i] = decompress_coeff(t[i], d);
}

}  // namespace

void poly_compress(uint8_t r[kPolyCompressedBytes], poly* a) { compress_poly(r, a, 5); }

void poly_decompress(poly* r, const uint8_t a[kPolyCompressedBytes]) { decompress_poly(r, a, 5); }

void poly_tobytes(uint8_t r[kPolyBytes], poly* a) {
  uint32_t t[kN];
  poly_csubq(a);
  for (int i = 0; i < kN; ++i) t[i] = static_cast<uint16_t>(a->coeffs[i]);
  pqc_bits::pack(r, t, kN, 12);
  OPENSSL_cleanse(t, sizeof t);  // the secret key is encoded here too
}

void poly_frombytes(poly* r, const uint8_t a[kPolyBytes]) {
  uint32_t t[kN];
  pqc_bits::unpack(t, a, kN, 12);
  for (int i = 0; i < kN; ++i) r->coeffs[i] = static_cast<int16_t>(t[i]);
  OPENSSL_cleanse(t, sizeof t);
}

void poly_frommsg(poly* r, const uint8_t msg[kSymBytes]) {
  for (size_t i = 0; i < kSymBytes; ++i)
    for (unsigned j = 0; j < 8; ++j) {
      // mask is 0 or all ones, taken from bit j of byte i, so coefficient 8i + j becomes 0 or (q +
      // 1) / 2 = 1665 without a branch.
      const int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      r->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

void poly_tomsg(uint8_t msg[kSymBytes], poly* a) {
  poly_csubq(a);
  for (size_t i = 0; i < kSymBytes; ++i) {
    uint8_t byte = 0;
    // Each bit comes from a one-bit compression: coefficients 833 to 2496 give 1. For example 832
    // gives (1664 + 1664) / 3329 = 0 and 833 gives 3330 / 3329 = 1.
    for (unsigned j = 0; j < 8; ++j) byte |= static_cast<uint8_t>(compress_coeff(a->coeffs[8 * i + j], 1) << j);
    msg[i] = byte;
  }
}

void poly_ntt(poly* r) {
  ntt(r->coeffs);
  // Barrett reduction after the transform leaves each coefficient in {0, ..., q}.
  poly_reduce(r);
}

void poly_invntt_tomont(poly* r) { invntt(r->coeffs); }

void poly_basemul_montgomery(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < kN / 4; ++i) {
    const int16_t zeta = zetas[64 + i];
    basemul(&r->coeffs[4 * i], &a->coeffs[4 * i], &b->coeffs[4 * i], zeta);
    basemul(&r->coeffs[4 * i + 2], &a->coeffs[4 * i + 2], &b->coeffs[4 * i + 2], static_cast<int16_t>(-zeta));
  }
}

void poly_tomont(poly* r) {
  // f = 2^32 mod q, so montgomery_reduce(a * f) = a * 2^16 mod q. Since f < q, any int16 a keeps a
  // * f inside the q * 2^15 bound.
  constexpr int16_t f = static_cast<int16_t>((1ull << 32) % kQ);
  for (int i = 0; i < kN; ++i) r->coeffs[i] = montgomery_reduce(static_cast<int32_t>(r->coeffs[i]) * f);
}

void poly_reduce(poly* r) {
  for (int i = 0; i < kN; ++i) r->coeffs[i] = barrett_reduce(r->coeffs[i]);
}

void poly_csubq(poly* r) {
  for (int i = 0; i < kN; ++i) r->coeffs[i] = csubq(r->coeffs[i]);
}

void poly_add(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < kN; ++i) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] + b->coeffs[i]);
}

void poly_sub(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < kN; ++i) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] - b->coeffs[i]);
}

void polyvec_compress(uint8_t r[kPolyVecCompressedBytes], polyvec* a) {
  // At 11 bits a polynomial takes 256 * 11 / 8 = 352 bytes, hence the stride.
  for (int i = 0; i < kK; ++i) compress_poly(r + i * 352, &a->vec[i], 11);
}

void polyvec_decompress(polyvec* r, const uint8_t a[kPolyVecCompressedBytes]) {
  for (int i = 0; i < kK; ++i) decompress_poly(&r->vec[i], a + i * 352, 11);
}

void polyvec_tobytes(uint8_t r[kPolyVecBytes], polyvec* a) {
  for (int i = 0; i < kK; ++i) poly_tobytes(r + i * kPolyBytes, &a->vec[i]);
}

void polyvec_frombytes(polyvec* r, const uint8_t a[kPolyVecBytes]) {
  for (int i = 0; i < kK; ++i) poly_frombytes(&r->vec[i], a + i * kPolyBytes);
}

void polyvec_ntt(polyvec* r) {
  for (auto& p : r->vec) poly_ntt(&p);
}

void polyvec_invntt_tomont(polyvec* r) {
  for (auto& p : r->vec) poly_invntt_tomont(&p);
}

void polyvec_pointwise_acc_montgomery(poly* r, const polyvec* a, const polyvec* b) {
  poly t;
  // The first product is written straight into r, so r need not be cleared. The kK products are
  // added unreduced and reduced once at the end.
  poly_basemul_montgomery(r, &a->vec[0], &b->vec[0]);
  for (int i = 1; i < kK; ++i) {
    poly_basemul_montgomery(&t, &a->vec[i], &b->vec[i]);
    poly_add(r, r, &t);
  }
  poly_reduce(r);
}

void polyvec_reduce(polyvec* r) {
  for (auto& p : r->vec) poly_reduce(&p);
}

void polyvec_csubq(polyvec* r) {
  for (auto& p : r->vec) poly_csubq(&p);
}

void polyvec_add(polyvec* r, const polyvec* a, const polyvec* b) {
  for (int i = 0; i < kK; ++i) poly_add(&r->vec[i], &a->vec[i], &b->vec[i]);
}

}  // namespace kyber

namespace kyber {

unsigned rej_uniform(int16_t* r, unsigned len, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < len && pos + 3 <= buflen) {
    // Two little-endian 12-bit values per triple: bytes 01 23 45 give val0 = 0x301 = 769 and val1
    // = 0x452 = 1106, both kept as below q.
    const uint16_t val0 = static_cast<uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const uint16_t val1 = static_cast<uint16_t>(((buf[pos + 1] >> 4) | (buf[pos + 2] << 4)) & 0xFFF);
    pos += 3;
    if (val0 < kQ) r[ctr++] = static_cast<int16_t>(val0);
    // The second ctr test keeps writes within len. One or two trailing bytes that make no full
    // triple are ignored.
    if (ctr < len && val1 < kQ) r[ctr++] = static_cast<int16_t>(val1);
  }
  return ctr;
}

}  // namespace kyber
