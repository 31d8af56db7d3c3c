// Comparison and selection of byte strings in time independent of their contents.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kyber {

// 0 when a and b agree in all len bytes, 1 otherwise.
uint8_t verify(const uint8_t* a, const uint8_t* b, size_t len);

// Copies x over r when b is 1, leaves r when b is 0.
void cmov(uint8_t* r, const uint8_t* x, size_t len, uint8_t b);

}  // namespace kyber
