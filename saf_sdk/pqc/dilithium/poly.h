// Polynomials of Dilithium5: arithmetic, rounding and encodings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "params.h"

namespace dilithium {

struct poly {
  int32_t coeffs[kN];
};

void poly_reduce(poly* a);
void poly_caddq(poly* a);
void poly_add(poly* c, const poly* a, const poly* b);
void poly_sub(poly* c, const poly* a, const poly* b);
void poly_shiftl(poly* a);
void poly_ntt(poly* a);
void poly_invntt_tomont(poly* a);
void poly_pointwise_montgomery(poly* c, const poly* a, const poly* b);

void poly_power2round(poly* a1, poly* a0, const poly* a);
void poly_decompose(poly* a1, poly* a0, const poly* a);
unsigned poly_make_hint(poly* h, const poly* a0, const poly* a1);
void poly_use_hint(poly* b, const poly* a, const poly* h);
// 1 when some |coefficient| >= bound (coefficients reduced by reduce32).
// Which coefficient fails may leak, its sign does not.
int poly_chknorm(const poly* a, int32_t bound);

// Rejection sampling from stream bytes; each returns how many coefficients
// it wrote, at most len.
unsigned rej_uniform(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);
unsigned rej_eta(int32_t* a, unsigned len, const uint8_t* buf, size_t buflen);

// The challenge polynomial: tau coefficients +-1 placed by a sampler that
// takes its bytes from stream.squeezeblock, 136 at a time. The challenge of
// an accepted signature is public; the sampler is not constant time.
template <class Stream>
void poly_challenge(poly* c, Stream& stream) {
  uint8_t buf[kStream256BlockBytes];
  stream.squeezeblock(buf);
  uint64_t signs = 0;
  for (unsigned i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;

  for (auto& x : c->coeffs) x = 0;
  for (unsigned i = kN - kTau; i < static_cast<unsigned>(kN); ++i) {
    unsigned b;
    do {
      if (pos >= sizeof buf) {
        stream.squeezeblock(buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c->coeffs[i] = c->coeffs[b];
    c->coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void polyeta_pack(uint8_t* r, const poly* a);
void polyeta_unpack(poly* r, const uint8_t* a);
void polyt1_pack(uint8_t* r, const poly* a);
void polyt1_unpack(poly* r, const uint8_t* a);
void polyt0_pack(uint8_t* r, const poly* a);
void polyt0_unpack(poly* r, const uint8_t* a);
void polyz_pack(uint8_t* r, const poly* a);
void polyz_unpack(poly* r, const uint8_t* a);
void polyw1_pack(uint8_t* r, const poly* a);

}  // namespace dilithium
