/*
** Key-derivation function of SM2 encryption (GB/T 32918.4): the ANSI X9.63
** construction with SM3, K = SM3(Z || 1) || SM3(Z || 2) || ... cut to klen.
*/
#include "sm3.h"

#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

int x9_63_kdf_sm3(const unsigned char *z, int zlen, unsigned char *out,
                  int klen) {
  if (out == NULL || klen == 0) {
    puts("invalid parameter, null");
    return 0;
  }
  if (klen < 0) return 1;

  /* Z is absorbed once; each counter continues from a copy of that state. */
  sm3_context base, ctx;
  unsigned char digest[32];
  sm3_starts(&base);
  sm3_update(&base, z, zlen);

  uint32_t ct = 1;
  size_t remaining = (size_t)klen;
  while (remaining > 0) {
    unsigned char counter[4] = {(unsigned char)(ct >> 24),
                                (unsigned char)(ct >> 16),
                                (unsigned char)(ct >> 8), (unsigned char)ct};
    ctx = base;
    sm3_update(&ctx, counter, 4);
    size_t take = remaining < 32 ? remaining : 32;
    if (take == 32) {
      sm3_finish(&ctx, out);
    } else {
      sm3_finish(&ctx, digest);
      memcpy(out, digest, take);
    }
    out += take;
    remaining -= take;
    ct++;
  }
  OPENSSL_cleanse(&base, sizeof(base));
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  OPENSSL_cleanse(digest, sizeof(digest));
  return 1;
}
