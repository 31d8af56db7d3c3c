// The production Kyber-1024: the KEM over the SM3 suite and system randomness.
#include <openssl/crypto.h>

#include "api.h"
#include "kem.h"
#include "symmetric_sm3.h"

namespace {
using ProductionKem = kyber::Kem<kyber::Sm3Symmetric, kyber::SystemRng>;
// The C header constants must equal the template's sizes, or the build fails.
static_assert(KYBER1024_PUBLICKEYBYTES == kyber::kPublicKeyBytes && KYBER1024_SECRETKEYBYTES == kyber::kSecretKeyBytes &&
              KYBER1024_CIPHERTEXTBYTES == kyber::kCiphertextBytes && KYBER1024_BYTES == kyber::kSharedSecretBytes);
}  // namespace

extern "C" {

// Returns 0 like every Kem call; the sizes are fixed by the static_assert above.
int pqcrystals_kyber1024_ref_keypair(uint8_t* pk, uint8_t* sk) { return ProductionKem::keypair(pk, sk); }

int pqcrystals_kyber1024_ref_enc(uint8_t* ct, uint8_t* ss, const uint8_t* pk) { return ProductionKem::enc(ct, ss, pk); }

int pqcrystals_kyber1024_ref_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
  return ProductionKem::dec(ss, ct, sk);
}

void pqcrystals_kyber1024_ref_kyber_sm3_prf(uint8_t* out, size_t outlen, const uint8_t key[32], uint8_t nonce) {
  // The 33-byte input is the 32-byte key followed by the nonce byte.
  uint8_t input[kyber::kSymBytes + 1];
  std::memcpy(input, key, kyber::kSymBytes);
  input[kyber::kSymBytes] = nonce;
  sm3_extended(out, static_cast<int64_t>(outlen), input, sizeof input);
  // The input holds a copy of the key, so it is wiped.
  OPENSSL_cleanse(input, sizeof input);
}

}  // extern "C"
