// The SM3 extendable output rebuilt from OpenSSL's SM3, as the independent
// check of the production suites.
#pragma once

#include <initializer_list>
#include <span>

#include "kelvo_test/oracle.h"

namespace pqc_oracle {

using oracle::Bytes;

// The first n bytes of SM3(0 ‖ x) ‖ SM3(1 ‖ x) ‖ ...
inline Bytes sm3_stream(std::span<const uint8_t> x, size_t n) {
  Bytes out;
  for (uint8_t c = 0; out.size() < n; ++c) {
    const uint8_t counter[1] = {c};
    const Bytes block = oracle::sm3({counter, x});
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pqc_oracle
