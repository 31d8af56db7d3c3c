// Sampling of Dilithium5 polynomials from the suite's streams.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

#include "params.h"
#include "poly.h"
#include "polyvec.h"

namespace dilithium {

// Uniform in [0, q) from Stream128(rho, nonce).
template <class Sym>
void poly_uniform(poly* a, const uint8_t seed[kSeedBytes], uint16_t nonce) {
  uint8_t buf[kUniformBlocks * kStream128BlockBytes];
  typename Sym::Stream128 stream(seed, nonce);
  stream.squeezeblocks(buf, kUniformBlocks);
  unsigned ctr = rej_uniform(a->coeffs, kN, buf, sizeof buf);
  // 840 and 168 are multiples of 3: no bytes are carried into the next block.
  while (ctr < static_cast<unsigned>(kN)) {
    stream.squeezeblocks(buf, 1);
    ctr += rej_uniform(a->coeffs + ctr, kN - ctr, buf, kStream128BlockBytes);
  }
}

// Coefficients in [-eta, eta] from Stream256(rho', nonce).
template <class Sym>
void poly_uniform_eta(poly* a, const uint8_t seed[kCrhBytes], uint16_t nonce) {
  uint8_t buf[kUniformEtaBlocks * kStream256BlockBytes];
  typename Sym::Stream256 stream(seed, nonce);
  stream.squeezeblocks(buf, kUniformEtaBlocks);
  unsigned ctr = rej_eta(a->coeffs, kN, buf, sizeof buf);
  while (ctr < static_cast<unsigned>(kN)) {
    stream.squeezeblocks(buf, 1);
    ctr += rej_eta(a->coeffs + ctr, kN - ctr, buf, kStream256BlockBytes);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Coefficients in (-gamma1, gamma1] from Stream256(rho'', nonce).
template <class Sym>
void poly_uniform_gamma1(poly* a, const uint8_t seed[kCrhBytes], uint16_t nonce) {
  uint8_t buf[kUniformGamma1Blocks * kStream256BlockBytes];
  typename Sym::Stream256 stream(seed, nonce);
  stream.squeezeblocks(buf, kUniformGamma1Blocks);
  polyz_unpack(a, buf);
  OPENSSL_cleanse(buf, sizeof buf);
}

// A[i][j] from nonce 256 i + j.
template <class Sym>
void polyvec_matrix_expand(polyvecl mat[kK], const uint8_t rho[kSeedBytes]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kL; ++j) poly_uniform<Sym>(&mat[i].vec[j], rho, static_cast<uint16_t>((i << 8) + j));
}

template <class Sym, class Vec>
void polyvec_uniform_eta(Vec* v, const uint8_t seed[kCrhBytes], uint16_t nonce) {
  for (auto& p : v->vec) poly_uniform_eta<Sym>(&p, seed, nonce++);
}

// The mask of attempt kappa: polynomial i from nonce L kappa + i.
template <class Sym>
void polyvecl_uniform_gamma1(polyvecl* v, const uint8_t seed[kCrhBytes], uint16_t kappa) {
  for (int i = 0; i < kL; ++i) poly_uniform_gamma1<Sym>(&v->vec[i], seed, static_cast<uint16_t>(kL * kappa + i));
}

}  // namespace dilithium
