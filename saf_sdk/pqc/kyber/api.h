/*
** Kyber-1024 over SM3: key pair, encapsulation and decapsulation. None of
** them checks its arguments (the wrappers in psc_pqc.h do); all return 0,
** decapsulation of an invalid ciphertext included.
*/
#ifndef KELVO_PQC_KYBER_API_H
#define KELVO_PQC_KYBER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KYBER1024_PUBLICKEYBYTES 1568
#define KYBER1024_SECRETKEYBYTES 3168
#define KYBER1024_CIPHERTEXTBYTES 1568
#define KYBER1024_BYTES 32

int pqcrystals_kyber1024_ref_keypair(uint8_t *pk, uint8_t *sk);
int pqcrystals_kyber1024_ref_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
int pqcrystals_kyber1024_ref_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

/* The noise PRF: outlen bytes of sm3_extended(key ‖ nonce) over 33 bytes. */
void pqcrystals_kyber1024_ref_kyber_sm3_prf(uint8_t *out, size_t outlen, const uint8_t key[32], uint8_t nonce);

#ifdef __cplusplus
}
#endif

#endif
