/*
 * Serialises public keys, secret keys and signatures as fixed-layout byte strings and reads them
 * back. Each unpack routine walks the same offsets in the same order as its pack routine, so a
 * change to one layout must be mirrored in its partner. Only signature unpacking checks its input,
 * returning nonzero for a malformed hint section.
 */
#include "packing.h"

#include <cstring>

namespace dilithium {

void pack_pk(uint8_t pk[kPublicKeyBytes], const uint8_t rho[kSeedBytes], const polyveck* t1) {
  std::memcpy(pk, rho, kSeedBytes);
  pk += kSeedBytes;
  for (int i = 0; i < kK; ++i) polyt1_pack(pk + i * kPolyT1PackedBytes, &t1->vec[i]);
}

void unpack_pk(uint8_t rho[kSeedBytes], polyveck* t1, const uint8_t pk[kPublicKeyBytes]) {
  std::memcpy(rho, pk, kSeedBytes);
  pk += kSeedBytes;
  for (int i = 0; i < kK; ++i) polyt1_unpack(&t1->vec[i], pk + i * kPolyT1PackedBytes);
}

void pack_sk(uint8_t sk[kSecretKeyBytes], const uint8_t rho[kSeedBytes], const uint8_t tr[kSeedBytes],
             const uint8_t key[kSeedBytes], const polyveck* t0, const polyvecl* s1, const polyveck* s2) {
  std::memcpy(sk, rho, kSeedBytes);
  sk += kSeedBytes;
  // The stored order is rho, key, tr, which differs from the parameter order; unpack_sk reads the
  // same stored order.
  std::memcpy(sk, key, kSeedBytes);
  sk += kSeedBytes;
  std::memcpy(sk, tr, kSeedBytes);
  sk += kSeedBytes;
  for (int i = 0; i < kL; ++i) polyeta_pack(sk + i * kPolyEtaPackedBytes, &s1->vec[i]);
  sk += kL * kPolyEtaPackedBytes;
  for (int i = 0; i < kK; ++i) polyeta_pack(sk + i * kPolyEtaPackedBytes, &s2->vec[i]);
  sk += kK * kPolyEtaPackedBytes;
  for (int i = 0; i < kK; ++i) polyt0_pack(sk + i * kPolyT0PackedBytes, &t0->vec[i]);
}

void unpack_sk(uint8_t rho[kSeedBytes], uint8_t tr[kSeedBytes], uint8_t key[kSeedBytes], polyveck* t0, polyvecl* s1,
               polyveck* s2, const uint8_t sk[kSecretKeyBytes]) {
  std::memcpy(rho, sk, kSeedBytes);
  sk += kSeedBytes;
  std::memcpy(key, sk, kSeedBytes);
  sk += kSeedBytes;
  std::memcpy(tr, sk, kSeedBytes);
  sk += kSeedBytes;
  for (int i = 0; i < kL; ++i) polyeta_unpack(&s1->vec[i], sk + i * kPolyEtaPackedBytes);
  sk += kL * kPolyEtaPackedBytes;
  for (int i = 0; i < kK; ++i) polyeta_unpack(&s2->vec[i], sk + i * kPolyEtaPackedBytes);
  sk += kK * kPolyEtaPackedBytes;
  for (int i = 0; i < kK; ++i) polyt0_unpack(&t0->vec[i], sk + i * kPolyT0PackedBytes);
}

void pack_sig(uint8_t sig[kSignatureBytes], const uint8_t c[kSeedBytes], const polyvecl* z, const polyveck* h) {
  // memmove rather than memcpy lets c overlap the start of sig.
  std::memmove(sig, c, kSeedBytes);
  sig += kSeedBytes;
  for (int i = 0; i < kL; ++i) polyz_pack(sig + i * kPolyZPackedBytes, &z->vec[i]);
  sig += kL * kPolyZPackedBytes;

  // The hint section is kOmega position bytes followed by kK running counts, zeroed first so
  // unused position slots stay 0. For example, hints at positions 3 and 9 in polynomial 0 and at 5
  // in polynomial 1 give position bytes 3, 9, 5 and counts 2, 3 at kOmega and kOmega + 1.
  std::memset(sig, 0, kOmega + kK);
  unsigned k = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j)
      if (h->vec[i].coeffs[j] != 0) sig[k++] = static_cast<uint8_t>(j);
    sig[kOmega + i] = static_cast<uint8_t>(k);
  }
}

int unpack_sig(uint8_t c[kSeedBytes], polyvecl* z, polyveck* h, const uint8_t sig[kSignatureBytes]) {
  std::memcpy(c, sig, kSeedBytes);
  sig += kSeedBytes;
  for (int i = 0; i < kL; ++i) polyz_unpack(&z->vec[i], sig + i * kPolyZPackedBytes);
  sig += kL * kPolyZPackedBytes;

  unsigned k = 0;
  for (int i = 0; i < kK; ++i) {
    for (auto& x : h->vec[i].coeffs) x = 0;
    const unsigned count = sig[kOmega + i];
    // A count below the previous one or above kOmega cannot come from pack_sig, so the signature
    // is refused.
    if (count < k || count > static_cast<unsigned>(kOmega)) return 1;
    for (unsigned j = k; j < count; ++j) {
      // Strictly increasing positions keep signatures strongly unforgeable.
      if (j > k && sig[j] <= sig[j - 1]) return 1;
      h->vec[i].coeffs[sig[j]] = 1;
    }
    k = count;
  }
  // Position slots past the last count must be zero, as pack_sig leaves them.
  for (unsigned j = k; j < static_cast<unsigned>(kOmega); ++j)
    if (sig[j]) return 1;
  return 0;
}

}  // namespace dilithium
