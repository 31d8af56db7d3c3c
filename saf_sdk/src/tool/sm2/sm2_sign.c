/*
** SM2 signatures (GB/T 32918.2): Z, e = SM3(Z || M), signing and
** verification. All arithmetic on r, s, k and d is modulo n.
*/
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm2_internal.h"
#include "sm3/sm3.h"

/* Z is SM3 over ENTL (the bit length of id as two big-endian bytes), id, the curve bytes a, b, xG,
   yG, then x and y; for idlen 16, entl is 128 and the two bytes are 0x00, 0x80. Returns -1 on a
   bad length, else 0. */
int sm2_get_z(const unsigned char *id, int idlen, const unsigned char x[32], const unsigned char y[32],
              unsigned char z[32]) {
  /* The bound keeps entl at most 256, so its two bytes always hold it. */
  if (idlen < 0 || idlen > 32) return -1;
  unsigned entl = (unsigned)idlen * 8;
  unsigned char entl_bytes[2] = {(unsigned char)(entl >> 8), (unsigned char)entl};
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, entl_bytes, 2);
  sm3_update(&ctx, id, idlen);
  sm3_update(&ctx, curve_abG_bytes, sizeof(curve_abG_bytes));
  sm3_update(&ctx, x, 32);
  sm3_update(&ctx, y, 32);
  sm3_finish(&ctx, z);
  return 0;
}

/* Returns 1 with e = SM3(Z || msg), or 0 when Z is refused; sm3_update_long splits msg into pieces
   that fit sm3_update's int length. */
int _sm2_get_e(const unsigned char *id, int idlen, const unsigned char x[32], const unsigned char y[32],
               const unsigned char *msg, uint32_t msglen, unsigned char e[32]) {
  unsigned char z[32];
  if (sm2_get_z(id, idlen, x, y, z) != 0) return 0;
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, z, 32);
  sm3_update_long(&ctx, msg, msglen);
  sm3_finish(&ctx, e);
  return 1;
}

/* r = (e + x1) mod n, s = (1 + d)^-1 (k - r d) mod n with (x1, y1) = k G. */
static int _ecdsa_sign(unsigned char sig[64], const unsigned char e[32], const uint64_t d_in[4],
                       const unsigned char k_bytes[32]) {
  uint64_t k[4], d[4], en[4], x1[4], r[4], s[4], t[4], rk[4];
  EccPoint P1;
  int ok = 0;

  /* The zero test is made on k as given, before its reduction modulo n. */
  _ecc_bytes2native(k, k_bytes);
  if (vli_isZero(k)) goto fail;
  scalar_reduce(k, k);
  /* The private scalar is reduced here because neither caller range-checks the bytes it decodes. */
  scalar_reduce(d, d_in);

  EccPoint_mult(&P1, &curve_G, k, NULL);
  _ecc_bytes2native(en, e);
  scalar_reduce(en, en);
  scalar_reduce(x1, P1.x);
  scalar_add(r, en, x1);
  scalar_add(rk, r, k);
  /* r = 0 or r + k = n (rk zero) are rejected, as are the standard's cases; the caller gets 0 and
     must pick a new k. */
  if (vli_isZero(r) || vli_isZero(rk)) goto fail;

  vli_modMult(t, r, d);
  scalar_sub(s, k, t);
  /* For d = n - 1 this sum is 0, vli_modInv returns 0, s becomes 0 and the signature fails below. */
  scalar_add(t, d, (const uint64_t[4]){1, 0, 0, 0});
  vli_modInv(t, t, curve_n);
  vli_modMult(s, t, s);
  if (vli_isZero(s)) goto fail;

  _ecc_native2bytes(sig, r);
  _ecc_native2bytes(sig + 32, s);
  ok = 1;
  goto done;

fail:
  puts("_ecdsa_sign error");
done:
  /* Only k, d, t and the point k G are wiped; the other locals are left as they are. */
  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(d, sizeof(d));
  OPENSSL_cleanse(t, sizeof(t));
  OPENSSL_cleanse(&P1, sizeof(P1));
  return ok;
}

int _sm2_sign(unsigned char sig[64], const unsigned char *msg, uint32_t msglen, const unsigned char *id, int idlen,
              const unsigned char priv[32], const unsigned char k[32]) {
  uint64_t d[4];
  EccPoint pub;
  unsigned char xy[64], e[32];
  int ok = 0;

  /* The public key is rederived from the private key only to feed x and y into Z. */
  _ecc_bytes2native(d, priv);
  EccPoint_mult(&pub, &curve_G, d, NULL);
  _ecc_native2bytes(xy, pub.x);
  _ecc_native2bytes(xy + 32, pub.y);
  if (_sm2_get_e(id, idlen, xy, xy + 32, msg, msglen, e)) ok = _ecdsa_sign(sig, e, d, k);
  OPENSSL_cleanse(d, sizeof(d));
  return ok;
}

/* e is the finished digest, so no Z is computed. */
int _sm2_sign_without_z(unsigned char sig[64], const unsigned char e[32], uint32_t unused, const unsigned char priv[32],
                        const unsigned char k[32]) {
  (void)unused;
  uint64_t d[4];
  _ecc_bytes2native(d, priv);
  int ok = _ecdsa_sign(sig, e, d, k);
  OPENSSL_cleanse(d, sizeof(d));
  return ok;
}

/* Valid when r = (e + x1') mod n for (x1', y1') = s G + (r + s) P. */
static int _ecdsa_verify(const unsigned char sig[64], const unsigned char e[32], const EccPoint *pub) {
  uint64_t r[4], s[4], t[4], en[4], x1[4], R[4];
  _ecc_bytes2native(r, sig);
  _ecc_bytes2native(s, sig + 32);
  /* r and s must each lie in [1, n - 1], and t = (r + s) mod n must be nonzero. */
  if (vli_isZero(r) || vli_cmp(r, curve_n) >= 0) return 0;
  if (vli_isZero(s) || vli_cmp(s, curve_n) >= 0) return 0;
  scalar_add(t, r, s);
  if (vli_isZero(t)) return 0;

  EccPoint sum;
  /* Variable time is enough here: s, t and the key are all public. */
  EccPoint_mult_public2(&sum, s, t, pub);
  if (vli_isZero(sum.x) && vli_isZero(sum.y)) return 0;
  _ecc_bytes2native(en, e);
  scalar_reduce(en, en);
  scalar_reduce(x1, sum.x);
  scalar_add(R, en, x1);
  return vli_cmp(R, r) == 0;
}

int _sm2_verify(const unsigned char sig[64], const unsigned char *msg, uint32_t msglen, const unsigned char *id,
                int idlen, const unsigned char pub[64]) {
  unsigned char e[32];
  if (!_sm2_get_e(id, idlen, pub, pub + 32, msg, msglen, e)) return 0;
  EccPoint P;
  /* The 64 key bytes are x then y, each big-endian, the same bytes that went into Z. */
  _ecc_bytes2native(P.x, pub);
  _ecc_bytes2native(P.y, pub + 32);
  return _ecdsa_verify(sig, e, &P);
}
