/*
 * The import of a key the key service sent: unwrapped with the fill-key
 * slice it travels under, checked against its SM3 digest, and put behind a
 * new key handle (tool/key_handle.h).
 */
#ifndef KELVO_SAF_TOOL_KEY_IMPORT_H
#define KELVO_SAF_TOOL_KEY_IMPORT_H

#include <cstdint>

#include "saf_api.h"
#include "tool/dev_ctx.h"

/* The key of `n` cipher bytes at fill-key position `sn`: "sm4-ecb"
 * (0x00000401) decrypts each 16-byte block under the 16 slice bytes at sn,
 * "xor" (0x00001000) adds the n slice bytes at sn byte by byte. Null with
 * the per-thread code set: 0x0A000001 for another algorithm, a cipher
 * length the algorithm cannot take or a digest that differs; the slice
 * read's code (expFk); KeyHandle_create's. Nothing of the key is left in
 * memory but the handle's record. */
KEYHANDLE importSessKey(const DevCtx *ctx, uint32_t alg, uint32_t n, uint32_t sn, const uint8_t *cipher,
                        const uint8_t digest[32]);

#endif
