// The client API's own SM3 (GB/T 32905), HMAC-SM3, the X9.63 key derivation
// with SM3, and SM4 (GB/T 32907) in ECB and CBC mode with PKCS#7 padding.
//
// SM3 is the SDK's core (sm3/sm3.h); these are its entry points under the
// names this library uses. SM4 keeps its round keys and CBC chaining value
// per thread: a call with setKey non-zero loads a new key (and, for CBC, the
// IV); a call with setKey 0 goes on with what the previous call of the same
// thread left, so a long CBC stream can be fed in pieces.
#pragma once

#include "Utils.h"
#include "sm3/sm3.h"

namespace GM {

using sm3_context = ::sm3_context;

void sm3_starts(sm3_context *ctx);
// Absorbs len bytes; len <= 0 absorbs nothing.
void sm3_update2(sm3_context *ctx, const u8 *in, int len);
void sm3_process(sm3_context *ctx, const u8 block[64]);
void sm3_finish(sm3_context *ctx, u8 out[32]);
void sm3(const u8 *in, int len, u8 out[32]);
// 0, or 1 when the file cannot be opened, 2 on a read error.
int sm3_file(const char *path, u8 out[32]);

void sm3_hmac_starts(sm3_context *ctx, const u8 *key, int keyLen);
void sm3_hmac_update(sm3_context *ctx, const u8 *in, int len);
void sm3_hmac_finish(sm3_context *ctx, u8 out[32]);
void sm3_hmac(const u8 *key, int keyLen, const u8 *in, int len, u8 out[32]);

// outLen bytes of SM3(z || 1) || SM3(z || 2) || ...; 1, or 0 (after printing
// "invalid parameter, null") for a null out or outLen 0.
int x9_63_kdf_sm3(const u8 *z, u32 zLen, u8 *out, u32 outLen);

// The 32 round keys of key.
void sm4_expandkey(const u8 key[16], u32 roundKeys[32]);
// Expands key into this thread's round keys.
void sm4_setkey(const u8 key[16]);
void sm4_enc_128bit(const u32 roundKeys[32], const u8 in[16], u8 out[16]);
void sm4_dec_128bit(const u32 roundKeys[32], const u8 in[16], u8 out[16]);

// Encrypt (decrypt 0) or decrypt len bytes of in into out, which may be the
// same buffer. Encryption with padding writes len + 16 - len % 16 bytes and
// never touches in beyond len; every other call needs a multiple of 16.
// Returns the output length, or -1 for a length that breaks these rules or
// does not fit an int, and for a padded decryption whose last byte n is
// above len or whose last n bytes are not all n (n = 0 keeps the length).
int sm4_ecb(const u8 key[16], int decrypt, int setKey, u32 len, const u8 *in, u8 *out, int padding);
int sm4_cbc(const u8 key[16], int decrypt, int setKey, const u8 iv[16], u32 len, const u8 *in, u8 *out, int padding);

// Appends 16 - len % 16 bytes of that value at buf + len (room for them is
// the caller's); returns the new length, -1 when it would not fit an int.
int sm4_PKCS7Padding(u8 *buf, u32 len);
// The padding check of a decryption: the new length, or -1 (the bytes of a
// valid padding are zeroed).
int sm4_PKCS7Restore(u8 *buf, u32 len);

}  // namespace GM
