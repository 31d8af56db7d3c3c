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

extern const uint64_t curve_p[4];
extern const uint64_t curve_n[4];
extern const uint64_t curve_b[4];

/* All ones when flag is 1, zero when flag is 0. */
static inline uint64_t sm2_mask(uint64_t flag) { return (uint64_t)0 - flag; }

/* r = mask ? a : r */
static inline void vli_cmov(uint64_t r[4], const uint64_t a[4], uint64_t mask) {
  for (int i = 0; i < 4; i++) r[i] ^= mask & (r[i] ^ a[i]);
}

static inline void vli_set(uint64_t r[4], const uint64_t a[4]) {
  for (int i = 0; i < 4; i++) r[i] = a[i];
}

/* r = a + b, returns the carry out of bit 256. */
static inline uint64_t vli_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  sm2_u128 t = 0;
  for (int i = 0; i < 4; i++) {
    t += (sm2_u128)a[i] + b[i];
    r[i] = (uint64_t)t;
    t >>= 64;
  }
  return (uint64_t)t;
}

/* r = a - b, returns the borrow (1 when a < b). */
static inline uint64_t vli_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    sm2_u128 t = (sm2_u128)a[i] - b[i] - borrow;
    r[i] = (uint64_t)t;
    borrow = (uint64_t)(t >> 64) & 1;
  }
  return borrow;
}

/* 512-bit product r = a * b. */
static inline void vli_mult(uint64_t r[8], const uint64_t a[4], const uint64_t b[4]) {
  for (int i = 0; i < 8; i++) r[i] = 0;
  for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; j++) {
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
  for (int i = 0; i < 3; i++) {
    uint64_t carry = 0;
    for (int j = i + 1; j < 4; j++) {
      sm2_u128 t = (sm2_u128)a[i] * a[j] + c[i + j] + carry;
      c[i + j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
    c[i + 4] = carry;
  }
  uint64_t top = 0;
  for (int i = 0; i < 8; i++) {
    uint64_t v = c[i];
    c[i] = (v << 1) | top;
    top = v >> 63;
  }
  sm2_u128 t = 0;
  for (int i = 0; i < 4; i++) {
    sm2_u128 d = (sm2_u128)a[i] * a[i];
    t += (sm2_u128)c[2 * i] + (uint64_t)d;
    r[2 * i] = (uint64_t)t;
    t >>= 64;
    t += (sm2_u128)c[2 * i + 1] + (uint64_t)(d >> 64);
    r[2 * i + 1] = (uint64_t)t;
    t >>= 64;
  }
}

/* Propagates signed 32-bit column sums s[0..7] into eight 32-bit words w
** and returns what is carried out of bit 256 (signed). */
static inline int64_t sm2_columns(uint32_t w[8], const int64_t s[8]) {
  int64_t acc = 0;
  for (int i = 0; i < 8; i++) {
    acc += s[i];
    w[i] = (uint32_t)acc;
    acc >>= 32; /* arithmetic shift: the carry keeps its sign */
  }
  return acc;
}

/* r = c mod p for a 512-bit c, fully reduced.
**
** With c read as 32-bit words c0..c15, each 2^(32i) for i >= 8 is folded
** through 2^256 = 2^224 + 2^96 - 2^64 + 1 (mod p) into small signed
** multiples of the words c8..c15 per column. The columns are carried into
** a 256-bit value plus a signed top t in [-1, 14]; t * 2^256 is folded the
** same way, leaving a top in {-1, 0, 1}, which one masked addition or
** subtraction of p settles. */
static inline void vli_mmod_fast(uint64_t r[4], const uint64_t c[8]) {
  int64_t w[16];
  for (int i = 0; i < 8; i++) {
    w[2 * i] = (int64_t)(uint32_t)c[i];
    w[2 * i + 1] = (int64_t)(c[i] >> 32);
  }
  int64_t s[8];
  s[0] = w[0] + w[8] + w[9] + w[10] + w[11] + w[12] + 2 * (w[13] + w[14] + w[15]);
  s[1] = w[1] + w[9] + w[10] + w[11] + w[12] + w[13] + 2 * (w[14] + w[15]);
  s[2] = w[2] - (w[8] + w[9] + w[13] + w[14]);
  s[3] = w[3] + w[8] + w[11] + w[12] + 2 * w[13] + w[14] + w[15];
  s[4] = w[4] + w[9] + w[12] + w[13] + 2 * w[14] + w[15];
  s[5] = w[5] + w[10] + w[13] + w[14] + 2 * w[15];
  s[6] = w[6] + w[11] + w[14] + w[15];
  s[7] = w[7] + w[8] + w[9] + w[10] + w[11] + 2 * (w[12] + w[13] + w[14]) + 3 * w[15];

  uint32_t o[8];
  int64_t top = sm2_columns(o, s);
  for (int i = 0; i < 8; i++) s[i] = o[i];
  s[0] += top;
  s[2] -= top;
  s[3] += top;
  s[7] += top;
  top = sm2_columns(o, s);

  uint64_t v[4], plus[4], minus[4];
  for (int i = 0; i < 4; i++) v[i] = (uint64_t)o[2 * i] | ((uint64_t)o[2 * i + 1] << 32);
  vli_add(plus, v, curve_p);
  uint64_t below_p = vli_sub(minus, v, curve_p);
  /* top -1: the value is v - 2^256, add p. top 1: v + 2^256, subtract p
  ** (mod 2^256 the same as v - p). top 0: subtract p unless v < p. */
  uint64_t use_plus = sm2_mask((uint64_t)(top < 0));
  uint64_t use_minus = sm2_mask((uint64_t)(top > 0) | ((uint64_t)(top == 0) & (below_p ^ 1)));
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
  for (int i = 0; i < 4; i++) pm[i] = curve_p[i] & m;
  uint64_t carry = vli_add(t, a, pm);
  for (int i = 0; i < 3; i++) r[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r[3] = (t[3] >> 1) | (carry << 63);
}

#endif
