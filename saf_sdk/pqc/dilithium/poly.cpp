/*
 * Per-coefficient operations on 256-coefficient polynomials: modular reduction, addition, NTT
 * wrappers, Montgomery products, rounding and hints, each delegating to reduce.h and rounding.h.
 * The rejection samplers report how many coefficients they wrote, so callers can refill from fresh
 * stream blocks until 256 are set. The encoders shift each signed range to a non-negative one,
 * then write fixed-width bit fields through pqc_bits; those widths give the packed sizes in
 * params.h.
 */
#include "poly.h"

#include <openssl/crypto.h>

#include "kyber/bitpack.h"
#include "ntt.h"
#include "reduce.h"
#include "rounding.h"

namespace dilithium {

void poly_reduce(poly* a) {
  for (auto& x : a->coeffs) x = reduce32(x);
}

void poly_caddq(poly* a) {
  for (auto& x : a->coeffs) x = caddq(x);
}

void poly_add(poly* c, const poly* a, const poly* b) {
  for (int i = 0; i < kN; ++i) c->coeffs[i] = a->coeffs[i] + b->coeffs[i];
}

void poly_sub(poly* c, const poly* a, const poly* b) {
  for (int i = 0; i < kN; ++i) c->coeffs[i] = a->coeffs[i] - b->coeffs[i];
}

void poly_shiftl(poly* a) {
  // Shifting through uint32_t keeps a negative coefficient from being a signed left shift; the
  // product t1 * 2^13 is meant to fit below q.
  for (auto& x : a->coeffs) x = static_cast<int32_t>(static_cast<uint32_t>(x) << kD);
}

void poly_ntt(poly* a) { ntt(a->coeffs); }

void poly_invntt_tomont(poly* a) { invntt_tomont(a->coeffs); }

void poly_pointwise_montgomery(poly* c, const poly* a, const poly* b) {
  // The result is a * b * 2^-32 mod q, in (-q, q), so operands carry a Montgomery factor that the
  // inverse NTT or a later product removes.
  for (int i = 0; i < kN; ++i) c->coeffs[i] = montgomery_reduce(static_cast<int64_t>(a->coeffs[i]) * b->coeffs[i]);
}

void poly_power2round(poly* a1, poly* a0, const poly* a) {
  for (int i = 0; i < kN; ++i) a1->coeffs[i] = power2round(&a0->coeffs[i], a->coeffs[i]);
}

void poly_decompose(poly* a1, poly* a0, const poly* a) {
  for (int i = 0; i < kN; ++i) a1->coeffs[i] = decompose(&a0->coeffs[i], a->coeffs[i]);
}

unsigned poly_make_hint(poly* h, const poly* a0, const poly* a1) {
  unsigned s = 0;
  for (int i = 0; i < kN; ++i) {
    h->coeffs[i] = static_cast<int32_t>(make_hint(a0->coeffs[i], a1->coeffs[i]));
    s += static_cast<unsigned>(h->coeffs[i]);
  }
  return s;
}

void poly_use_hint(poly* b, const poly* a, const poly* h) {
  for (int i = 0; i < kN; ++i) b->coeffs[i] = use_hint(a->coeffs[i], static_cast<unsigned>(h->coeffs[i]));
}

int poly_chknorm(const poly* a, int32_t bound) {
  // Any bound above (q-1)/8 is refused outright, so a caller's too-large bound reports failure and
  // never passes.
  if (bound > (kQ - 1) / 8) return 1;
  for (const int32_t x : a->coeffs) {
    // Absolute value without a branch on the sign.
    const int32_t sign = x >> 31;
    // Example: x = -5 gives sign = -1, sign & -10 = -10, t = -5 + 10 = 5; for x >= 0 sign is 0 and
    // t = x.
    const int32_t t = x - (sign & 2 * x);
    if (t >= bound) return 1;
  }
  return 0;
}

unsigned rej_uniform(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < len && pos + 3 <= buflen) {
    // Three little-endian bytes per candidate; after the 23-bit mask, values 8380417 and above are
    // dropped, so a full pass may fill fewer than len.
    uint32_t t = buf[pos] | static_cast<uint32_t>(buf[pos + 1]) << 8 | static_cast<uint32_t>(buf[pos + 2]) << 16;
    pos += 3;
    t &= 0x7FFFFF;
    if (t < static_cast<uint32_t>(kQ)) a[ctr++] = static_cast<int32_t>(t);
  }
  return ctr;
}

unsigned rej_eta(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < len && pos < buflen) {
    uint32_t t0 = buf[pos] & 0x0F;
    uint32_t t1 = buf[pos++] >> 4;
    // t - 5 * floor(t / 5) for t < 15, the quotient by multiply and shift.
    if (t0 < 15) {
      // Example t0 = 13: 205 * 13 = 2665, >> 10 gives 2, 13 - 10 = 3, coefficient 2 - 3 = -1.
      // Nibbles 15 are rejected so that 0..14 map evenly onto [-2, 2].
      t0 = t0 - (205 * t0 >> 10) * 5;
      a[ctr++] = 2 - static_cast<int32_t>(t0);
    }
    // One byte yields two candidates, so the second needs its own check against len.
    if (t1 < 15 && ctr < len) {
      t1 = t1 - (205 * t1 >> 10) * 5;
      a[ctr++] = 2 - static_cast<int32_t>(t1);
    }
  }
  return ctr;
}

namespace {

// Coefficients stored as offset - c in d bits.
void pack_offset(uint8_t* r, const poly* a, int32_t offset, unsigned d) {
  uint32_t t[kN];
  // Offset minus coefficient is non-negative for in-range input: eta gives 0..4 in 3 bits, t0
  // gives 0..8191 in 13 bits, z gives [0, 2^20) in 20 bits.
  for (int i = 0; i < kN; ++i) t[i] = static_cast<uint32_t>(offset - a->coeffs[i]);
  pqc_bits::pack(r, t, kN, d);
  OPENSSL_cleanse(t, sizeof t);  // s1, s2 and t0 are secret
}

void unpack_offset(poly* r, const uint8_t* a, int32_t offset, unsigned d) {
  uint32_t t[kN];
  pqc_bits::unpack(t, a, kN, d);
  for (int i = 0; i < kN; ++i) r->coeffs[i] = offset - static_cast<int32_t>(t[i]);
  OPENSSL_cleanse(t, sizeof t);
}

void pack_plain(uint8_t* r, const poly* a, unsigned d) {
  uint32_t t[kN];
  for (int i = 0; i < kN; ++i) t[i] = static_cast<uint32_t>(a->coeffs[i]);
  // Unlike pack_offset, no cleanse here; its only callers are t1 and w1.
  pqc_bits::pack(r, t, kN, d);
}

}  // namespace

void polyeta_pack(uint8_t* r, const poly* a) { pack_offset(r, a, kEta, 3); }
void polyeta_unpack(poly* r, const uint8_t* a) { unpack_offset(r, a, kEta, 3); }
void polyt1_pack(uint8_t* r, const poly* a) { pack_plain(r, a, 10); }

void polyt1_unpack(poly* r, const uint8_t* a) {
  uint32_t t[kN];
  pqc_bits::unpack(t, a, kN, 10);
  for (int i = 0; i < kN; ++i) r->coeffs[i] = static_cast<int32_t>(t[i]);
}

void polyt0_pack(uint8_t* r, const poly* a) { pack_offset(r, a, 1 << (kD - 1), 13); }
void polyt0_unpack(poly* r, const uint8_t* a) { unpack_offset(r, a, 1 << (kD - 1), 13); }
void polyz_pack(uint8_t* r, const poly* a) { pack_offset(r, a, kGamma1, 20); }
void polyz_unpack(poly* r, const uint8_t* a) { unpack_offset(r, a, kGamma1, 20); }
void polyw1_pack(uint8_t* r, const poly* a) { pack_plain(r, a, 4); }

}  // namespace dilithium
