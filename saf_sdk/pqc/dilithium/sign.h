// Dilithium5 (round 3, deterministic signing) over a symmetric suite Sym
// and a randomness source Rng (see symmetric.h).
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "packing.h"
#include "params.h"
#include "polyvec.h"
#include "sampling.h"

namespace dilithium {

template <class Sym, class Rng>
struct Signer {
  static int keypair(uint8_t pk[kPublicKeyBytes], uint8_t sk[kSecretKeyBytes]) {
    uint8_t seedbuf[2 * kSeedBytes + kCrhBytes];  // rho ‖ rho' ‖ key
    uint8_t tr[kSeedBytes];
    const uint8_t* rho = seedbuf;
    const uint8_t* rhoprime = rho + kSeedBytes;
    const uint8_t* key = rhoprime + kCrhBytes;
    polyvecl mat[kK];
    polyvecl s1, s1hat;
    polyveck s2, t1, t0;

    Rng::randombytes(seedbuf, kSeedBytes);
    Sym::hash(seedbuf, sizeof seedbuf, seedbuf, kSeedBytes, nullptr, 0);

    polyvec_matrix_expand<Sym>(mat, rho);
    polyvec_uniform_eta<Sym>(&s1, rhoprime, 0);
    polyvec_uniform_eta<Sym>(&s2, rhoprime, kL);

    s1hat = s1;
    polyvecl_ntt(&s1hat);
    polyvec_matrix_pointwise_montgomery(&t1, mat, &s1hat);
    polyveck_reduce(&t1);
    polyveck_invntt_tomont(&t1);
    polyveck_add(&t1, &t1, &s2);

    polyveck_caddq(&t1);
    polyveck_power2round(&t1, &t0, &t1);
    pack_pk(pk, rho, &t1);

    Sym::hash(tr, kSeedBytes, pk, kPublicKeyBytes, nullptr, 0);
    pack_sk(sk, rho, tr, key, &t0, &s1, &s2);

    OPENSSL_cleanse(seedbuf, sizeof seedbuf);
    OPENSSL_cleanse(&s1, sizeof s1);
    OPENSSL_cleanse(&s1hat, sizeof s1hat);
    OPENSSL_cleanse(&s2, sizeof s2);
    OPENSSL_cleanse(&t0, sizeof t0);
    return 0;
  }

  // Everything but the rejection decisions runs in time independent of the
  // secret key; which check rejected an attempt is revealed by design.
  static int signature(uint8_t sig[kSignatureBytes], size_t* siglen, const uint8_t* m, size_t mlen,
                       const uint8_t sk[kSecretKeyBytes]) {
    uint8_t seedbuf[3 * kSeedBytes + 2 * kCrhBytes];  // rho ‖ tr ‖ key ‖ mu ‖ rho''
    uint8_t* rho = seedbuf;
    uint8_t* tr = rho + kSeedBytes;
    uint8_t* key = tr + kSeedBytes;
    uint8_t* mu = key + kSeedBytes;
    uint8_t* rhoprime = mu + kCrhBytes;
    uint16_t kappa = 0;
    polyvecl mat[kK], s1, y, z;
    polyveck t0, s2, w1, w0, h;
    poly cp;

    unpack_sk(rho, tr, key, &t0, &s1, &s2, sk);

    Sym::hash(mu, kCrhBytes, tr, kSeedBytes, m, mlen);
    // key and mu are adjacent: rho'' = H(key ‖ mu).
    Sym::hash(rhoprime, kCrhBytes, key, kSeedBytes + kCrhBytes, nullptr, 0);

    polyvec_matrix_expand<Sym>(mat, rho);
    polyvecl_ntt(&s1);
    polyveck_ntt(&s2);
    polyveck_ntt(&t0);

    for (;;) {
      polyvecl_uniform_gamma1<Sym>(&y, rhoprime, kappa++);

      z = y;
      polyvecl_ntt(&z);
      polyvec_matrix_pointwise_montgomery(&w1, mat, &z);
      polyveck_reduce(&w1);
      polyveck_invntt_tomont(&w1);

      polyveck_caddq(&w1);
      polyveck_decompose(&w1, &w0, &w1);
      polyveck_pack_w1(sig, &w1);

      Sym::hash(sig, kSeedBytes, mu, kCrhBytes, sig, kK * kPolyW1PackedBytes);
      {
        typename Sym::Challenge stream(sig);
        poly_challenge(&cp, stream);
      }
      poly_ntt(&cp);

      polyvecl_pointwise_poly_montgomery(&z, &cp, &s1);
      polyvecl_invntt_tomont(&z);
      polyvecl_add(&z, &z, &y);
      polyvecl_reduce(&z);
      if (polyvecl_chknorm(&z, kGamma1 - kBeta)) continue;

      // Subtracting c s2 must not change the high bits of w, and the low
      // bits must not reveal the secret.
      polyveck_pointwise_poly_montgomery(&h, &cp, &s2);
      polyveck_invntt_tomont(&h);
      polyveck_sub(&w0, &w0, &h);
      polyveck_reduce(&w0);
      if (polyveck_chknorm(&w0, kGamma2 - kBeta)) continue;

      polyveck_pointwise_poly_montgomery(&h, &cp, &t0);
      polyveck_invntt_tomont(&h);
      polyveck_reduce(&h);
      if (polyveck_chknorm(&h, kGamma2)) continue;

      polyveck_add(&w0, &w0, &h);
      if (polyveck_make_hint(&h, &w0, &w1) > static_cast<unsigned>(kOmega)) continue;
      break;
    }

    pack_sig(sig, sig, &z, &h);
    *siglen = kSignatureBytes;

    OPENSSL_cleanse(seedbuf, sizeof seedbuf);
    OPENSSL_cleanse(&s1, sizeof s1);
    OPENSSL_cleanse(&s2, sizeof s2);
    OPENSSL_cleanse(&t0, sizeof t0);
    OPENSSL_cleanse(&y, sizeof y);
    OPENSSL_cleanse(&z, sizeof z);
    OPENSSL_cleanse(&w0, sizeof w0);
    OPENSSL_cleanse(&w1, sizeof w1);  // of the accepted attempt public, of a rejected one not
    OPENSSL_cleanse(&cp, sizeof cp);
    OPENSSL_cleanse(&h, sizeof h);
    return 0;
  }

  // sm = signature ‖ m. The message is moved first, so m may already lie at
  // sm + 4595 (or overlap it anywhere).
  static int sign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t sk[kSecretKeyBytes]) {
    std::memmove(sm + kSignatureBytes, m, mlen);
    signature(sm, smlen, sm + kSignatureBytes, mlen, sk);
    *smlen += mlen;
    return 0;
  }

  // 0 for a valid signature, -1 otherwise.
  static int verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                    const uint8_t pk[kPublicKeyBytes]) {
    uint8_t buf[kK * kPolyW1PackedBytes];
    uint8_t rho[kSeedBytes];
    uint8_t mu[kCrhBytes];
    uint8_t c[kSeedBytes];
    uint8_t c2[kSeedBytes];
    poly cp;
    polyvecl mat[kK], z;
    polyveck t1, w1, h;

    if (siglen != kSignatureBytes) return -1;
    unpack_pk(rho, &t1, pk);
    if (unpack_sig(c, &z, &h, sig)) return -1;
    if (polyvecl_chknorm(&z, kGamma1 - kBeta)) return -1;

    Sym::hash(mu, kSeedBytes, pk, kPublicKeyBytes, nullptr, 0);  // tr
    Sym::hash(mu, kCrhBytes, mu, kSeedBytes, m, mlen);
    {
      typename Sym::Challenge stream(c);
      poly_challenge(&cp, stream);
    }
    polyvec_matrix_expand<Sym>(mat, rho);

    polyvecl_ntt(&z);
    polyvec_matrix_pointwise_montgomery(&w1, mat, &z);

    poly_ntt(&cp);
    polyveck_shiftl(&t1);
    polyveck_ntt(&t1);
    polyveck_pointwise_poly_montgomery(&t1, &cp, &t1);

    polyveck_sub(&w1, &w1, &t1);
    polyveck_reduce(&w1);
    polyveck_invntt_tomont(&w1);

    polyveck_caddq(&w1);
    polyveck_use_hint(&w1, &w1, &h);
    polyveck_pack_w1(buf, &w1);

    Sym::hash(c2, kSeedBytes, mu, kCrhBytes, buf, sizeof buf);
    return std::memcmp(c, c2, kSeedBytes) == 0 ? 0 : -1;
  }

  // Verifies sm = signature ‖ message and copies the message to m. On
  // failure the production suite writes nothing and sets *mlen to 0; the
  // reference suite zeroes smlen bytes of m and sets *mlen to -1.
  static int open(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t pk[kPublicKeyBytes]) {
    if (smlen >= kSignatureBytes) {
      const size_t n = smlen - kSignatureBytes;
      if (verify(sm, kSignatureBytes, sm + kSignatureBytes, n, pk) == 0) {
        std::memmove(m, sm + kSignatureBytes, n);
        *mlen = n;
        return 0;
      }
    }
    if constexpr (Sym::kZeroOutputOnFailedOpen) {
      *mlen = static_cast<size_t>(-1);
      std::memset(m, 0, smlen);
    } else {
      *mlen = 0;
    }
    return -1;
  }
};

}  // namespace dilithium
