// The AES-256 CTR_DRBG of the NIST post-quantum known-answer procedure (no
// derivation function, no prediction resistance), over OpenSSL's AES.
// Test and tool code only: it is a deterministic generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pqc_kat {

class CtrDrbg {
 public:
  // Seeds with 48 bytes of entropy, optionally XORed with 48 bytes of
  // personalisation, as randombytes_init does.
  void init(const uint8_t entropy[48], const uint8_t* personalization = nullptr);
  void generate(uint8_t* out, size_t len);
  ~CtrDrbg();

 private:
  void update(const uint8_t* provided);  // provided: 48 bytes or null
  void next_block(uint8_t out[16]);

  uint8_t key_[32] = {};
  uint8_t v_[16] = {};
};

// The generator the known-answer runs draw from, one per thread.
CtrDrbg& kat_drbg();

// Randomness policy for the schemes: reads from kat_drbg().
struct KatRng {
  static void randombytes(uint8_t* out, size_t len) { kat_drbg().generate(out, len); }
};

}  // namespace pqc_kat
