/*
** Point arithmetic on the SM2 curve y^2 = x^3 - 3x + b: co-Z formulas for
** the scalar-multiplication ladder, Jacobian formulas for the public
** double-scalar product of signature verification, and the curve checks.
*/
#include <stdio.h>

#include <openssl/crypto.h>

#include "sm2_internal.h"

/* 2n and 3n as five limbs, for the fixed-length scalar (see ladder). */
/* clang-format off */
static const uint64_t n_times2[5] = {0xa777e81273aa8246u, 0xe407bed6438c0a56u,
                                     0xfffffffffffffffeu, 0xfffffffdffffffffu, 1};
static const uint64_t n_times3[5] = {0xfb33dc1bad7fc369u, 0x560b9e4165520f81u,
                                     0xfffffffffffffffeu, 0xfffffffcffffffffu, 2};
/* clang-format on */

void apply_z(uint64_t X[4], uint64_t Y[4], const uint64_t Z[4]) {
  uint64_t t[4];
  mod_square(t, Z);
  mod_mult(X, X, t);
  mod_mult(t, t, Z);
  mod_mult(Y, Y, t);
}

/* Jacobian doubling with a = -3: A = X Y^2, B = 3 (X - Z^2)(X + Z^2) / 2,
** X' = B^2 - 2A, Y' = B (A - X') - Y^4, Z' = Y Z. */
void EccPoint_double_jacobian(uint64_t X[4], uint64_t Y[4], uint64_t Z[4]) {
  if (vli_isZero(Z)) return;
  uint64_t y2[4], A[4], y4[4], z2[4], s[4], d[4], B[4];
  mod_square(y2, Y);
  mod_mult(A, X, y2);
  mod_square(y4, y2);
  mod_square(z2, Z);
  mod_mult(Z, Y, Z);

  mod_add(s, X, z2);
  mod_sub(d, X, z2);
  mod_mult(B, s, d);
  mod_add(s, B, B);
  mod_add(B, s, B);
  mod_half(B, B);

  mod_square(X, B);
  mod_sub(X, X, A);
  mod_sub(X, X, A);
  mod_sub(d, A, X);
  mod_mult(Y, B, d);
  mod_sub(Y, Y, y4);
}

/* P = (X1, Y1), Q = (X2, Y2) with one Z. A = (X2 - X1)^2, B = X1 A,
** C = X2 A, D = (Y2 - Y1)^2; P + Q = (D - B - C, (Y2 - Y1)(B - X3) - E)
** with E = Y1 (C - B), written over Q, all over the new Z (X2 - X1).
** B, C and E are handed back: P re-expressed for that Z is (B, E). */
static void coz_sum(const uint64_t X1[4], const uint64_t Y1[4], uint64_t X2[4], uint64_t Y2[4], uint64_t B[4],
                    uint64_t C[4], uint64_t E[4]) {
  uint64_t t[4], A[4], dy[4], X3[4];
  mod_sub(t, X2, X1);
  mod_square(A, t);
  mod_mult(B, X1, A);
  mod_mult(C, X2, A);
  mod_sub(dy, Y2, Y1);
  mod_sub(t, C, B);
  mod_mult(E, Y1, t);

  mod_square(X3, dy);
  mod_sub(X3, X3, B);
  mod_sub(X3, X3, C);
  mod_sub(t, B, X3);
  mod_mult(Y2, dy, t);
  mod_sub(Y2, Y2, E);
  vli_set(X2, X3);
}

void XYcZ_add(uint64_t X1[4], uint64_t Y1[4], uint64_t X2[4], uint64_t Y2[4]) {
  uint64_t B[4], C[4], E[4];
  coz_sum(X1, Y1, X2, Y2, B, C, E);
  vli_set(X1, B);
  vli_set(Y1, E);
}

/* As XYcZ_add, and P - Q = (F - (B + C), (Y2 + Y1)(X3' - B) - E) with
** F = (Y2 + Y1)^2 into the first pair. */
void XYcZ_addC(uint64_t X1[4], uint64_t Y1[4], uint64_t X2[4], uint64_t Y2[4]) {
  uint64_t B[4], C[4], E[4], sy[4], t[4];
  mod_add(sy, Y2, Y1);
  coz_sum(X1, Y1, X2, Y2, B, C, E);

  mod_square(X1, sy);
  mod_add(t, B, C);
  mod_sub(X1, X1, t);
  mod_sub(t, X1, B);
  mod_mult(Y1, sy, t);
  mod_sub(Y1, Y1, E);
}

/* Swaps the points (X0, Y0) and (X1, Y1) when mask is all ones. */
static void point_cswap(uint64_t X0[4], uint64_t Y0[4], uint64_t X1[4], uint64_t Y1[4], uint64_t mask) {
  for (int i = 0; i < 4; i++) {
    uint64_t dx = mask & (X0[i] ^ X1[i]);
    uint64_t dy = mask & (Y0[i] ^ Y1[i]);
    X0[i] ^= dx;
    X1[i] ^= dx;
    Y0[i] ^= dy;
    Y1[i] ^= dy;
  }
}

/* Co-Z Montgomery ladder over a scalar of exactly 258 bits.
**
** k (already below n) is replaced by k + 2n when that reaches 2^257, else
** by k + 3n; both equal k modulo n, and the choice is made with masks. The
** ladder keeps R0 = t P and R1 = (t + 1) P for the prefix t of the scalar;
** over these scalars no prefix makes R0, R1 or R0 + R1 the point at
** infinity, so the co-Z formulas never degenerate. Only k = 0 and
** k = n - 1 do (in the final step), and their results are selected in.
**
** The two working points are swapped by mask so that the pair operations
** always run on the same variables; no branch or index depends on k. */
static void ladder(EccPoint *result, const EccPoint *point, const uint64_t scalar[4], const uint64_t *initialZ) {
  static const uint64_t zero[4] = {0, 0, 0, 0};
  uint64_t k[4], nm1[4], kk[5], k3[5];
  uint64_t XA[4], YA[4], XB[4], YB[4], z[4], t[4];

  scalar_reduce(k, scalar);
  vli_sub(nm1, curve_n, (const uint64_t[4]){1, 0, 0, 0});
  uint64_t is_zero = vli_equal_mask(k, zero);
  uint64_t is_nm1 = vli_equal_mask(k, nm1);

  sm2_u128 c2 = 0, c3 = 0;
  for (int i = 0; i < 4; i++) {
    c2 += (sm2_u128)k[i] + n_times2[i];
    c3 += (sm2_u128)k[i] + n_times3[i];
    kk[i] = (uint64_t)c2;
    k3[i] = (uint64_t)c3;
    c2 >>= 64;
    c3 >>= 64;
  }
  kk[4] = (uint64_t)c2 + n_times2[4];
  k3[4] = (uint64_t)c3 + n_times3[4];
  uint64_t use3 = sm2_mask(((kk[4] >> 1) & 1) ^ 1);
  for (int i = 0; i < 5; i++) kk[i] ^= use3 & (kk[i] ^ k3[i]);

  /* Start: B = 2P, A = P over one Z (bit 257 of the scalar is 1). */
  vli_set(z, (const uint64_t[4]){1, 0, 0, 0});
  if (initialZ != NULL && !vli_isZero(initialZ)) vli_set(z, initialZ);
  vli_set(XB, point->x);
  vli_set(YB, point->y);
  apply_z(XB, YB, z);
  EccPoint_double_jacobian(XB, YB, z);
  vli_set(XA, point->x);
  vli_set(YA, point->y);
  apply_z(XA, YA, z);

  /* A holds R[b] and B holds R[1 - b] for the bit b just used; "swapped"
  ** records whether A currently holds R1. */
  uint64_t swapped = 0;
  for (int i = 256; i >= 1; i--) {
    uint64_t b = (kk[i / 64] >> (i % 64)) & 1;
    point_cswap(XA, YA, XB, YB, sm2_mask(swapped ^ b));
    swapped = b;
    XYcZ_addC(XA, YA, XB, YB);
    XYcZ_add(XB, YB, XA, YA);
  }
  uint64_t b = kk[0] & 1;
  point_cswap(XA, YA, XB, YB, sm2_mask(swapped ^ b));
  XYcZ_addC(XA, YA, XB, YB);

  /* Now A = R[b] - R[1 - b] = +-P. Its coordinates give the common Z
  ** without a second inversion: 1/Z = (X1 - X0) * Y_b * xP, inverted, times
  ** yP * X_b, where X1 - X0 is X_A - X_B when b = 1 and X_B - X_A else. */
  mod_sub(z, XA, XB);
  mod_sub(t, XB, XA);
  vli_cmov(z, t, sm2_mask(b ^ 1));
  mod_mult(z, z, YA);
  mod_mult(z, z, point->x);
  vli_modInv(z, z, curve_p);
  mod_mult(z, z, point->y);
  mod_mult(z, z, XA);

  XYcZ_add(XB, YB, XA, YA);                 /* A = R[b] (final), B = R[1 - b] */
  point_cswap(XA, YA, XB, YB, sm2_mask(b)); /* A = R0 = k P */
  apply_z(XA, YA, z);

  /* k = 0: the point at infinity; k = n - 1: -P. */
  mod_sub(t, curve_p, point->y);
  vli_cmov(XA, point->x, is_nm1);
  vli_cmov(YA, t, is_nm1);
  vli_cmov(XA, zero, is_zero);
  vli_cmov(YA, zero, is_zero);
  vli_set(result->x, XA);
  vli_set(result->y, YA);

  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(kk, sizeof(kk));
  OPENSSL_cleanse(k3, sizeof(k3));
  OPENSSL_cleanse(XA, sizeof(XA));
  OPENSSL_cleanse(YA, sizeof(YA));
  OPENSSL_cleanse(XB, sizeof(XB));
  OPENSSL_cleanse(YB, sizeof(YB));
  OPENSSL_cleanse(z, sizeof(z));
  OPENSSL_cleanse(t, sizeof(t));
}

void EccPoint_mult(EccPoint *result, const EccPoint *point, const uint64_t scalar[4], const uint64_t *initialZ) {
  if (!vli_isZero(point->x)) {
    ladder(result, point, scalar, initialZ);
    return;
  }
  /* The Z recovery multiplies by xP, so a point with x = 0 (the curve has
  ** two) goes through k P = k (P + G) - k G; whether x is 0 is public. */
  EccPoint q, kq, kg;
  EccPoint_add_affine(&q, point, &curve_G);
  ladder(&kq, &q, scalar, initialZ);
  ladder(&kg, &curve_G, scalar, initialZ);
  if (!vli_isZero(kg.y)) mod_sub(kg.y, curve_p, kg.y);
  EccPoint_add_affine(result, &kq, &kg);
  OPENSSL_cleanse(&kq, sizeof(kq));
  OPENSSL_cleanse(&kg, sizeof(kg));
}

/* ---- Public-data arithmetic (variable time) ---- */

static int point_is_infinity(const EccPoint *p) { return vli_isZero(p->x) && vli_isZero(p->y); }

/* (X, Y, Z) += (x2, y2) affine, Z = 0 standing for the point at infinity. */
static void jacobian_add_affine(uint64_t X[4], uint64_t Y[4], uint64_t Z[4], const EccPoint *q) {
  if (vli_isZero(Z)) {
    vli_set(X, q->x);
    vli_set(Y, q->y);
    vli_set(Z, (const uint64_t[4]){1, 0, 0, 0});
    return;
  }
  uint64_t z2[4], u2[4], s2[4], h[4], r[4], h2[4], h3[4], u1h2[4], t[4];
  mod_square(z2, Z);
  mod_mult(u2, q->x, z2);
  mod_mult(s2, q->y, z2);
  mod_mult(s2, s2, Z);
  mod_sub(h, u2, X);
  mod_sub(r, s2, Y);
  if (vli_isZero(h)) {
    if (vli_isZero(r)) {
      EccPoint_double_jacobian(X, Y, Z);
    } else {
      for (int i = 0; i < 4; i++) Z[i] = 0;
    }
    return;
  }
  mod_square(h2, h);
  mod_mult(h3, h2, h);
  mod_mult(u1h2, X, h2);
  mod_mult(Z, Z, h);
  mod_square(X, r);
  mod_sub(X, X, h3);
  mod_sub(X, X, u1h2);
  mod_sub(X, X, u1h2);
  mod_sub(t, u1h2, X);
  mod_mult(t, r, t);
  mod_mult(h3, Y, h3);
  mod_sub(Y, t, h3);
}

static void jacobian_to_affine(EccPoint *result, const uint64_t X[4], const uint64_t Y[4], const uint64_t Z[4]) {
  if (vli_isZero(Z)) {
    for (int i = 0; i < 4; i++) result->x[i] = result->y[i] = 0;
    return;
  }
  uint64_t zi[4], zi2[4];
  vli_modInv(zi, Z, curve_p);
  mod_square(zi2, zi);
  mod_mult(result->x, X, zi2);
  mod_mult(zi2, zi2, zi);
  mod_mult(result->y, Y, zi2);
}

void EccPoint_add_affine(EccPoint *result, const EccPoint *p, const EccPoint *q) {
  if (point_is_infinity(p)) {
    *result = *q;
    return;
  }
  if (point_is_infinity(q)) {
    *result = *p;
    return;
  }
  uint64_t X[4], Y[4], Z[4] = {1, 0, 0, 0};
  vli_set(X, p->x);
  vli_set(Y, p->y);
  jacobian_add_affine(X, Y, Z, q);
  jacobian_to_affine(result, X, Y, Z);
}

/* u1 G + u2 Q by simultaneous double-and-add over the bits of both. */
void EccPoint_mult_public2(EccPoint *result, const uint64_t u1[4], const uint64_t u2[4], const EccPoint *q) {
  EccPoint table[4];
  table[1] = curve_G;
  table[2] = *q;
  EccPoint_add_affine(&table[3], &curve_G, q);

  uint64_t X[4] = {0}, Y[4] = {0}, Z[4] = {0};
  unsigned bits1 = vli_numBits(u1), bits2 = vli_numBits(u2);
  int top = (int)(bits1 > bits2 ? bits1 : bits2) - 1;
  for (int i = top; i >= 0; i--) {
    EccPoint_double_jacobian(X, Y, Z);
    unsigned idx = (unsigned)((u1[i / 64] >> (i % 64)) & 1) | (unsigned)(((u2[i / 64] >> (i % 64)) & 1) << 1);
    if (idx != 0 && !point_is_infinity(&table[idx])) jacobian_add_affine(X, Y, Z, &table[idx]);
  }
  jacobian_to_affine(result, X, Y, Z);
}

/* ---- Curve checks ---- */

/* rhs = (x^2 + a) x + b mod p. */
static void curve_rhs(uint64_t rhs[4], const uint64_t x[4]) {
  mod_square(rhs, x);
  mod_add(rhs, rhs, curve_a);
  mod_mult(rhs, rhs, x);
  mod_add(rhs, rhs, curve_b);
}

int EccPoint_is_on_curve(const EccPoint *point) {
  uint64_t lhs[4], rhs[4];
  mod_square(lhs, point->y);
  curve_rhs(rhs, point->x);
  if (vli_cmp(lhs, rhs) != 0) {
    puts("not on curve: y^2 == x^3 + ax + b");
    return 0;
  }
  return 1;
}

int ecc_valid_public_key(const EccPoint *pub) {
  if (point_is_infinity(pub)) return 0;
  if (vli_cmp(pub->x, curve_p) >= 0 || vli_cmp(pub->y, curve_p) >= 0) return 0;
  uint64_t lhs[4], rhs[4];
  mod_square(lhs, pub->y);
  curve_rhs(rhs, pub->x);
  return vli_cmp(lhs, rhs) == 0;
}
