/*
** HMAC-SM3 (RFC 2104 with SM3, 64-byte blocks). The pads stay in the
** context so that sm3_hmac_finish can run the outer hash.
*/
#include "sm3.h"

#include <string.h>

void sm3_hmac_starts(sm3_context *ctx, const unsigned char *key, int keylen) {
  unsigned char digest[32];

  /* A key longer than a block is replaced by its digest; a key of exactly
  ** 64 bytes is used as it is. */
  if (keylen > 64) {
    sm3(key, keylen, digest);
    key = digest;
    keylen = 32;
  }
  memset(ctx->ipad, 0x36, 64);
  memset(ctx->opad, 0x5C, 64);
  for (int i = 0; i < keylen; i++) {
    ctx->ipad[i] ^= key[i];
    ctx->opad[i] ^= key[i];
  }
  sm3_starts(ctx);
  sm3_update(ctx, ctx->ipad, 64);
  sm3_cleanse(digest, sizeof(digest));
}

void sm3_hmac_update(sm3_context *ctx, const unsigned char *input, int ilen) { sm3_update(ctx, input, ilen); }

void sm3_hmac_finish(sm3_context *ctx, unsigned char output[32]) {
  unsigned char inner[32];
  sm3_finish(ctx, inner);
  sm3_starts(ctx);
  sm3_update(ctx, ctx->opad, 64);
  sm3_update(ctx, inner, 32);
  sm3_finish(ctx, output);
  sm3_cleanse(inner, sizeof(inner));
}

void sm3_hmac(const unsigned char *key, int keylen, const unsigned char *input, int ilen, unsigned char output[32]) {
  sm3_context ctx;
  sm3_hmac_starts(&ctx, key, keylen);
  sm3_hmac_update(&ctx, input, ilen);
  sm3_hmac_finish(&ctx, output);
  sm3_cleanse(&ctx, sizeof(ctx));
}
