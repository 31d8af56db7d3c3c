// The reference symmetric suite of Kyber-1024 over OpenSSL's SHA-3 family:
// H = SHA3-256, G = SHA3-512, matrix stream = SHAKE128(rho ‖ x ‖ y),
// PRF = SHAKE256(key ‖ nonce), KDF = SHAKE256. With it the scheme computes
// the published round-3 reference; tests and the known-answer tool only.
#pragma once

#include <cstdint>

#include "kyber/params.h"
#include "shake.h"

namespace pqc_kat {

struct KyberShake {
  static void hash_h(uint8_t out[32], const uint8_t* in, size_t len) { sha3_256(out, in, len); }
  static void hash_g(uint8_t out[64], const uint8_t* in, size_t len) { sha3_512(out, in, len); }
  static void prf(uint8_t* out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
    shake256(out, outlen, key, 32, &nonce, 1);
  }
  static void kdf(uint8_t out[32], const uint8_t in[64]) { shake256(out, 32, in, 64); }

  class Xof {
   public:
    Xof(const uint8_t seed[32], uint8_t x, uint8_t y) : stream_(EVP_shake128()) {
      const uint8_t xy[2] = {x, y};
      stream_.absorb(seed, 32);
      stream_.absorb(xy, 2);
    }
    void squeezeblocks(uint8_t* out, size_t nblocks) { stream_.squeeze(out, nblocks * kyber::kXofBlockBytes); }

   private:
    ShakeStream stream_;
  };
};

}  // namespace pqc_kat
