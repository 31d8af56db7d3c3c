// The Kyber-1024 KEM (round-3 transform), over a symmetric suite Sym and a
// randomness source Rng (see symmetric.h). Every call returns 0.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "indcpa.h"
#include "params.h"
#include "verify.h"

namespace kyber {

template <class Sym, class Rng>
struct Kem {
  static int keypair(uint8_t pk[kPublicKeyBytes], uint8_t sk[kSecretKeyBytes]) {
    indcpa_keypair<Sym, Rng>(pk, sk);
    std::memcpy(sk + kSkPublicKeyOffset, pk, kPublicKeyBytes);
    Sym::hash_h(sk + kSkHashOffset, pk, kPublicKeyBytes);
    Rng::randombytes(sk + kSkRejectOffset, kSymBytes);
    return 0;
  }

  static int enc(uint8_t ct[kCiphertextBytes], uint8_t ss[kSharedSecretBytes], const uint8_t pk[kPublicKeyBytes]) {
    uint8_t buf[2 * kSymBytes];  // m, then H(pk)
    uint8_t kr[2 * kSymBytes];   // K-bar, then the coins (later H(ct))

    Rng::randombytes(buf, kSymBytes);
    Sym::hash_h(buf, buf, kSymBytes);  // the raw system randomness is never used directly
    Sym::hash_h(buf + kSymBytes, pk, kPublicKeyBytes);
    Sym::hash_g(kr, buf, 2 * kSymBytes);

    indcpa_enc<Sym>(ct, buf, pk, kr + kSymBytes);

    Sym::hash_h(kr + kSymBytes, ct, kCiphertextBytes);
    Sym::kdf(ss, kr);

    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
    return 0;
  }

  // Constant time in the secret key and in whether the ciphertext is valid:
  // an invalid one yields KDF(z || H(ct)) through a branch-free selection.
  static int dec(uint8_t ss[kSharedSecretBytes], const uint8_t ct[kCiphertextBytes], const uint8_t sk[kSecretKeyBytes]) {
    uint8_t buf[2 * kSymBytes];  // m', then the stored H(pk)
    uint8_t kr[2 * kSymBytes];
    uint8_t cmp[kCiphertextBytes];
    const uint8_t* pk = sk + kSkPublicKeyOffset;

    indcpa_dec(buf, ct, sk);
    std::memcpy(buf + kSymBytes, sk + kSkHashOffset, kSymBytes);
    Sym::hash_g(kr, buf, 2 * kSymBytes);

    indcpa_enc<Sym>(cmp, buf, pk, kr + kSymBytes);
    const uint8_t fail = verify(ct, cmp, kCiphertextBytes);

    Sym::hash_h(kr + kSymBytes, ct, kCiphertextBytes);
    cmov(kr, sk + kSkRejectOffset, kSymBytes, fail);
    Sym::kdf(ss, kr);

    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(kr, sizeof kr);
    OPENSSL_cleanse(cmp, sizeof cmp);
    return 0;
  }
};

}  // namespace kyber
