// The reference symmetric suite of Dilithium5 over OpenSSL's SHAKE: with it
// the scheme computes the published round-3 reference (version 3.1,
// deterministic signing), including its challenge stream, which simply goes
// on squeezing, and its opening, which zeroes the output on failure. Tests
// and the known-answer tool only.
#pragma once

#include <cstdint>

#include "dilithium/params.h"
#include "shake.h"

namespace pqc_kat {

struct DilithiumShake {
  static constexpr bool kZeroOutputOnFailedOpen = true;

  static void hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    shake256(out, outlen, a, alen, b, blen);
  }

  template <size_t SeedBytes, size_t BlockBytes>
  class Stream {
   public:
    Stream(const uint8_t seed[SeedBytes], uint16_t nonce)
        : stream_(BlockBytes == dilithium::kStream128BlockBytes ? EVP_shake128() : EVP_shake256()) {
      const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
      stream_.absorb(seed, SeedBytes);
      stream_.absorb(n, 2);
    }
    void squeezeblocks(uint8_t* out, size_t nblocks) { stream_.squeeze(out, nblocks * BlockBytes); }

   private:
    ShakeStream stream_;
  };
  using Stream128 = Stream<dilithium::kSeedBytes, dilithium::kStream128BlockBytes>;
  using Stream256 = Stream<dilithium::kCrhBytes, dilithium::kStream256BlockBytes>;

  class Challenge {
   public:
    explicit Challenge(const uint8_t c[dilithium::kSeedBytes]) : stream_(EVP_shake256()) {
      stream_.absorb(c, dilithium::kSeedBytes);
    }
    void squeezeblock(uint8_t out[dilithium::kStream256BlockBytes]) {
      stream_.squeeze(out, dilithium::kStream256BlockBytes);
    }

   private:
    ShakeStream stream_;
  };
};

}  // namespace pqc_kat
