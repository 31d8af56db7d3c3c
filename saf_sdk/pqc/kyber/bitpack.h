// Little-endian bit strings of fixed-width values: value i occupies bits
// d*i to d*i + d - 1, the low bit of a byte first. Every coefficient
// encoding of Kyber and Dilithium is of this form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pqc_bits {

// Writes n values of d <= 24 bits each (only their low d bits are used);
// n * d must be a multiple of 8.
inline void pack(uint8_t* out, const uint32_t* v, size_t n, unsigned d) {
  const uint64_t mask = (uint64_t{1} << d) - 1;
  uint64_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= (v[i] & mask) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

inline void unpack(uint32_t* v, const uint8_t* in, size_t n, unsigned d) {
  const uint64_t mask = (uint64_t{1} << d) - 1;
  uint64_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) {
    while (bits < d) {
      acc |= static_cast<uint64_t>(*in++) << bits;
      bits += 8;
    }
    v[i] = static_cast<uint32_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

}  // namespace pqc_bits
