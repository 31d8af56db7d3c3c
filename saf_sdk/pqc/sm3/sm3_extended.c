/*
** SM3-based extendable output: block i is SM3(i || X) with a one-byte
** counter i. Each block is hashed by streaming the counter byte and the
** input into a fresh context, so nothing is copied or allocated.
*/
#include "sm3_extended.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm3/sm3.h"

void sm3_extended(uint8_t *out, int64_t outlen, const uint8_t *in,
                  uint64_t inlen) {
  if (outlen <= 0) return;
  if (outlen > SM3_EXTENDED_MAX_OUTPUT) abort();

  /* All blocks are made before the output is written, because the output
  ** may overlap the input. */
  uint8_t blocks[SM3_EXTENDED_MAX_OUTPUT];
  size_t nblocks = ((size_t)outlen + 31) / 32;
  sm3_context ctx;
  for (size_t i = 0; i < nblocks; i++) {
    uint8_t counter = (uint8_t)i;
    sm3_starts(&ctx);
    sm3_update(&ctx, &counter, 1);
    sm3_update_long(&ctx, in, (size_t)inlen);
    sm3_finish(&ctx, blocks + 32 * i);
  }
  memcpy(out, blocks, (size_t)outlen);
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  OPENSSL_cleanse(blocks, 32 * nblocks);
}

void pqcrystals_fips202_ref_sm3_256(uint8_t h[32], const uint8_t *in,
                                    size_t inlen) {
  sm3_extended(h, 32, in, inlen);
}

void pqcrystals_fips202_ref_sm3_512(uint8_t h[64], const uint8_t *in,
                                    size_t inlen) {
  sm3_extended(h, 64, in, inlen);
}
