// Byte layouts of Dilithium5 keys and signatures.
#pragma once

#include <cstdint>

#include "params.h"
#include "polyvec.h"

namespace dilithium {

// rho ‖ t1
void pack_pk(uint8_t pk[kPublicKeyBytes], const uint8_t rho[kSeedBytes], const polyveck* t1);
void unpack_pk(uint8_t rho[kSeedBytes], polyveck* t1, const uint8_t pk[kPublicKeyBytes]);

// rho ‖ key ‖ tr ‖ s1 ‖ s2 ‖ t0
void pack_sk(uint8_t sk[kSecretKeyBytes], const uint8_t rho[kSeedBytes], const uint8_t tr[kSeedBytes],
             const uint8_t key[kSeedBytes], const polyveck* t0, const polyvecl* s1, const polyveck* s2);
void unpack_sk(uint8_t rho[kSeedBytes], uint8_t tr[kSeedBytes], uint8_t key[kSeedBytes], polyveck* t0, polyvecl* s1,
               polyveck* s2, const uint8_t sk[kSecretKeyBytes]);

// c ‖ z ‖ h, the hint as the positions of its ones followed by the running
// count after each polynomial. c may be the first bytes of sig itself.
void pack_sig(uint8_t sig[kSignatureBytes], const uint8_t c[kSeedBytes], const polyvecl* z, const polyveck* h);
// 1 for a malformed hint (counts decreasing or above omega, positions not
// strictly increasing within a polynomial, unused positions not zero).
int unpack_sig(uint8_t c[kSeedBytes], polyvecl* z, polyveck* h, const uint8_t sig[kSignatureBytes]);

}  // namespace dilithium
