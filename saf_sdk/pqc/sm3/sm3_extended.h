/*
** SM3-based extendable output, the hash, XOF and PRF of the post-quantum
** schemes: sm3_extended(X, L) is the first L bytes of
**   SM3(0x00 || X) || SM3(0x01 || X) || SM3(0x02 || X) || ...
** The counter is one byte, so at most 256 blocks (8192 bytes) exist; a
** longer request is a programming error and aborts. The output may be the
** same memory as the input.
*/
#ifndef KELVO_PQC_SM3_EXTENDED_H
#define KELVO_PQC_SM3_EXTENDED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM3_EXTENDED_MAX_OUTPUT 8192

void sm3_extended(uint8_t *out, int64_t outlen, const uint8_t *in,
                  uint64_t inlen);

/* Stand-in for SHA3-256: SM3(0x00 || in). */
void pqcrystals_fips202_ref_sm3_256(uint8_t h[32], const uint8_t *in,
                                    size_t inlen);
/* Stand-in for SHA3-512: SM3(0x00 || in) || SM3(0x01 || in). */
void pqcrystals_fips202_ref_sm3_512(uint8_t h[64], const uint8_t *in,
                                    size_t inlen);

#ifdef __cplusplus
}
#endif

#endif
