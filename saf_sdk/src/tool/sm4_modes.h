/*
 * SM4 in the library's modes, on OpenSSL's SM4: ECB and CBC with an
 * optional PKCS#7 padding, counter mode, and the CBC-MAC of the MAC
 * records. Each runs one pass of the cipher over all the blocks.
 *
 * Encryption (ECB, CBC) appends p = 16 - (len mod 16) bytes of value p
 * when `pad` is set (a whole block of 0x10 for a multiple of 16), else
 * zero bytes up to the next multiple of 16; counter mode always appends
 * zero bytes up to the next multiple of 16 and nothing to a multiple.
 * Decryption needs a multiple of 16 and, with `pad`, removes a padding it
 * checks in constant time. `out` may be `in` (not any other overlap) and
 * holds the padded length when encrypting, len when decrypting.
 *
 * Each returns the output length, or -1 (logged) on failure. Keys are the
 * first 16 bytes at `key`; IVs are 16 bytes.
 */
#ifndef KELVO_SAF_TOOL_SM4_MODES_H
#define KELVO_SAF_TOOL_SM4_MODES_H

#include <cstdint>

inline constexpr uint32_t kSm4BlockSize = 16;

int64_t saf_sm4_ecb(const uint8_t *key, bool encrypt, const uint8_t *in, uint64_t len, uint8_t *out, bool pad);
int64_t saf_sm4_cbc(const uint8_t *key, bool encrypt, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out,
                    bool pad);
/* The counter block starts at `iv` and counts as one 128-bit big-endian
 * number per block; both directions are the same operation. */
int64_t sm4_ctr(const uint8_t *key, bool encrypt, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out);

/* The last block of saf_sm4_cbc's padded encryption of the data, without
 * storing the rest: false (logged) when the cipher fails. */
bool saf_sm4_cbc_mac(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t mac[16]);

#endif
