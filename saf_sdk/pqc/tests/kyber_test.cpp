// Kyber-1024 over SM3: the production functions, and the SM3 suite checked
// against OpenSSL's SM3. The arithmetic itself is checked by the known-answer
// files of the SHA-3 instance (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstring>

#include "ctr_drbg.h"
#include "kelvo_test/oracle.h"
#include "kyber/api.h"
#include "kyber/indcpa.h"
#include "kyber/kem.h"
#include "kyber/poly.h"
#include "kyber/symmetric_sm3.h"
#include "pqc_oracle.h"

namespace {

using oracle::Bytes;
using pqc_oracle::concat;
using pqc_oracle::sm3_stream;
using KatKem = kyber::Kem<kyber::Sm3Symmetric, pqc_kat::KatRng>;

struct KeyPair {
  Bytes pk = Bytes(KYBER1024_PUBLICKEYBYTES);
  Bytes sk = Bytes(KYBER1024_SECRETKEYBYTES);
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value; on failure the buffers are still returned.
KeyPair production_keypair() {
  KeyPair kp;
  EXPECT_EQ(pqcrystals_kyber1024_ref_keypair(kp.pk.data(), kp.sk.data()), 0);
  return kp;
}

// The loop is exhaustive over [0, 2^23). The largest dividend in use is (3328 << 11) + 1664 =
// 6817408, below 2^23 = 8388608.
TEST(KyberArithmetic, QuotientByQWithoutDivisionIsExactOverTheCompressionRange) {
  // Largest dividend: (q - 1) << 11 plus q / 2, from the 11-bit compression.
  for (uint32_t x = 0; x < (1u << 23); ++x) ASSERT_EQ(kyber::divide_by_q(x), x / 3329u) << x;
}

TEST(KyberSm3, EncapsulationAndDecapsulationAgree) {
  const KeyPair kp = production_keypair();
  Bytes ct(KYBER1024_CIPHERTEXTBYTES), ss(32), ss2(32);
  ASSERT_EQ(pqcrystals_kyber1024_ref_enc(ct.data(), ss.data(), kp.pk.data()), 0);
  ASSERT_EQ(pqcrystals_kyber1024_ref_dec(ss2.data(), ct.data(), kp.sk.data()), 0);
  // A round trip with production keys: both sides derive the same 32-byte secret.
  EXPECT_EQ(ss, ss2);
}

TEST(KyberSm3, SecretKeyCarriesThePublicKeyAndItsSm3Hash) {
  const KeyPair kp = production_keypair();
  // After its first 1536 bytes the secret key holds the 1568-byte public key up to 3104, then
  // H(pk) = SM3(0 ‖ pk) up to 3136.
  EXPECT_EQ(Bytes(kp.sk.begin() + 1536, kp.sk.begin() + 3104), kp.pk);
  const uint8_t zero[1] = {0};
  EXPECT_EQ(Bytes(kp.sk.begin() + 3104, kp.sk.begin() + 3136), oracle::sm3({zero, kp.pk}));
}

TEST(KyberSm3, MatrixSeedIsTheFirstHalfOfGOverTheKeyGenerationRandomness) {
  const Bytes entropy = oracle::pattern(48, 3);
  // The generator is seeded twice with the same entropy, so this first generate reads the seed d
  // that keypair draws after reseeding.
  pqc_kat::kat_drbg().init(entropy.data());
  Bytes d(32);
  pqc_kat::kat_drbg().generate(d.data(), d.size());

  pqc_kat::kat_drbg().init(entropy.data());
  KeyPair kp;
  KatKem::keypair(kp.pk.data(), kp.sk.data());
  // The matrix seed is the last 32 public-key bytes, after byte 1536, and must equal the first
  // half of G(d).
  EXPECT_EQ(Bytes(kp.pk.begin() + 1536, kp.pk.end()), sm3_stream(d, 32));
}

TEST(KyberSm3, FixedRandomnessMakesKeysAndEncapsulationDeterministic) {
  const Bytes entropy = oracle::pattern(48, 4);
  KeyPair a, b;
  Bytes cta(1568), ctb(1568), ssa(32), ssb(32);
  for (auto* run : {&a, &b}) {
    // Reseeding before each run makes the KAT generator give keypair and enc identical randomness.
    pqc_kat::kat_drbg().init(entropy.data());
    KatKem::keypair(run->pk.data(), run->sk.data());
    KatKem::enc(run == &a ? cta.data() : ctb.data(), run == &a ? ssa.data() : ssb.data(), run->pk.data());
  }
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_EQ(cta, ctb);
  EXPECT_EQ(ssa, ssb);
}

TEST(KyberSm3, AlteredCiphertextYieldsTheSecretDerivedFromZ) {
  const KeyPair kp = production_keypair();
  Bytes ct(1568), ss(32);
  ASSERT_EQ(pqcrystals_kyber1024_ref_enc(ct.data(), ss.data(), kp.pk.data()), 0);
  // z is the last 32 bytes of the secret key, starting at 3136.
  const std::span<const uint8_t> z(kp.sk.data() + 3136, 32);
  const uint8_t zero[1] = {0};

  // Positions 1407 and 1408 lie on either side of 1408 = 4 * 352, where the 11-bit compressed
  // vector ends and the 160-byte (256 * 5 / 8) compressed polynomial begins. Every flip must still
  // decode with status 0.
  for (size_t pos : {size_t{0}, size_t{700}, size_t{1407}, size_t{1408}, size_t{1567}}) {
    Bytes bad = ct;
    bad[pos] ^= 0x01;
    Bytes got(32);
    ASSERT_EQ(pqcrystals_kyber1024_ref_dec(got.data(), bad.data(), kp.sk.data()), 0);
    EXPECT_NE(got, ss) << pos;
    // KDF(z ‖ H(c')) = SM3(0 ‖ z ‖ SM3(0 ‖ c')).
    EXPECT_EQ(got, oracle::sm3({zero, z, oracle::sm3({zero, bad})})) << pos;
  }
}

TEST(KyberSm3, MatrixStreamTakesFurtherBlocksFromTheNextCounterBytes) {
  // Look for a seed whose first 504 bytes for entry (0, 0) hold fewer than
  // 256 values below q (about one seed in a hundred).
  auto accepted = [](const Bytes& s) {
    // Counts 12-bit values below q with the same triple layout as rej_uniform. 504 bytes give 168
    // triples, or 336 candidates.
    unsigned n = 0;
    for (size_t i = 0; i + 3 <= s.size(); i += 3) {
      n += ((s[i] | (s[i + 1] & 0x0F) << 8)) < 3329;
      n += ((s[i + 1] >> 4) | (s[i + 2] << 4)) < 3329;
    }
    return n;
  };
  Bytes seed;
  for (uint32_t attempt = 1; attempt < 20000; ++attempt) {
    Bytes candidate = oracle::pattern(32, attempt);
    // The tail {0, 0, 0} selects entry (0, 0) at counter 0, matching the Xof input seed ‖ x ‖ y ‖
    // counter.
    const uint8_t tail[3] = {0, 0, 0};
    if (accepted(sm3_stream(concat({candidate, tail}), 504)) < 256) {
      seed = candidate;
      break;
    }
  }
  ASSERT_FALSE(seed.empty());

  // The independent stream: 504 bytes at counter 0, then 168 per counter.
  Bytes stream;
  // Four counter values give 504 + 3 * 168 = 1008 bytes, and the check below confirms that this
  // yields 256 values.
  for (uint8_t counter = 0; counter < 4; ++counter) {
    const uint8_t tail[3] = {0, 0, counter};
    const Bytes part = sm3_stream(concat({seed, tail}), counter == 0 ? 504 : 168);
    stream.insert(stream.end(), part.begin(), part.end());
  }
  std::vector<int16_t> expected;
  for (size_t i = 0; i + 3 <= stream.size() && expected.size() < 256; i += 3) {
    const int v0 = stream[i] | (stream[i + 1] & 0x0F) << 8;
    const int v1 = (stream[i + 1] >> 4) | (stream[i + 2] << 4);
    if (v0 < 3329) expected.push_back(static_cast<int16_t>(v0));
    if (expected.size() < 256 && v1 < 3329) expected.push_back(static_cast<int16_t>(v1));
  }
  ASSERT_EQ(expected.size(), 256u);

  kyber::polyvec a[kyber::kK];
  // gen_matrix can match this stream only by squeezing further blocks under rising counter bytes
  // once the first 504 bytes run short.
  kyber::gen_matrix<kyber::Sm3Symmetric>(a, seed.data(), false);
  EXPECT_EQ(std::vector<int16_t>(a[0].vec[0].coeffs, a[0].vec[0].coeffs + 256), expected);
}

TEST(KyberSm3, NoisePrfIsSm3ExtendedOverKeyAndNonce) {
  const Bytes key = oracle::pattern(32, 9);
  Bytes out(128);
  pqcrystals_kyber1024_ref_kyber_sm3_prf(out.data(), out.size(), key.data(), 5);
  const uint8_t nonce[1] = {5};
  // The nonce is a single byte appended after the key.
  EXPECT_EQ(out, sm3_stream(concat({key, nonce}), 128));
}

}  // namespace
