/*
** Dilithium5 over SM3 (round 3, deterministic signing). None of these
** functions checks its arguments (the wrappers in psc_pqc.h do). Key pair
** and signing return 0; verification and opening return 0 for a valid
** signature and -1 otherwise. A failed opening sets *mlen to 0 and writes
** nothing to m.
*/
#ifndef KELVO_PQC_DILITHIUM_API_H
#define KELVO_PQC_DILITHIUM_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DILITHIUM5_PUBLICKEYBYTES 2592
#define DILITHIUM5_SECRETKEYBYTES 4864
#define DILITHIUM5_BYTES 4595

int pqcrystals_dilithium5_ref_keypair(uint8_t *pk, uint8_t *sk);
int pqcrystals_dilithium5_ref_signature(uint8_t *sig, size_t *siglen, const uint8_t *m, size_t mlen,
                                        const uint8_t *sk);
/* sm = signature ‖ m, *smlen = 4595 + mlen; m may already lie at sm + 4595. */
int pqcrystals_dilithium5_ref_sign(uint8_t *sm, size_t *smlen, const uint8_t *m, size_t mlen, const uint8_t *sk);
int pqcrystals_dilithium5_ref_verify(const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen,
                                     const uint8_t *pk);
/* m must hold smlen - 4595 bytes. */
int pqcrystals_dilithium5_ref_open(uint8_t *m, size_t *mlen, const uint8_t *sm, size_t smlen, const uint8_t *pk);

#ifdef __cplusplus
}
#endif

#endif
