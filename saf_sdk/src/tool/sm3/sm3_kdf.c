/*
** Key-derivation function of SM2 encryption (GB/T 32918.4): the ANSI X9.63
** construction with SM3, K = SM3(Z || 1) || SM3(Z || 2) || ... cut to klen.
*/
#include "sm3.h"

#include <stdio.h>
#include <string.h>

int sm3_kdf_xor(const unsigned char *z, size_t zlen, unsigned char *data, size_t len) {
  /* Z is absorbed once; each counter continues from a copy of that state. */
  sm3_context base, ctx;
  unsigned char block[32];
  unsigned char any = 0;
  sm3_starts(&base);
  sm3_update_long(&base, z, zlen);

  for (uint32_t ct = 1; len > 0; ct++) {
    unsigned char counter[4] = {(unsigned char)(ct >> 24), (unsigned char)(ct >> 16), (unsigned char)(ct >> 8),
                                (unsigned char)ct};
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
  sm3_cleanse(&base, sizeof(base));
  sm3_cleanse(&ctx, sizeof(ctx));
  sm3_cleanse(block, sizeof(block));
  return any != 0;
}

int sm3_kdf(const unsigned char *z, size_t zlen, unsigned char *out, size_t klen) {
  if (out == NULL || klen == 0) {
    puts("invalid parameter, null");
    return 0;
  }
  memset(out, 0, klen);
  sm3_kdf_xor(z, zlen, out, klen);
  return 1;
}

int x9_63_kdf_sm3(const unsigned char *z, int zlen, unsigned char *out, int klen) {
  /* A negative length writes nothing but still counts as done; a null
  ** output is refused whatever the length. */
  if (out != NULL && klen < 0) return 1;
  return sm3_kdf(z, zlen > 0 ? (size_t)zlen : 0, out, klen > 0 ? (size_t)klen : 0);
}
