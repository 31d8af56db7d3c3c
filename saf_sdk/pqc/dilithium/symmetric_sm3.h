// The production symmetric suite of Dilithium5: every SHAKE function of the
// design replaced by SM3-based extendable output (sm3_extended):
//   hash(a ‖ b)            = sm3_extended(a ‖ b)
//   Stream128(rho, nonce)  = sm3_extended(rho ‖ nonce lo ‖ nonce hi ‖ counter),
//   Stream256(seed, nonce) = the same over the 64-byte seed; each request
//                            is one call with the next counter byte, from 0
//   Challenge(c)           = sm3_extended(c ‖ 0x00, 136) for the first block
//                            and sm3_extended(c, 136) over c alone for every
//                            later one (so all later blocks are equal), as
//                            the key service computes it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "params.h"
#include "sm3_extended.h"

namespace dilithium {

struct Sm3Symmetric {
  static constexpr bool kZeroOutputOnFailedOpen = false;

  // sm3_extended over a ‖ b without joining them (b is the message being
  // signed or verified, of any length); out may overlap a or b.
  static void hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen);

  template <size_t SeedBytes, size_t BlockBytes>
  class Stream {
   public:
    Stream(const uint8_t seed[SeedBytes], uint16_t nonce) {
      std::memcpy(input_, seed, SeedBytes);
      input_[SeedBytes] = static_cast<uint8_t>(nonce);
      input_[SeedBytes + 1] = static_cast<uint8_t>(nonce >> 8);
      input_[SeedBytes + 2] = 0;
    }
    ~Stream() { wipe(input_, sizeof input_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void squeezeblocks(uint8_t* out, size_t nblocks) {
      sm3_extended(out, static_cast<int64_t>(nblocks * BlockBytes), input_, sizeof input_);
      ++input_[SeedBytes + 2];
    }

   private:
    uint8_t input_[SeedBytes + 3];
  };
  using Stream128 = Stream<kSeedBytes, kStream128BlockBytes>;
  using Stream256 = Stream<kCrhBytes, kStream256BlockBytes>;

  class Challenge {
   public:
    explicit Challenge(const uint8_t c[kSeedBytes]) {
      std::memcpy(input_, c, kSeedBytes);
      input_[kSeedBytes] = 0;
    }
    void squeezeblock(uint8_t out[kStream256BlockBytes]) {
      sm3_extended(out, kStream256BlockBytes, input_, first_ ? kSeedBytes + 1 : kSeedBytes);
      first_ = false;
    }

   private:
    uint8_t input_[kSeedBytes + 1];
    bool first_ = true;
  };

  static void wipe(void* p, size_t n);
};

}  // namespace dilithium
