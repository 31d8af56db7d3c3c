/* SM3 and HMAC-SM3 with 64-bit lengths. */
#include "tool/sm3_digest.h"

#include "sm3/sm3.h"

void sm3_digest(const uint8_t *data, uint64_t len, uint8_t out[32]) {
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update_long(&ctx, data, len);
  sm3_finish(&ctx, out);
  sm3_cleanse(&ctx, sizeof ctx);
}

void saf_sm3_hmac(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint64_t len, uint8_t out[32]) {
  /* A key longer than a block is hashed here, so that its length never
   * reaches the int of sm3_hmac_starts. */
  uint8_t digest[kSm3DigestSize];
  if (keyLen > SM3_BLOCK_LENGTH) {
    sm3_digest(key, keyLen, digest);
    key = digest;
    keyLen = kSm3DigestSize;
  }
  sm3_context ctx;
  sm3_hmac_starts(&ctx, key, static_cast<int>(keyLen));
  sm3_update_long(&ctx, data, len);
  sm3_hmac_finish(&ctx, out);
  sm3_cleanse(&ctx, sizeof ctx);
  sm3_cleanse(digest, sizeof digest);
}
