/*
** Key-derivation function of SM2 encryption (GB/T 32918.4): the ANSI X9.63
** construction with SM3, K = SM3(Z || 1) || SM3(Z || 2) || ... cut to klen.
*/
#include "sm3.h"

#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

int sm3_kdf_xor(const unsigned char *z, int zlen, unsigned char *data,
                size_t len) {
  /* Z is absorbed once; each counter continues from a copy of that state. */
  sm3_context base, ctx;
  unsigned char block[32];
  unsigned char any = 0;
  sm3_starts(&base);
  sm3_update(&base, z, zlen);

  for (uint32_t ct = 1; len > 0; ct++) {
    unsigned char counter[4] = {(unsigned char)(ct >> 24),
                                (unsigned char)(ct >> 16),
                                (unsigned char)(ct >> 8), (unsigned char)ct};
    ctx = base;
    sm3_update(&ctx, counter, 4);
    sm3_finish(&ctx, block);
    size_t take = len < 32 ? len : 32;
    for (size_t i = 0; i < take; i++) {
      any |= block[i];
      data[i] ^= block[i];
    }
    data += take;
    len -= take;
  }
  OPENSSL_cleanse(&base, sizeof(base));
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  OPENSSL_cleanse(block, sizeof(block));
  return any != 0;
}

int x9_63_kdf_sm3(const unsigned char *z, int zlen, unsigned char *out,
                  int klen) {
  if (out == NULL || klen == 0) {
    puts("invalid parameter, null");
    return 0;
  }
  if (klen < 0) return 1;
  memset(out, 0, (size_t)klen);
  sm3_kdf_xor(z, zlen, out, (size_t)klen);
  return 1;
}
