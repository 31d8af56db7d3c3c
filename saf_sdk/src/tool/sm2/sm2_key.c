/*
** SM2 key pairs and the ECDH-style shared point.
*/
#include <string.h>

#include <openssl/crypto.h>

#include "sm2_internal.h"

int ecc_make_key(EccPoint *pub, uint64_t priv[SM2_LIMBS], const uint64_t random[SM2_LIMBS]) {
  uint64_t d[4], nm1[4];
  scalar_reduce(d, random);
  vli_sub(nm1, curve_n, (const uint64_t[4]){1, 0, 0, 0});
  /* Private keys lie in [1, n - 2]. */
  if (vli_isZero(d) || vli_cmp(d, nm1) == 0) {
    OPENSSL_cleanse(d, sizeof(d));
    return 0;
  }
  EccPoint_mult(pub, &curve_G, d, NULL);
  vli_set(priv, d);
  OPENSSL_cleanse(d, sizeof(d));
  return 1;
}

int _sm2_make_key(unsigned char pub[64], unsigned char priv[32], const unsigned char random[32]) {
  /* The random bytes are read in native order: the first is the least
  ** significant. */
  uint64_t r[4], d[4];
  memcpy(r, random, 32);
  EccPoint P;
  int ok = ecc_make_key(&P, d, r);
  if (ok) {
    _ecc_native2bytes(pub, P.x);
    _ecc_native2bytes(pub + 32, P.y);
    _ecc_native2bytes(priv, d);
  }
  OPENSSL_cleanse(r, sizeof(r));
  OPENSSL_cleanse(d, sizeof(d));
  return ok;
}

int ecdh_shared_secret(uint64_t secret[SM2_LIMBS], const EccPoint *pub, const uint64_t priv[SM2_LIMBS],
                       const uint64_t initialZ[SM2_LIMBS]) {
  /* A peer point off the curve would reveal the private key bit by bit
  ** (invalid-curve attack). */
  if (!ecc_valid_public_key(pub)) return 0;
  EccPoint product;
  EccPoint_mult(&product, pub, priv, initialZ);
  int ok = !(vli_isZero(product.x) && vli_isZero(product.y));
  if (ok) vli_set(secret, product.x);
  OPENSSL_cleanse(&product, sizeof(product));
  return ok;
}
