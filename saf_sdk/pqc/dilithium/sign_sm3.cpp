// The production Dilithium5: the scheme over the SM3 suite and system randomness.
#include "api.h"
#include "kyber/symmetric_sm3.h"
#include "sign.h"
#include "symmetric_sm3.h"

namespace {
using ProductionSigner = dilithium::Signer<dilithium::Sm3Symmetric, kyber::SystemRng>;
// Compile-time check that the C API size macros agree with the parameter sizes.
static_assert(DILITHIUM5_PUBLICKEYBYTES == dilithium::kPublicKeyBytes &&
              DILITHIUM5_SECRETKEYBYTES == dilithium::kSecretKeyBytes && DILITHIUM5_BYTES == dilithium::kSignatureBytes);
}  // namespace

extern "C" {

// Each C entry point forwards to the Signer over the SM3 suite and system randomness; keypair and
// signing always return 0.
int pqcrystals_dilithium5_ref_keypair(uint8_t* pk, uint8_t* sk) { return ProductionSigner::keypair(pk, sk); }

int pqcrystals_dilithium5_ref_signature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                                        const uint8_t* sk) {
  return ProductionSigner::signature(sig, siglen, m, mlen, sk);
}

int pqcrystals_dilithium5_ref_sign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk) {
  // The message is moved to sm + 4595 first, so m may overlap sm.
  return ProductionSigner::sign(sm, smlen, m, mlen, sk);
}

int pqcrystals_dilithium5_ref_verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                                     const uint8_t* pk) {
  // Returns 0 for a valid signature, -1 otherwise, including a wrong siglen or a malformed hint.
  return ProductionSigner::verify(sig, siglen, m, mlen, pk);
}

int pqcrystals_dilithium5_ref_open(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk) {
  // On failure *mlen becomes 0 and m is left unwritten, since the SM3 suite does not zero output.
  return ProductionSigner::open(m, mlen, sm, smlen, pk);
}

}  // extern "C"
