/*
** SM2 public-key operations (GB/T 32918) on the recommended 256-bit curve.
**
** External forms: numbers are 32-byte big-endian strings; a public key is
** 64 bytes, x then y. Native forms (EccPoint and the native scalars of
** ecc_make_key and ecdh_shared_secret) are 32 bytes, least significant
** byte first, held as four 64-bit limbs (the same bytes on a little-endian
** host). All randomness comes from the caller; results are 1 or 0.
**
** Ciphertext of an n-byte message (97 + n bytes):
**   0x04 || x1 || y1 || C3 = SM3(x2 || M || y2) || C2 = M ^ KDF(x2 || y2, n)
*/
#ifndef KELVO_TOOL_SM2_H
#define KELVO_TOOL_SM2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM2_LIMBS 4
#define SM2_CIPHER_OVERHEAD 97

/* Affine point in native form; (0, 0) stands for the point at infinity. */
typedef struct EccPoint {
  uint64_t x[SM2_LIMBS];
  uint64_t y[SM2_LIMBS];
} EccPoint;

/* Encrypts msg to the public key with the ephemeral scalar k. The output
** must hold 97 + msglen bytes; *outlen is set to that on success. */
int _sm2_encrypt(unsigned char *out, uint32_t *outlen, const unsigned char pub[64], const unsigned char k[32],
                 const unsigned char *msg, uint32_t msglen);

/* Decrypts a ciphertext of cipherlen >= 98 bytes. The output must hold
** cipherlen - 96 bytes: the plaintext and one terminating zero byte. */
int _sm2_decrypt(unsigned char *out, uint32_t *outlen, const unsigned char *cipher, uint32_t cipherlen,
                 const unsigned char priv[32]);

/* Signature r || s over SM3(Z || msg), Z from the identifier and the
** public key d*G. Fails (0) for k = 0 and for unlucky k; retry then. */
int _sm2_sign(unsigned char sig[64], const unsigned char *msg, uint32_t msglen, const unsigned char *id, int idlen,
              const unsigned char priv[32], const unsigned char k[32]);
/* The same over a given digest e; the third argument is not read. */
int _sm2_sign_without_z(unsigned char sig[64], const unsigned char e[32], uint32_t unused, const unsigned char priv[32],
                        const unsigned char k[32]);
int _sm2_verify(const unsigned char sig[64], const unsigned char *msg, uint32_t msglen, const unsigned char *id,
                int idlen, const unsigned char pub[64]);

/* Key pair from 32 random bytes: public x || y and private d, big-endian. */
int _sm2_make_key(unsigned char pub[64], unsigned char priv[32], const unsigned char random[32]);

/* e = SM3(Z || msg); 1 done, 0 when the identifier is refused. */
int _sm2_get_e(const unsigned char *id, int idlen, const unsigned char x[32], const unsigned char y[32],
               const unsigned char *msg, uint32_t msglen, unsigned char e[32]);
/* Z = SM3(ENTL || ID || a || b || xG || yG || x || y); 0 written, -1 when
** the identifier is longer than 32 bytes (or negative). */
int sm2_get_z(const unsigned char *id, int idlen, const unsigned char x[32], const unsigned char y[32],
              unsigned char z[32]);

/* Native-form key pair: d from the random bytes (least significant first),
** reduced below n; fails for d = 0 and d = n - 1. */
int ecc_make_key(EccPoint *pub, uint64_t priv[SM2_LIMBS], const uint64_t random[SM2_LIMBS]);
/* x of d*Q in native form; initialZ (may be NULL) randomises the ladder's
** projective coordinates. 0 when the product is the point at infinity. */
int ecdh_shared_secret(uint64_t secret[SM2_LIMBS], const EccPoint *pub, const uint64_t priv[SM2_LIMBS],
                       const uint64_t initialZ[SM2_LIMBS]);
/* 1 when not (0, 0), both coordinates below p and on the curve. */
int ecc_valid_public_key(const EccPoint *pub);
/* 1 when y^2 = x^3 + ax + b mod p; otherwise prints a line and gives 0. */
int EccPoint_is_on_curve(const EccPoint *point);

#ifdef __cplusplus
}
#endif

#endif
