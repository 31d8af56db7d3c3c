/*
** The SM2 recommended curve (GB/T 32918.5), number helpers, scalars modulo
** the group order n and inversion by Fermat's little theorem.
*/
#include "sm2_internal.h"

const uint64_t curve_p[4] = {0xffffffffffffffffu, 0xffffffff00000000u, 0xffffffffffffffffu, 0xfffffffeffffffffu};
const uint64_t curve_a[4] = {0xfffffffffffffffcu, 0xffffffff00000000u, 0xffffffffffffffffu, 0xfffffffeffffffffu};
const uint64_t curve_b[4] = {0xddbcbd414d940e93u, 0xf39789f515ab8f92u, 0x4d5a9e4bcf6509a7u, 0x28e9fa9e9d9f5e34u};
const uint64_t curve_n[4] = {0x53bbf40939d54123u, 0x7203df6b21c6052bu, 0xffffffffffffffffu, 0xfffffffeffffffffu};
const EccPoint curve_G = {{0x715a4589334c74c7u, 0x8fe30bbff2660be1u, 0x5f9904466a39c994u, 0x32c4ae2c1f198119u},
                          {0x02df32e52139f0a0u, 0xd0a9877cc62a4740u, 0x59bdcee36b692153u, 0xbc3736a2f4f6779cu}};

/* clang-format off */
const unsigned char curve_abG_bytes[128] = {
    /* a */
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
    /* b */
    0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f, 0x5e, 0x34, 0x4d, 0x5a, 0x9e, 0x4b, 0xcf, 0x65, 0x09, 0xa7,
    0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab, 0x8f, 0x92, 0xdd, 0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93,
    /* xG */
    0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04, 0x46, 0x6a, 0x39, 0xc9, 0x94,
    0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66, 0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7,
    /* yG */
    0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce, 0xe3, 0x6b, 0x69, 0x21, 0x53,
    0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a, 0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};
/* clang-format on */

/* Montgomery constants modulo n: -n^-1 mod 2^64 and 2^512 mod n. */
static const uint64_t n_inv64 = 0x327f9e8872350975u;
static const uint64_t n_rr[4] = {0x901192af7c114f20u, 0x3464504ade6fa2fau, 0x620fc84c3affe0d4u, 0x1eb5e412a22b3d3bu};

/* Compares from the most significant limb down and returns at the first limb that differs, so its
   running time depends on the values, unlike vli_equal_mask; the result is 1, -1 or 0. */
int vli_cmp(const uint64_t a[4], const uint64_t b[4]) {
  for (int i = 3; i >= 0; i--) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

int vli_isZero(const uint64_t a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

/* Gives the bit length as 64*i + 64 - clz for the highest non-zero limb i; for example {5,0,0,0}
   gives 0 + 64 - 61 = 3. Zero returns 0 before __builtin_clzll, which is undefined for 0, can be
   reached. */
unsigned vli_numBits(const uint64_t a[4]) {
  for (int i = 3; i >= 0; i--)
    if (a[i] != 0) return (unsigned)(64 * i + 64 - __builtin_clzll(a[i]));
  return 0;
}

/* d is the OR of the limb differences, so (d | -d) >> 63 is 1 for unequal inputs; the XOR turns
   equality into 1 before sm2_mask. */
uint64_t vli_equal_mask(const uint64_t a[4], const uint64_t b[4]) {
  uint64_t d = (a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]);
  /* d | -d has its top bit set exactly when d != 0. */
  return sm2_mask(((d | ((uint64_t)0 - d)) >> 63) ^ 1);
}

/* Limb i comes from the 8 bytes ending 8*i from the end, each read most significant byte first, so
   bytes[24..31] become limb 0 and bytes[0..7] become limb 3. */
void _ecc_bytes2native(uint64_t native[4], const unsigned char bytes[32]) {
  for (int i = 0; i < 4; i++) {
    const unsigned char *p = bytes + 32 - 8 * (i + 1);
    uint64_t v = 0;
    for (int j = 0; j < 8; j++) v = (v << 8) | p[j];
    native[i] = v;
  }
}

void _ecc_native2bytes(unsigned char bytes[32], const uint64_t native[4]) {
  for (int i = 0; i < 4; i++) {
    unsigned char *p = bytes + 32 - 8 * (i + 1);
    for (int j = 0; j < 8; j++) p[j] = (unsigned char)(native[i] >> (56 - 8 * j));
  }
}

/* One subtraction is enough because n's top limb exceeds 2^63, which puts every 256-bit a below
   2n. The value a - n is kept only when there is no borrow, that is when a >= n. */
void scalar_reduce(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t[4];
  uint64_t borrow = vli_sub(t, a, curve_n);
  vli_set(r, a);
  vli_cmov(r, t, sm2_mask(borrow ^ 1));
}

/* For a, b < n, the sum is reduced when it carried past 2^256 or when r - n did not borrow. */
void scalar_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  uint64_t carry = vli_add(r, a, b);
  uint64_t borrow = vli_sub(t, r, curve_n);
  vli_cmov(r, t, sm2_mask(carry | (borrow ^ 1)));
}

/* On a borrow (a < b), adding n to the wrapped difference gives the true result; the carry out of
   that add cancels the borrow and is dropped. */
void scalar_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  uint64_t borrow = vli_sub(r, a, b);
  vli_add(t, r, curve_n);
  vli_cmov(r, t, sm2_mask(borrow));
}

/* Montgomery product a * b / 2^256 mod n for a < 2^256, b < n. */
static void mont_mult_n(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  /* Each outer round adds a[i]*b into t, then adds m*n to zero the low limb and shifts t down one
     limb, dividing by 2^64. Four rounds divide by 2^256 = R. */
  uint64_t t[6] = {0};
  for (int i = 0; i < 4; i++) {
    sm2_u128 c = 0;
    for (int j = 0; j < 4; j++) {
      c += (sm2_u128)a[i] * b[j] + t[j];
      t[j] = (uint64_t)c;
      c >>= 64;
    }
    c += t[4];
    t[4] = (uint64_t)c;
    t[5] = (uint64_t)(c >> 64);

    /* m = t[0] * (-n^-1) mod 2^64 makes t + m*n divisible by 2^64, so only the carry out of limb 0
       is kept. */
    uint64_t m = t[0] * n_inv64;
    c = ((sm2_u128)m * curve_n[0] + t[0]) >> 64;
    for (int j = 1; j < 4; j++) {
      c += (sm2_u128)m * curve_n[j] + t[j];
      t[j - 1] = (uint64_t)c;
      c >>= 64;
    }
    c += t[4];
    t[3] = (uint64_t)c;
    t[4] = t[5] + (uint64_t)(c >> 64);
  }
  /* t < 2n: subtract n once when t[4] is set or t >= n. */
  uint64_t s[4];
  uint64_t borrow = vli_sub(s, t, curve_n);
  vli_set(r, t);
  vli_cmov(r, s, sm2_mask((t[4] & 1) | (borrow ^ 1)));
}

/* The first product gives ab/R; multiplying by R^2 and dividing by R leaves ab mod n. This needs b
   < n, as mont_mult_n requires. */
void vli_modMult(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  mont_mult_n(t, a, b);    /* a b / R */
  mont_mult_n(r, t, n_rr); /* a b */
}

/* a^(n-2) mod n with a fixed 4-bit window; the exponent is public. */
static void scalar_inv(uint64_t r[4], const uint64_t a[4]) {
  static const uint64_t one[4] = {1, 0, 0, 0};
  uint64_t e[4], table[16][4], x[4];
  /* By Fermat, a^(n-2) is a's inverse modulo the prime n. */
  vli_sub(e, curve_n, (const uint64_t[4]){2, 0, 0, 0});

  /* table[k] = a^k * R for k in 0..15, where table[0] = R is one in Montgomery form. */
  mont_mult_n(table[1], a, n_rr);   /* a R */
  mont_mult_n(table[0], one, n_rr); /* R */
  for (int i = 2; i < 16; i++) mont_mult_n(table[i], table[i - 1], table[1]);

  /* The top nibble (bits 252-255) seeds x. Each of the remaining 63 nibbles takes four squarings
     and one table product. */
  vli_set(x, table[e[3] >> 60]);
  for (int nibble = 62; nibble >= 0; nibble--) {
    for (int s = 0; s < 4; s++) mont_mult_n(x, x, x);
    /* Nibble k sits in limb k/16 at shift 4*(k%16); nibble 62, for example, is limb 3 >> 56. */
    unsigned d = (unsigned)(e[nibble / 16] >> (4 * (nibble % 16))) & 15;
    mont_mult_n(x, x, table[d]);
  }
  /* Multiplying by plain 1 divides by R, which returns the result to ordinary form. */
  mont_mult_n(r, x, one);
}

/* times must be at least 1, because one squaring is always done. */
static void mod_square_n(uint64_t r[4], const uint64_t a[4], int times) {
  mod_square(r, a);
  for (int i = 1; i < times; i++) mod_square(r, r);
}

/* a^(p-2) mod p. The exponent, from the top, is 31 ones, a zero, 128 ones,
** 32 zeros, 62 ones, a zero and a one; x_k below is a^(2^k - 1). */
static void field_inv(uint64_t r[4], const uint64_t a[4]) {
  /* Each squaring shifts the exponent left one bit and each product fills the freed low bits. For
     example, x15 = x12^8 * x3 gives (2^12-1)*8 + 7 = 2^15-1, and x64 = x62^4 * x2 gives 2^64-1. */
  uint64_t x2[4], x3[4], x6[4], x12[4], x15[4], x30[4], x31[4], x62[4], x64[4], x128[4], t[4];
  mod_square(t, a);
  mod_mult(x2, t, a);
  mod_square(t, x2);
  mod_mult(x3, t, a);
  mod_square_n(t, x3, 3);
  mod_mult(x6, t, x3);
  mod_square_n(t, x6, 6);
  mod_mult(x12, t, x6);
  mod_square_n(t, x12, 3);
  mod_mult(x15, t, x3);
  mod_square_n(t, x15, 15);
  mod_mult(x30, t, x15);
  mod_square(t, x30);
  mod_mult(x31, t, a);
  mod_square_n(t, x31, 31);
  mod_mult(x62, t, x31);
  mod_square_n(t, x62, 2);
  mod_mult(x64, t, x2);
  mod_square_n(t, x64, 64);
  mod_mult(x128, t, x64);

  mod_square(t, x31); /* 31 ones, 0 */
  mod_square_n(t, t, 128);
  mod_mult(t, t, x128);   /* 128 ones */
  mod_square_n(t, t, 32); /* 32 zeros */
  mod_square_n(t, t, 62);
  mod_mult(t, t, x62); /* 62 ones */
  mod_square(t, t);    /* 0 */
  mod_square(t, t);
  mod_mult(r, t, a); /* 1 */
}

/* Only m equal to curve_p takes the field chain; any other m is inverted modulo n. An input of 0
   yields 0 in both paths. */
void vli_modInv(uint64_t r[4], const uint64_t a[4], const uint64_t m[4]) {
  if (vli_cmp(m, curve_p) == 0)
    field_inv(r, a);
  else
    scalar_inv(r, a);
}
