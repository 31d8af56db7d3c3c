/*
** The SM2 arithmetic kernel shared by the files of this folder (and the
** tests): numbers in native form, four 64-bit limbs, least significant
** first. Field results lie in [0, p), scalar results in [0, n).
*/
#ifndef KELVO_TOOL_SM2_INTERNAL_H
#define KELVO_TOOL_SM2_INTERNAL_H

#include "sm2.h"
#include "sm2_field.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const uint64_t curve_a[4];
extern const EccPoint curve_G;
/* a, b, xG, yG as 32-byte big-endian strings, the curve part of Z. */
extern const unsigned char curve_abG_bytes[128];

/* Number helpers (not constant-time; for public values and results). */
int vli_cmp(const uint64_t a[4], const uint64_t b[4]);
int vli_isZero(const uint64_t a[4]);
unsigned vli_numBits(const uint64_t a[4]);
/* All ones when a == b, in constant time. */
uint64_t vli_equal_mask(const uint64_t a[4], const uint64_t b[4]);

void _ecc_bytes2native(uint64_t native[4], const unsigned char bytes[32]);
void _ecc_native2bytes(unsigned char bytes[32], const uint64_t native[4]);

/* Scalars modulo n (constant time). Inputs below 2^256 are accepted by
** scalar_reduce, below n by the others. */
void scalar_reduce(uint64_t r[4], const uint64_t a[4]);
void scalar_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void scalar_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
/* r = a * b mod n. */
void vli_modMult(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
/* r = a^-1 mod m for m = curve_p or curve_n, by Fermat's little theorem
** (a^(m-2)); the inverse of 0 is 0. */
void vli_modInv(uint64_t r[4], const uint64_t a[4], const uint64_t m[4]);

/* Point arithmetic in Jacobian / co-Z coordinates (constant time). */
void apply_z(uint64_t X[4], uint64_t Y[4], const uint64_t Z[4]);
void EccPoint_double_jacobian(uint64_t X[4], uint64_t Y[4], uint64_t Z[4]);
/* (P, Q) sharing Z -> (P, P + Q) sharing the new Z. */
void XYcZ_add(uint64_t X1[4], uint64_t Y1[4], uint64_t X2[4], uint64_t Y2[4]);
/* (P, Q) sharing Z -> (P - Q, P + Q) sharing the new Z. */
void XYcZ_addC(uint64_t X1[4], uint64_t Y1[4], uint64_t X2[4], uint64_t Y2[4]);

/* result = k * P, affine, (0, 0) for the point at infinity. P must be on
** the curve and not (0, 0). Runs a ladder of fixed length whatever k is. */
void EccPoint_mult(EccPoint *result, const EccPoint *point, const uint64_t scalar[4], const uint64_t *initialZ);
/* result = u1 * G + u2 * Q for public scalars and point (variable time). */
void EccPoint_mult_public2(EccPoint *result, const uint64_t u1[4], const uint64_t u2[4], const EccPoint *q);
/* result = P + Q for affine points, either may be (0, 0) (variable time). */
void EccPoint_add_affine(EccPoint *result, const EccPoint *p, const EccPoint *q);

#ifdef __cplusplus
}
#endif

#endif
