/*
** The post-quantum wrappers the SDK calls: Kyber-1024 key encapsulation and
** Dilithium5 signatures, each taking the scheme's security level, checking
** the level, the pointers and every capacity before anything is computed,
** and answering with one of the codes below. Outputs are untouched when a
** check fails. No state, no log.
*/
#ifndef KELVO_PQC_PSC_PQC_H
#define KELVO_PQC_PSC_PQC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PQC_OK 0
#define PQC_ERR_SCHEME 0x1001      /* the scheme reported failure (an invalid signed message) */
#define PQC_ERR_LENGTH 0x2001      /* a capacity or length is too small */
#define PQC_ERR_NULL_BUFFER 0x2002 /* a required buffer pointer is null */
#define PQC_ERR_NULL_LENGTH 0x2003 /* a required length pointer is null */
#define PQC_ERR_LEVEL 0x2004       /* wrong level: Kyber takes 4, Dilithium 5 */

#define PQC_KYBER_LEVEL 4
#define PQC_DILITHIUM_LEVEL 5

/* Sets the capacities to 1568 and 3168, then generates the key pair. */
int kyber_crypto_kem_keypair(uint8_t *pk, uint32_t *pk_len, uint8_t *sk, uint32_t *sk_len, int level);
/* Encapsulates to pk; the capacities are not changed. */
int kyber_crypto_kem_enc(uint8_t *ct, uint32_t *ct_len, uint8_t *ss, uint32_t *ss_len, const uint8_t *pk,
                         uint32_t pk_len, int level);
/* Decapsulates; an invalid ciphertext still gives PQC_OK and a pseudo-random
** secret. The capacity is not changed. */
int kyber_crypto_kem_dec(uint8_t *ss, uint32_t *ss_len, const uint8_t *ct, uint32_t ct_len, const uint8_t *sk,
                         uint32_t sk_len, int level);

/* Sets the capacities to 2592 and 4864, then generates the key pair. */
int dilithiumSignKeypair(uint8_t *pk, uint32_t *pk_len, uint8_t *sk, uint32_t *sk_len, int level);
/* sm = signature ‖ m; *sm_len is the capacity on entry (at least m_len +
** 4595) and the signed length on return. m may already lie at sm + 4595. */
int dilithiumCryptoSign(uint8_t *sm, uint64_t *sm_len, const uint8_t *m, uint64_t m_len, const uint8_t *sk,
                        uint32_t sk_len, int level);
/* Verifies sm and copies the message out: *m_len is the capacity on entry
** (at least 4595 and at least sm_len - 4595) and the message length on
** return, 0 when the signed message is not valid (PQC_ERR_SCHEME). */
int dilithiumSignOpen(uint8_t *m, uint64_t *m_len, const uint8_t *sm, uint64_t sm_len, const uint8_t *pk,
                      uint32_t pk_len, int level);

#ifdef __cplusplus
}
#endif

#endif
