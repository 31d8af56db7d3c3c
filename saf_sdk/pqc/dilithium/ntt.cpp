/*
 * Builds the twiddle-factor table at compile time and runs the forward and inverse transforms in
 * place with it. The forward pass reads the table upward from entry 1, and the inverse pass reads
 * it downward from entry 255 with each factor negated, so both use the same 255 entries in
 * opposite order.
 */
#include "ntt.h"

#include "params.h"
#include "reduce.h"

namespace dilithium {
namespace {

constexpr int64_t kRootOfUnity = 1753;

constexpr unsigned bitrev8(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
  return r;
}

constexpr std::array<int32_t, 256> make_zetas() {
  std::array<int32_t, 256> z{};
  const int64_t mont = (int64_t{1} << 32) % kQ;
  for (unsigned i = 1; i < 256; ++i) {
    int64_t x = mont;
    // Raises 1753 to the bit-reversed index by repeated multiplication; for i = 1 the exponent is
    // bitrev8(1) = 128, and for i = 2 it is 64.
    for (unsigned e = bitrev8(i); e > 0; --e) x = x * kRootOfUnity % kQ;
    z[i] = static_cast<int32_t>(x > kQ / 2 ? x - kQ : x);
  }
  return z;
}

}  // namespace

constexpr std::array<int32_t, 256> kZetas = make_zetas();
static_assert(kZetas[1] == 25847 && kZetas[2] == -2608894 && kZetas[3] == -518909 && kZetas[4] == 237124);

const std::array<int32_t, 256> zetas = kZetas;

void ntt(int32_t a[256]) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      // The layers hold 1, 2, 4 … 128 groups, so k reaches 255 after the last layer.
      const int32_t zeta = kZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(static_cast<int64_t>(zeta) * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(int32_t a[256]) {
  constexpr int32_t f = 41978;  // mont^2 / 256
  unsigned k = 256;
  for (unsigned len = 1; len < 256; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int32_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(static_cast<int64_t>(zeta) * (t - a[j + len]));
      }
    }
  }
  for (unsigned j = 0; j < 256; ++j) a[j] = montgomery_reduce(static_cast<int64_t>(f) * a[j]);
}

}  // namespace dilithium
