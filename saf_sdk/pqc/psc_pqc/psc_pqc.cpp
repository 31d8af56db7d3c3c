/*
 * C entry points over the reference Kyber-1024 and Dilithium5 functions. Each checks, in this
 * order, the level, the buffer pointers, the length pointers and the capacities, and returns the
 * code of the first failing check before the scheme is called. The two key-pair functions share
 * checked_keypair for this. A nonzero scheme result becomes PQC_ERR_SCHEME.
 */
#include "psc_pqc.h"

#include <cstddef>

#include "dilithium/api.h"
#include "kyber/api.h"

namespace {

// The scheme functions report success as 0.
int scheme_result(int rc) { return rc == 0 ? PQC_OK : PQC_ERR_SCHEME; }

// Both key-pair wrappers: check, write the exact sizes into the caller's
// capacities, then generate.
template <int Level, uint32_t PkBytes, uint32_t SkBytes, int (*Keypair)(uint8_t*, uint8_t*)>
int checked_keypair(uint8_t* pk, uint32_t* pk_len, uint8_t* sk, uint32_t* sk_len, int level) {
  // The level is checked first, so a wrong level is reported even when pointers are also null.
  if (level != Level) return PQC_ERR_LEVEL;
  if (!pk || !sk) return PQC_ERR_NULL_BUFFER;
  if (!pk_len || !sk_len) return PQC_ERR_NULL_LENGTH;
  // Capacities need only reach the fixed sizes. They are then set to the exact sizes before
  // generation, so they hold those sizes even if Keypair fails.
  if (*pk_len < PkBytes || *sk_len < SkBytes) return PQC_ERR_LENGTH;
  *pk_len = PkBytes;
  *sk_len = SkBytes;
  return scheme_result(Keypair(pk, sk));
}

}  // namespace

extern "C" {

int kyber_crypto_kem_keypair(uint8_t* pk, uint32_t* pk_len, uint8_t* sk, uint32_t* sk_len, int level) {
  return checked_keypair<PQC_KYBER_LEVEL, KYBER1024_PUBLICKEYBYTES, KYBER1024_SECRETKEYBYTES,
                         pqcrystals_kyber1024_ref_keypair>(pk, pk_len, sk, sk_len, level);
}

int kyber_crypto_kem_enc(uint8_t* ct, uint32_t* ct_len, uint8_t* ss, uint32_t* ss_len, const uint8_t* pk,
                         uint32_t pk_len, int level) {
  if (level != PQC_KYBER_LEVEL) return PQC_ERR_LEVEL;
  if (!ct || !ss || !pk) return PQC_ERR_NULL_BUFFER;
  if (!ct_len || !ss_len) return PQC_ERR_NULL_LENGTH;
  // pk_len is passed by value and only bounded from below; the capacities are compared but never
  // written.
  if (*ct_len < KYBER1024_CIPHERTEXTBYTES || pk_len < KYBER1024_PUBLICKEYBYTES || *ss_len < KYBER1024_BYTES)
    return PQC_ERR_LENGTH;
  return scheme_result(pqcrystals_kyber1024_ref_enc(ct, ss, pk));
}

int kyber_crypto_kem_dec(uint8_t* ss, uint32_t* ss_len, const uint8_t* ct, uint32_t ct_len, const uint8_t* sk,
                         uint32_t sk_len, int level) {
  if (level != PQC_KYBER_LEVEL) return PQC_ERR_LEVEL;
  if (!ss || !ct || !sk) return PQC_ERR_NULL_BUFFER;
  if (!ss_len) return PQC_ERR_NULL_LENGTH;
  if (sk_len < KYBER1024_SECRETKEYBYTES || ct_len < KYBER1024_CIPHERTEXTBYTES || *ss_len < KYBER1024_BYTES)
    return PQC_ERR_LENGTH;
  return scheme_result(pqcrystals_kyber1024_ref_dec(ss, ct, sk));
}

int dilithiumSignKeypair(uint8_t* pk, uint32_t* pk_len, uint8_t* sk, uint32_t* sk_len, int level) {
  return checked_keypair<PQC_DILITHIUM_LEVEL, DILITHIUM5_PUBLICKEYBYTES, DILITHIUM5_SECRETKEYBYTES,
                         pqcrystals_dilithium5_ref_keypair>(pk, pk_len, sk, sk_len, level);
}

int dilithiumCryptoSign(uint8_t* sm, uint64_t* sm_len, const uint8_t* m, uint64_t m_len, const uint8_t* sk,
                        uint32_t sk_len, int level) {
  if (level != PQC_DILITHIUM_LEVEL) return PQC_ERR_LEVEL;
  if (!sm || !m || !sk) return PQC_ERR_NULL_BUFFER;
  if (!sm_len) return PQC_ERR_NULL_LENGTH;
  // capacity >= m_len + 4595, tested without forming the sum, which a huge
  // m_len would wrap.
  if (sk_len < DILITHIUM5_SECRETKEYBYTES || *sm_len < DILITHIUM5_BYTES || *sm_len - DILITHIUM5_BYTES < m_len)
    return PQC_ERR_LENGTH;
  // Worked case of the check above: with m_len = 2^64 - 1 and a capacity of 5000, 5000 - 4595 =
  // 405 < m_len refuses, where the sum would have wrapped to 4594 and passed. The length the
  // scheme reports is copied out whatever rc is.
  size_t signed_len = 0;
  const int rc = pqcrystals_dilithium5_ref_sign(sm, &signed_len, m, m_len, sk);
  *sm_len = signed_len;
  return scheme_result(rc);
}

int dilithiumSignOpen(uint8_t* m, uint64_t* m_len, const uint8_t* sm, uint64_t sm_len, const uint8_t* pk,
                      uint32_t pk_len, int level) {
  if (level != PQC_DILITHIUM_LEVEL) return PQC_ERR_LEVEL;
  if (!m || !sm || !pk) return PQC_ERR_NULL_BUFFER;
  if (!m_len) return PQC_ERR_NULL_LENGTH;
  // sm_len >= 4595 is checked here so that the subtraction in the next check cannot wrap.
  if (pk_len < DILITHIUM5_PUBLICKEYBYTES || sm_len < DILITHIUM5_BYTES || *m_len < DILITHIUM5_BYTES) return PQC_ERR_LENGTH;
  // The message written is sm_len - 4595 bytes; the buffer must hold it.
  if (*m_len < sm_len - DILITHIUM5_BYTES) return PQC_ERR_LENGTH;
  // On a failed opening *m_len becomes 0, not the value the scheme left in opened_len.
  size_t opened_len = 0;
  const int rc = pqcrystals_dilithium5_ref_open(m, &opened_len, sm, sm_len, pk);
  *m_len = rc == 0 ? opened_len : 0;
  return scheme_result(rc);
}

}  // extern "C"
