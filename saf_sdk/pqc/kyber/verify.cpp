#include "verify.h"

namespace kyber {
namespace {

// Hides the value from the optimiser so that it cannot turn the masks below
// back into a branch.
inline uint64_t value_barrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

}  // namespace

uint8_t verify(const uint8_t* a, const uint8_t* b, size_t len) {
  uint64_t diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<uint64_t>(a[i] ^ b[i]);
  // diff is in [0, 255]; its negation has the top bit set exactly when it is not 0.
  return static_cast<uint8_t>((0 - value_barrier(diff)) >> 63);
}

void cmov(uint8_t* r, const uint8_t* x, size_t len, uint8_t b) {
  const uint8_t mask = static_cast<uint8_t>(0 - value_barrier(b));
  for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(r[i] ^ (mask & (r[i] ^ x[i])));
}

}  // namespace kyber
