// The IND-CPA public-key encryption underneath the KEM, over a symmetric
// suite Sym (see symmetric.h).
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

#include "cbd.h"
#include "params.h"
#include "poly.h"

namespace kyber {

// Builds the matrix A from the seed (or its transpose), entry by entry, by
// rejection sampling from the suite's matrix stream.
template <class Sym>
void gen_matrix(polyvec a[kK], const uint8_t seed[kSymBytes], bool transposed) {
  // 504 bytes hold the first three blocks; the same buffer is then reused one block at a time.
  uint8_t buf[kGenMatrixFirstBlocks * kXofBlockBytes];
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // Normally entry (i, j) absorbs x = j, y = i, so a[1].vec[2] absorbs 2 then 1; transposing
      // swaps them.
      const auto x = static_cast<uint8_t>(transposed ? i : j);
      const auto y = static_cast<uint8_t>(transposed ? j : i);
      typename Sym::Xof xof(seed, x, y);
      xof.squeezeblocks(buf, kGenMatrixFirstBlocks);
      // ctr counts the coefficients filled so far, and each later call may fill at most kN - ctr
      // more.
      unsigned ctr = rej_uniform(a[i].vec[j].coeffs, kN, buf, sizeof buf);
      // 504 and 168 are multiples of 3, so no bytes are carried over.
      while (ctr < kN) {
        // Each further squeeze continues the same output stream rather than restarting it.
        xof.squeezeblocks(buf, 1);
        ctr += rej_uniform(a[i].vec[j].coeffs + ctr, kN - ctr, buf, kXofBlockBytes);
      }
    }
  }
}

template <class Sym>
void poly_getnoise(poly* r, const uint8_t seed[kSymBytes], uint8_t nonce) {
  uint8_t buf[kNoiseBytes];
  Sym::prf(buf, sizeof buf, seed, nonce);
  cbd_eta(r, buf);
  OPENSSL_cleanse(buf, sizeof buf);
}

template <class Sym, class Rng>
void indcpa_keypair(uint8_t pk[kIndcpaPublicKeyBytes], uint8_t sk[kIndcpaSecretKeyBytes]) {
  // buf first holds 32 random bytes, then the 64-byte G output: the public seed followed by the
  // noise seed.
  uint8_t buf[2 * kSymBytes];
  const uint8_t* publicseed = buf;
  const uint8_t* noiseseed = buf + kSymBytes;
  polyvec a[kK], e, pkpv, skpv;
  uint8_t nonce = 0;

  Rng::randombytes(buf, kSymBytes);
  Sym::hash_g(buf, buf, kSymBytes);

  gen_matrix<Sym>(a, publicseed, false);
  // Nonces 0..3 give s and 4..7 give e; every polynomial needs its own nonce, or two would come
  // out equal.
  for (auto& p : skpv.vec) poly_getnoise<Sym>(&p, noiseseed, nonce++);
  for (auto& p : e.vec) poly_getnoise<Sym>(&p, noiseseed, nonce++);

  polyvec_ntt(&skpv);
  polyvec_ntt(&e);
  for (int i = 0; i < kK; ++i) {
    polyvec_pointwise_acc_montgomery(&pkpv.vec[i], &a[i], &skpv);
    poly_tomont(&pkpv.vec[i]);
  }
  polyvec_add(&pkpv, &pkpv, &e);
  polyvec_reduce(&pkpv);

  // Both vectors are serialised in NTT form; decryption reads s back in that form.
  polyvec_tobytes(sk, &skpv);
  polyvec_tobytes(pk, &pkpv);
  // The public seed follows the vector bytes; encryption reads it back from this offset.
  for (size_t i = 0; i < kSymBytes; ++i) pk[kPolyVecBytes + i] = publicseed[i];

  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(&skpv, sizeof skpv);
  OPENSSL_cleanse(&e, sizeof e);
}

// coins seed the noise; m, coins and every noise polynomial are secret.
template <class Sym>
void indcpa_enc(uint8_t c[kIndcpaBytes], const uint8_t m[kSymBytes], const uint8_t pk[kIndcpaPublicKeyBytes],
                const uint8_t coins[kSymBytes]) {
  uint8_t seed[kSymBytes];
  polyvec sp, pkpv, ep, at[kK], b;
  poly v, k, epp;
  uint8_t nonce = 0;

  polyvec_frombytes(&pkpv, pk);
  for (size_t i = 0; i < kSymBytes; ++i) seed[i] = pk[kPolyVecBytes + i];
  poly_frommsg(&k, m);
  // Encryption uses the transposed matrix of the one keypair built from the same seed.
  gen_matrix<Sym>(at, seed, true);

  // From coins, nonces 0..3 give sp, 4..7 give ep and 8 gives epp, nine polynomials in all.
  for (auto& p : sp.vec) poly_getnoise<Sym>(&p, coins, nonce++);
  for (auto& p : ep.vec) poly_getnoise<Sym>(&p, coins, nonce++);
  poly_getnoise<Sym>(&epp, coins, nonce++);

  polyvec_ntt(&sp);
  for (int i = 0; i < kK; ++i) polyvec_pointwise_acc_montgomery(&b.vec[i], &at[i], &sp);
  polyvec_pointwise_acc_montgomery(&v, &pkpv, &sp);

  polyvec_invntt_tomont(&b);
  poly_invntt_tomont(&v);

  polyvec_add(&b, &b, &ep);
  poly_add(&v, &v, &epp);
  // The encoded message is added into v, the part decryption subtracts s·u from.
  poly_add(&v, &v, &k);
  polyvec_reduce(&b);
  poly_reduce(&v);

  polyvec_compress(c, &b);
  poly_compress(c + kPolyVecCompressedBytes, &v);

  // Only secret intermediates are wiped; the public key and matrix are left as they are.
  OPENSSL_cleanse(&sp, sizeof sp);
  OPENSSL_cleanse(&ep, sizeof ep);
  OPENSSL_cleanse(&epp, sizeof epp);
  OPENSSL_cleanse(&k, sizeof k);
  OPENSSL_cleanse(&b, sizeof b);
  OPENSSL_cleanse(&v, sizeof v);
}

// Defined once in indcpa.cpp, since decryption uses no suite primitive.
void indcpa_dec(uint8_t m[kSymBytes], const uint8_t c[kIndcpaBytes], const uint8_t sk[kIndcpaSecretKeyBytes]);

}  // namespace kyber
