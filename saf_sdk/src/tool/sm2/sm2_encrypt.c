/*
** SM2 public-key encryption and decryption (GB/T 32918.4). The key stream
** is XORed into the message where it lies in the output, so no working
** memory is needed; the message is moved into place first, so the output
** may overlap the input.
*/
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm2_internal.h"
#include "sm3/sm3.h"

/* C3 = SM3(x2 || M || y2). */
static void sm2_c3(unsigned char c3[32], const unsigned char xy2[64], const unsigned char *m, size_t mlen) {
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, xy2, 32);
  sm3_update_long(&ctx, m, mlen);
  sm3_update(&ctx, xy2 + 32, 32);
  sm3_finish(&ctx, c3);
  OPENSSL_cleanse(&ctx, sizeof(ctx));
}

static void point_to_bytes(unsigned char out[64], const EccPoint *p) {
  _ecc_native2bytes(out, p->x);
  _ecc_native2bytes(out + 32, p->y);
}

int _sm2_encrypt(unsigned char *out, uint32_t *outlen, const unsigned char pub[64], const unsigned char k[32],
                 const unsigned char *msg, uint32_t msglen) {
  /* An empty message has no key stream; a longer one than this would
  ** overflow the 32-bit output length. */
  if (msglen == 0 || msglen > UINT32_MAX - SM2_CIPHER_OVERHEAD) return 0;

  EccPoint P;
  _ecc_bytes2native(P.x, pub);
  _ecc_bytes2native(P.y, pub + 32);
  if (vli_isZero(P.x) && vli_isZero(P.y)) {
    puts("S at infinity...");
    return 0;
  }
  /* A point off the curve would lead the arithmetic astray (the cofactor
  ** is 1, so every point on it is a valid key). */
  if (!ecc_valid_public_key(&P)) return 0;

  uint64_t kn[4], kr[4];
  _ecc_bytes2native(kn, k);
  scalar_reduce(kr, kn);
  int ok = 0;
  EccPoint C1, S;
  unsigned char xy2[64], c3[32];
  /* k = 0 (mod n) gives C1 at infinity and a shared point everyone knows. */
  if (vli_isZero(kr)) goto done;

  EccPoint_mult(&C1, &curve_G, kn, NULL);
  EccPoint_mult(&S, &P, kn, NULL);
  point_to_bytes(xy2, &S);

  memmove(out + SM2_CIPHER_OVERHEAD, msg, msglen);
  sm2_c3(c3, xy2, out + SM2_CIPHER_OVERHEAD, msglen);
  if (!sm3_kdf_xor(xy2, 64, out + SM2_CIPHER_OVERHEAD, msglen)) {
    puts("[error in SM2]If r == 0, fail (need a different random number).");
    OPENSSL_cleanse(out + SM2_CIPHER_OVERHEAD, msglen);
    goto done;
  }
  out[0] = 0x04;
  point_to_bytes(out + 1, &C1);
  memcpy(out + 65, c3, 32);
  *outlen = SM2_CIPHER_OVERHEAD + msglen;
  ok = 1;

done:
  OPENSSL_cleanse(kn, sizeof(kn));
  OPENSSL_cleanse(kr, sizeof(kr));
  OPENSSL_cleanse(&S, sizeof(S));
  OPENSSL_cleanse(xy2, sizeof(xy2));
  return ok;
}

int _sm2_decrypt(unsigned char *out, uint32_t *outlen, const unsigned char *cipher, uint32_t cipherlen,
                 const unsigned char priv[32]) {
  /* At least one message byte after the 97-byte head. */
  if (cipherlen <= SM2_CIPHER_OVERHEAD) return 0;

  EccPoint C1;
  _ecc_bytes2native(C1.x, cipher + 1);
  _ecc_bytes2native(C1.y, cipher + 33);
  if (!EccPoint_is_on_curve(&C1) || !ecc_valid_public_key(&C1)) {
    puts("C1 error");
    return 0;
  }

  unsigned char c3[32], check[32], xy2[64];
  memcpy(c3, cipher + 65, 32); /* before the output may overwrite it */
  uint64_t d[4];
  EccPoint S;
  int ok = 0;
  size_t mlen = cipherlen - SM2_CIPHER_OVERHEAD;

  _ecc_bytes2native(d, priv);
  EccPoint_mult(&S, &C1, d, NULL);
  if (vli_isZero(S.x) && vli_isZero(S.y)) goto done;
  point_to_bytes(xy2, &S);

  *outlen = (uint32_t)mlen;
  memmove(out, cipher + SM2_CIPHER_OVERHEAD, mlen);
  int nonzero = sm3_kdf_xor(xy2, 64, out, mlen);
  out[mlen] = 0;
  if (!nonzero) goto wipe;

  sm2_c3(check, xy2, out, mlen);
  if (CRYPTO_memcmp(check, c3, 32) != 0) {
    puts("hash error");
    goto wipe;
  }
  ok = 1;
  goto done;

wipe:
  /* No unauthenticated plaintext is left behind. */
  OPENSSL_cleanse(out, mlen + 1);
done:
  OPENSSL_cleanse(d, sizeof(d));
  OPENSSL_cleanse(&S, sizeof(S));
  OPENSSL_cleanse(xy2, sizeof(xy2));
  OPENSSL_cleanse(check, sizeof(check));
  return ok;
}
