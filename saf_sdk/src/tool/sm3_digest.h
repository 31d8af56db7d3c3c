/*
 * The digests of the key-handle operations, over the library's own SM3
 * (sm3/sm3.h), for inputs of any length.
 */
#ifndef KELVO_SAF_TOOL_SM3_DIGEST_H
#define KELVO_SAF_TOOL_SM3_DIGEST_H

#include <cstdint>

inline constexpr uint32_t kSm3DigestSize = 32;

/* SM3 of len bytes. */
void sm3_digest(const uint8_t *data, uint64_t len, uint8_t out[32]);

/* HMAC-SM3 (64-byte block; a key longer than a block is replaced by its
 * SM3 digest) of len bytes under the keyLen-byte key. */
void saf_sm3_hmac(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint64_t len, uint8_t out[32]);

#endif
