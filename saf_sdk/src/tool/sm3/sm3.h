/*
** SM3 hash (GB/T 32905), HMAC-SM3 and the X9.63 key-derivation function
** with SM3 used by SM2 encryption.
**
** Lengths are signed 32-bit ints, as the callers pass them; a length of 0
** or less absorbs nothing. None of these functions allocate.
*/
#ifndef KELVO_TOOL_SM3_H
#define KELVO_TOOL_SM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM3_DIGEST_LENGTH 32
#define SM3_BLOCK_LENGTH 64

/* Streaming state; the caller owns it (stack or heap). */
typedef struct sm3_context {
  uint32_t total[2];        /* bytes absorbed: low word, then high word */
  uint32_t state[8];        /* chaining value */
  unsigned char buffer[64]; /* pending input: (total[0] % 64) bytes valid */
  unsigned char ipad[64];   /* HMAC inner pad, 0x36 ^ key */
  unsigned char opad[64];   /* HMAC outer pad, 0x5C ^ key */
} sm3_context;

void sm3_starts(sm3_context *ctx);
void sm3_update(sm3_context *ctx, const unsigned char *input, int ilen);
void sm3_process(sm3_context *ctx, const unsigned char data[64]);
/* Writes the digest; the context is left as it is (not cleared). */
void sm3_finish(sm3_context *ctx, unsigned char output[32]);
/* sm3_update for lengths beyond an int, fed in pieces. */
void sm3_update_long(sm3_context *ctx, const unsigned char *input, size_t len);
void sm3(const unsigned char *input, int ilen, unsigned char output[32]);

/* 0 digest written, 1 the file cannot be opened, 2 a read error occurred
** (the digest of the bytes read so far is still written). */
int sm3_file(const char *path, unsigned char output[32]);

void sm3_hmac_starts(sm3_context *ctx, const unsigned char *key, int keylen);
void sm3_hmac_update(sm3_context *ctx, const unsigned char *input, int ilen);
void sm3_hmac_finish(sm3_context *ctx, unsigned char output[32]);
void sm3_hmac(const unsigned char *key, int keylen, const unsigned char *input, int ilen, unsigned char output[32]);

/* klen bytes of SM3(Z || ct) for ct = 1, 2, ... (32-bit big-endian).
** 1 done (a negative klen writes nothing); 0 for a null output or klen 0. */
int x9_63_kdf_sm3(const unsigned char *z, int zlen, unsigned char *out, int klen);
/* The same for lengths of any size: 1 done; 0, after printing
** "invalid parameter, null", for a null output or klen 0. */
int sm3_kdf(const unsigned char *z, size_t zlen, unsigned char *out, size_t klen);
/* XORs the first len bytes of the same key stream into data, in place, so
** SM2 needs no buffer for it. Returns 1 when the key stream holds a
** non-zero byte, 0 when it is all zeros (or len is 0). */
int sm3_kdf_xor(const unsigned char *z, size_t zlen, unsigned char *data, size_t len);

/* Zeroes n bytes in a way the compiler cannot drop. Every SM3 source wipes
** its states and buffers with it, so they need no crypto library. */
void sm3_cleanse(void *p, size_t n);

#ifdef __cplusplus
}
#endif

#endif
