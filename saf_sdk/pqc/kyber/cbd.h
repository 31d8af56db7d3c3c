// Centred binomial sampling of noise polynomials.
#pragma once

#include <cstdint>

#include "params.h"
#include "poly.h"

namespace kyber {

// Coefficients with eta = 2 from 128 uniform bytes: each is the difference of
// two sums of two bits.
void cbd_eta(poly* r, const uint8_t buf[kNoiseBytes]);

}  // namespace kyber
