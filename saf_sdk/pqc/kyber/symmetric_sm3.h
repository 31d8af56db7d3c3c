// The production symmetric suite of Kyber-1024: every SHA-3 function of the
// design replaced by SM3-based extendable output (sm3_extended):
//   H = SM3(0 ‖ x), G = SM3(0 ‖ x) ‖ SM3(1 ‖ x),
//   matrix stream = sm3_extended(rho ‖ x ‖ y ‖ counter): 504 bytes at counter 0,
//     then 168 bytes from each further counter value,
//   PRF = sm3_extended(key ‖ nonce), KDF = sm3_extended(K ‖ H(c), 32).
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "api.h"
#include "params.h"
#include "randombytes.h"
#include "sm3_extended.h"

namespace kyber {

struct Sm3Symmetric {
  static void hash_h(uint8_t out[32], const uint8_t* in, size_t len) { pqcrystals_fips202_ref_sm3_256(out, in, len); }
  static void hash_g(uint8_t out[64], const uint8_t* in, size_t len) { pqcrystals_fips202_ref_sm3_512(out, in, len); }
  static void prf(uint8_t* out, size_t outlen, const uint8_t key[kSymBytes], uint8_t nonce) {
    pqcrystals_kyber1024_ref_kyber_sm3_prf(out, outlen, key, nonce);
  }
  static void kdf(uint8_t out[32], const uint8_t in[2 * kSymBytes]) { sm3_extended(out, 32, in, 2 * kSymBytes); }

  class Xof {
   public:
    Xof(const uint8_t seed[kSymBytes], uint8_t x, uint8_t y) {
      std::memcpy(input_, seed, kSymBytes);
      input_[kSymBytes] = x;
      input_[kSymBytes + 1] = y;
      input_[kSymBytes + 2] = 0;
    }
    // Each request is one call of sm3_extended with the next counter byte.
    void squeezeblocks(uint8_t* out, size_t nblocks) {
      sm3_extended(out, static_cast<int64_t>(nblocks * kXofBlockBytes), input_, sizeof input_);
      ++input_[kSymBytes + 2];
    }

   private:
    uint8_t input_[kSymBytes + 3];
  };
};

// Randomness of the production scheme: the system's random device.
struct SystemRng {
  static void randombytes(uint8_t* out, size_t len) { ::randombytes(out, len); }
};

}  // namespace kyber
