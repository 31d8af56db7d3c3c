/*
** Arithmetic modulo the SM2 prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1 on
** four 64-bit limbs, least significant first. Every function here runs in
** time independent of the values: carries and borrows become masks, never
** branches. Inputs and outputs of the mod_* functions lie in [0, p).
*/
#ifndef KELVO_TOOL_SM2_FIELD_H
#define KELVO_TOOL_SM2_FIELD_H

#include <stdint.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "native SM2 numbers are four little-endian 64-bit limbs"
#endif

typedef unsigned __int128 sm2_u128;

/* The limb loops below are short and fixed; unrolled, their carries stay
** in registers (the optimiser does not unroll them at -O2 by itself). */

extern const uint64_t curve_p[4];
extern const uint64_t curve_n[4];
extern const uint64_t curve_b[4];

/* All ones when flag is 1, zero when flag is 0. */
static inline uint64_t sm2_mask(uint64_t flag) { return (uint64_t)0 - flag; }

/* r = mask ? a : r */
static inline void vli_cmov(uint64_t r[4], const uint64_t a[4], uint64_t mask) {
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) r[i] ^= mask & (r[i] ^ a[i]);
}

static inline void vli_set(uint64_t r[4], const uint64_t a[4]) {
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) r[i] = a[i];
}

/* r = a + b, returns the carry out of bit 256. */
static inline uint64_t vli_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  sm2_u128 t = 0;
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) {
    t += (sm2_u128)a[i] + b[i];
    r[i] = (uint64_t)t;
    t >>= 64;
  }
  return (uint64_t)t;
}

/* r = a - b, returns the borrow (1 when a < b). */
static inline uint64_t vli_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t borrow = 0;
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) {
    sm2_u128 t = (sm2_u128)a[i] - b[i] - borrow;
    r[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  return borrow;
}

/* 512-bit product r = a * b. */
static inline void vli_mult(uint64_t r[8], const uint64_t a[4], const uint64_t b[4]) {
  _Pragma("GCC unroll 8") for (int i = 0; i < 8; i++) r[i] = 0;
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    _Pragma("GCC unroll 8") for (int j = 0; j < 4; j++) {
      sm2_u128 t = (sm2_u128)a[i] * b[j] + r[i + j] + carry;
      r[i + j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
    r[i + 4] = carry;
  }
}

/* 512-bit square: each cross product once, doubled, plus the diagonal. */
static inline void vli_square(uint64_t r[8], const uint64_t a[4]) {
  uint64_t c[8] = {0};
  _Pragma("GCC unroll 8") for (int i = 0; i < 3; i++) {
    uint64_t carry = 0;
    _Pragma("GCC unroll 8") for (int j = i + 1; j < 4; j++) {
      sm2_u128 t = (sm2_u128)a[i] * a[j] + c[i + j] + carry;
      c[i + j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
    c[i + 4] = carry;
  }
  uint64_t top = 0;
  _Pragma("GCC unroll 8") for (int i = 0; i < 8; i++) {
    uint64_t v = c[i];
    c[i] = (v << 1) | top;
    top = v >> 63;
  }
  sm2_u128 t = 0;
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) {
    sm2_u128 d = (sm2_u128)a[i] * a[i];
    t += (sm2_u128)c[2 * i] + (uint64_t)d;
    r[2 * i] = (uint64_t)t;
    t >>= 64;
    t += (sm2_u128)c[2 * i + 1] + (uint64_t)(d >> 64);
    r[2 * i + 1] = (uint64_t)t;
    t >>= 64;
  }
}

typedef __int128 sm2_i128;

/* r = c mod p for a 512-bit c, fully reduced.
**
** With c read as 32-bit words c0..c15, each 2^(32i) for i >= 8 is folded
** through 2^256 = 2^224 + 2^96 - 2^64 + 1 (mod p) into small signed
** multiples of the words c8..c15 per 32-bit column. Pairs of columns make
** four signed 64-bit limbs, carried into a 256-bit value v plus a signed
** top t in [-1, 14]. t * 2^256 = t * (2^224 + 2^96 - 2^64 + 1), whose limbs
** are (t, t * (2^32 - 1), 0, t * 2^32), is folded the same way, leaving a
** top in {-1, 0, 1}, which one masked addition or subtraction of p settles. */
static inline void vli_mmod_fast(uint64_t r[4], const uint64_t c[8]) {
  const int64_t w8 = (int64_t)(uint32_t)c[4], w9 = (int64_t)(c[4] >> 32);
  const int64_t w10 = (int64_t)(uint32_t)c[5], w11 = (int64_t)(c[5] >> 32);
  const int64_t w12 = (int64_t)(uint32_t)c[6], w13 = (int64_t)(c[6] >> 32);
  const int64_t w14 = (int64_t)(uint32_t)c[7], w15 = (int64_t)(c[7] >> 32);

  /* Column sums of the folded high words, columns 0 to 7. */
  const int64_t s0 = w8 + w9 + w10 + w11 + w12 + 2 * (w13 + w14 + w15);
  const int64_t s1 = w9 + w10 + w11 + w12 + w13 + 2 * (w14 + w15);
  const int64_t s2 = -(w8 + w9 + w13 + w14);
  const int64_t s3 = w8 + w11 + w12 + 2 * w13 + w14 + w15;
  const int64_t s4 = w9 + w12 + w13 + 2 * w14 + w15;
  const int64_t s5 = w10 + w13 + w14 + 2 * w15;
  const int64_t s6 = w11 + w14 + w15;
  const int64_t s7 = w8 + w9 + w10 + w11 + 2 * (w12 + w13 + w14) + 3 * w15;

  /* The low half plus the columns, two per limb (s * 2^32 as a product:
  ** a left shift of a negative value would be undefined). */
  const sm2_i128 two32 = (sm2_i128)1 << 32;
  sm2_i128 acc = (sm2_i128)c[0] + s0 + (sm2_i128)s1 * two32;
  uint64_t v0 = (uint64_t)acc;
  acc >>= 64; /* arithmetic shift: the carry keeps its sign */
  acc += (sm2_i128)c[1] + s2 + (sm2_i128)s3 * two32;
  uint64_t v1 = (uint64_t)acc;
  acc >>= 64;
  acc += (sm2_i128)c[2] + s4 + (sm2_i128)s5 * two32;
  uint64_t v2 = (uint64_t)acc;
  acc >>= 64;
  acc += (sm2_i128)c[3] + s6 + (sm2_i128)s7 * two32;
  uint64_t v3 = (uint64_t)acc;
  const int64_t top = (int64_t)(acc >> 64);

  acc = (sm2_i128)v0 + top;
  v0 = (uint64_t)acc;
  acc >>= 64;
  acc += (sm2_i128)v1 + (sm2_i128)top * 0xffffffff;
  v1 = (uint64_t)acc;
  acc >>= 64;
  acc += (sm2_i128)v2;
  v2 = (uint64_t)acc;
  acc >>= 64;
  acc += (sm2_i128)v3 + (sm2_i128)top * two32;
  v3 = (uint64_t)acc;
  const int64_t top2 = (int64_t)(acc >> 64);

  uint64_t v[4] = {v0, v1, v2, v3}, plus[4], minus[4];
  vli_add(plus, v, curve_p);
  uint64_t below_p = vli_sub(minus, v, curve_p);
  /* top -1: the value is v - 2^256, add p. top 1: v + 2^256, subtract p
  ** (mod 2^256 the same as v - p). top 0: subtract p unless v < p. */
  uint64_t use_plus = sm2_mask((uint64_t)(top2 < 0));
  uint64_t use_minus = sm2_mask((uint64_t)(top2 > 0) | ((uint64_t)(top2 == 0) & (below_p ^ 1)));
  vli_cmov(v, plus, use_plus);
  vli_cmov(v, minus, use_minus);
  vli_set(r, v);
}

static inline void mod_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  uint64_t carry = vli_add(r, a, b);
  uint64_t borrow = vli_sub(t, r, curve_p);
  vli_cmov(r, t, sm2_mask(carry | (borrow ^ 1)));
}

static inline void mod_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  uint64_t borrow = vli_sub(r, a, b);
  vli_add(t, r, curve_p);
  vli_cmov(r, t, sm2_mask(borrow));
}

static inline void mod_mult(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t product[8];
  vli_mult(product, a, b);
  vli_mmod_fast(r, product);
}

static inline void mod_square(uint64_t r[4], const uint64_t a[4]) {
  uint64_t product[8];
  vli_square(product, a);
  vli_mmod_fast(r, product);
}

/* r = a / 2 mod p: add p to an odd value first (the carry becomes bit 255). */
static inline void mod_half(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t[4], pm[4];
  uint64_t m = sm2_mask(a[0] & 1);
  _Pragma("GCC unroll 8") for (int i = 0; i < 4; i++) pm[i] = curve_p[i] & m;
  uint64_t carry = vli_add(t, a, pm);
  _Pragma("GCC unroll 8") for (int i = 0; i < 3; i++) r[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r[3] = (t[3] >> 1) | (carry << 63);
}

#endif
