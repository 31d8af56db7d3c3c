/*
 * Builds the twiddle tables at compile time from the root 17 and pins sample entries with
 * static_asserts. ntt runs butterflies from length 128 down to 2 without reducing, taking zetas
 * from index 1 onward. invntt runs from length 2 up to 128, Barrett-reducing the sums and scaling
 * by the last table entry at the end. basemul multiplies the degree-one pairs left after the
 * transform.
 */
#include "ntt.h"

#include "reduce.h"

namespace kyber {
namespace {

constexpr int kRootOfUnity = 17;

// Reverses the low 7 bits: 1 becomes 64 and 3 becomes 96.
constexpr unsigned bitrev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// kMont * 17^e mod q, in [0, q).
constexpr int16_t mont_power(unsigned e) {
  int32_t x = kMont;
  // Reduced after every step, so x stays below q and each product stays small enough for 32 bits.
  for (unsigned i = 0; i < e; ++i) x = x * kRootOfUnity % kQ;
  return static_cast<int16_t>(x);
}

constexpr std::array<int16_t, 128> make_zetas() {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = mont_power(bitrev7(i));
  return z;
}

constexpr std::array<int16_t, 128> make_zetas_inv() {
  std::array<int16_t, 128> z{};
  unsigned k = 0;
  // i runs 64, 32, ..., 1, filling 64 + 32 + ... + 1 = 127 entries; since 17^128 is -1 mod q, the
  // negation turns 17^(128 - b) into the inverse of 17^b.
  for (unsigned i = 64; i >= 1; i >>= 1)
    for (unsigned j = i; j < 2 * i; ++j)
      z[k++] = static_cast<int16_t>((kQ - mont_power(128 - bitrev7(j))) % kQ);
  // The one slot the loop does not reach holds the final scaling factor.
  z[127] = static_cast<int16_t>(kMont * (kMont * (kQ - 1) * ((kQ - 1) / 128) % kQ) % kQ);
  return z;
}

}  // namespace

constexpr std::array<int16_t, 128> kZetas = make_zetas();
constexpr std::array<int16_t, 128> kZetasInv = make_zetas_inv();
// A change in how the tables are built fails the build instead of changing the results.
static_assert(kZetas[0] == 2285 && kZetas[1] == 2571 && kZetas[127] == 1628);
static_assert(kZetasInv[0] == 1701 && kZetasInv[127] == 1441);

const std::array<int16_t, 128> zetas = kZetas;
const std::array<int16_t, 128> zetas_inv = kZetasInv;

void ntt(int16_t r[256]) {
  // Index 0 is never used; the levels use 1 + 2 + ... + 64 = 127 zetas.
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

void invntt(int16_t r[256]) {
  unsigned k = 0;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetasInv[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        // The sums are reduced at every level, and the differences are brought back by the
        // Montgomery multiply by zeta.
        r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<int16_t>(t - r[j + len]));
      }
    }
  }
  // Applies the final scaling entry to all 256 coefficients.
  for (unsigned j = 0; j < 256; ++j) r[j] = fqmul(r[j], kZetasInv[127]);
}

void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
  // In Z_q[X]/(X^2 - zeta): r0 = a1·b1·zeta + a0·b0 and r1 = a0·b1 + a1·b0, each product by
  // Montgomery multiplication.
  r[0] = fqmul(fqmul(a[1], b[1]), zeta);
  r[0] = static_cast<int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = fqmul(a[0], b[1]);
  r[1] = static_cast<int16_t>(r[1] + fqmul(a[1], b[0]));
}

}  // namespace kyber
