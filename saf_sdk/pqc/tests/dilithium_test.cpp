// Dilithium5 over SM3: the production functions, and the SM3 suite checked
// against OpenSSL's SM3. The arithmetic itself is checked by the known-answer
// files of the SHAKE instance (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstring>

#include "ctr_drbg.h"
#include "dilithium/api.h"
#include "dilithium/sign.h"
#include "dilithium/symmetric_sm3.h"
#include "dilithium_shake.h"
#include "kelvo_test/oracle.h"
#include "pqc_oracle.h"

namespace {

using oracle::Bytes;
using pqc_oracle::concat;
using pqc_oracle::sm3_stream;

constexpr size_t kSig = DILITHIUM5_BYTES;
constexpr size_t kHintOffset = 32 + 7 * 640;  // positions, then 8 running counts at +75

// Each test starts from a fresh production key pair and from the signed form of the 64-byte msg_,
// both made in SetUp.
class DilithiumSm3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pqcrystals_dilithium5_ref_keypair(pk_.data(), sk_.data()), 0);
    size_t smlen = 0;
    sm_.resize(kSig + msg_.size());
    ASSERT_EQ(pqcrystals_dilithium5_ref_sign(sm_.data(), &smlen, msg_.data(), msg_.size(), sk_.data()), 0);
    // A signed message is the kSig-byte signature followed by the message.
    ASSERT_EQ(smlen, sm_.size());
  }

  // Returns 0 for a valid signature and -1 otherwise, as the tests below expect.
  int verify(const Bytes& sig, const Bytes& msg) const {
    return pqcrystals_dilithium5_ref_verify(sig.data(), sig.size(), msg.data(), msg.size(), pk_.data());
  }
  Bytes signature() const { return Bytes(sm_.begin(), sm_.begin() + kSig); }

  Bytes pk_ = Bytes(DILITHIUM5_PUBLICKEYBYTES);
  Bytes sk_ = Bytes(DILITHIUM5_SECRETKEYBYTES);
  Bytes msg_ = oracle::pattern(64, 11);
  Bytes sm_;
};

TEST_F(DilithiumSm3, SignedMessageOpensAndSignatureVerifies) {
  EXPECT_EQ(Bytes(sm_.begin() + kSig, sm_.end()), msg_);
  Bytes out(msg_.size());
  size_t mlen = 0;
  ASSERT_EQ(pqcrystals_dilithium5_ref_open(out.data(), &mlen, sm_.data(), sm_.size(), pk_.data()), 0);
  EXPECT_EQ(mlen, msg_.size());
  EXPECT_EQ(out, msg_);
  EXPECT_EQ(verify(signature(), msg_), 0);
}

TEST_F(DilithiumSm3, SigningIsDeterministicAndWorksInPlace) {
  Bytes again(kSig);
  size_t siglen = 0;
  // A separate signing with the same key and message reproduces the signature inside sm_, so the
  // result does not vary between calls.
  ASSERT_EQ(pqcrystals_dilithium5_ref_signature(again.data(), &siglen, msg_.data(), msg_.size(), sk_.data()), 0);
  EXPECT_EQ(siglen, kSig);
  EXPECT_EQ(again, signature());

  // The message already at offset 4595 of the output.
  Bytes inplace(kSig + msg_.size(), 0xEE);
  // The 0xEE filler covers the signature area, so equality with sm_ shows all of it was
  // overwritten.
  std::memcpy(inplace.data() + kSig, msg_.data(), msg_.size());
  size_t smlen = 0;
  ASSERT_EQ(pqcrystals_dilithium5_ref_sign(inplace.data(), &smlen, inplace.data() + kSig, msg_.size(), sk_.data()), 0);
  EXPECT_EQ(inplace, sm_);
}

TEST_F(DilithiumSm3, ChangedByteMakesOpeningFailWithoutWritingTheOutput) {
  // Bit 2 is flipped at the first byte, on both sides of offset 32, mid-signature, inside the hint
  // counts, at the first message byte and at the last byte. mlen and out are preset so the test
  // can see that a failure sets mlen to 0 and leaves out unwritten.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{2000}, kHintOffset + 80, kSig, sm_.size() - 1}) {
    Bytes bad = sm_;
    bad[pos] ^= 0x04;
    Bytes out(msg_.size(), 0xAA);
    size_t mlen = 12345;
    EXPECT_EQ(pqcrystals_dilithium5_ref_open(out.data(), &mlen, bad.data(), bad.size(), pk_.data()), -1) << pos;
    EXPECT_EQ(mlen, 0u) << pos;
    EXPECT_EQ(out, Bytes(msg_.size(), 0xAA)) << pos;
  }
  Bytes out(8, 0xAA);
  size_t mlen = 1;
  // A signed message one byte shorter than a signature alone is refused as well.
  EXPECT_EQ(pqcrystals_dilithium5_ref_open(out.data(), &mlen, sm_.data(), kSig - 1, pk_.data()), -1);
  EXPECT_EQ(mlen, 0u);
}

TEST_F(DilithiumSm3, VerificationRefusesMalformedSignatures) {
  const Bytes sig = signature();
  Bytes other = msg_;
  other[5] ^= 1;
  EXPECT_EQ(verify(sig, other), -1);

  Bytes shorter(sig.begin(), sig.end() - 1);
  Bytes longer = sig;
  longer.push_back(0);
  // The signature length must be exact: one byte fewer or one more is refused.
  EXPECT_EQ(verify(shorter, msg_), -1);
  EXPECT_EQ(verify(longer, msg_), -1);

  uint8_t* counts = nullptr;
  Bytes too_many = sig;
  counts = too_many.data() + kHintOffset + 75;
  // The last running count is the total number of ones, and 76 exceeds the 75 position bytes
  // before the counts.
  counts[7] = 76;
  EXPECT_EQ(verify(too_many, msg_), -1);

  // A polynomial with two ones or more: swap its first two positions.
  Bytes unordered = sig;
  counts = unordered.data() + kHintOffset + 75;
  unsigned start = 0;
  int swapped = 0;
  // start holds the previous running count and is updated only after the body. With counts 0, 3,
  // ... the loop stops at i = 1 and swaps the bytes at offsets 0 and 1, so two positions of one
  // polynomial change order.
  for (int i = 0; i < 8 && !swapped; start = counts[i], ++i)
    if (counts[i] >= start + 2) {
      std::swap(unordered[kHintOffset + start], unordered[kHintOffset + start + 1]);
      swapped = 1;
    }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(verify(unordered, msg_), -1);

  Bytes stray = sig;
  const unsigned total = stray[kHintOffset + 75 + 7];
  // Position byte 74 lies past the used ones only while the total is below 75, and a nonzero byte
  // there must be refused.
  ASSERT_LT(total, 75u);
  stray[kHintOffset + 74] = 1;
  EXPECT_EQ(verify(stray, msg_), -1);
}

TEST_F(DilithiumSm3, SecretKeyCarriesTrOfThePublicKey) {
  // Bytes 64..96 of the secret key are the 32-byte SM3 stream of the whole public key, and the
  // first 32 bytes of both keys agree.
  EXPECT_EQ(Bytes(sk_.begin() + 64, sk_.begin() + 96), sm3_stream(pk_, 32));
  EXPECT_EQ(Bytes(sk_.begin(), sk_.begin() + 32), Bytes(pk_.begin(), pk_.begin() + 32));
}

TEST(DilithiumSm3Suite, KeyGenerationExpandsTheRandomSeedInPlace) {
  const Bytes entropy = oracle::pattern(48, 5);
  // Re-initialising the shared KAT generator with the same entropy makes keypair draw the same
  // 32-byte zeta that is generated here.
  pqc_kat::kat_drbg().init(entropy.data());
  Bytes zeta(32);
  pqc_kat::kat_drbg().generate(zeta.data(), zeta.size());
  const Bytes expanded = sm3_stream(zeta, 128);  // rho ‖ rho' ‖ K

  pqc_kat::kat_drbg().init(entropy.data());
  Bytes pk(DILITHIUM5_PUBLICKEYBYTES), sk(DILITHIUM5_SECRETKEYBYTES);
  dilithium::Signer<dilithium::Sm3Symmetric, pqc_kat::KatRng>::keypair(pk.data(), sk.data());
  // The public key starts with rho, the first 32 expanded bytes, and the secret key holds K, the
  // last 32, at bytes 32..64.
  EXPECT_EQ(Bytes(pk.begin(), pk.begin() + 32), Bytes(expanded.begin(), expanded.begin() + 32));
  EXPECT_EQ(Bytes(sk.begin() + 32, sk.begin() + 64), Bytes(expanded.begin() + 96, expanded.end()));
}

TEST(DilithiumSm3Suite, ChallengeStreamRepeatsTheSeedOnlyBlockAfterTheFirst) {
  const Bytes c = oracle::pattern(32, 6);
  dilithium::Sm3Symmetric::Challenge stream(c.data());
  Bytes first(136), second(136), third(136);
  // The three blocks come from one stream: the first covers c and a zero byte, the later ones c
  // alone, so the second and third are equal.
  stream.squeezeblock(first.data());
  stream.squeezeblock(second.data());
  stream.squeezeblock(third.data());
  const uint8_t zero[1] = {0};
  EXPECT_EQ(first, sm3_stream(concat({c, zero}), 136));
  EXPECT_EQ(second, sm3_stream(c, 136));
  EXPECT_EQ(third, second);
}

TEST(DilithiumSm3Suite, StreamsPutNonceLowByteFirstThenTheCounter) {
  const Bytes rho = oracle::pattern(32, 7);
  // The nonce 0x0201 is appended as bytes 01 02, then a counter byte. That byte is 0 for the first
  // request of five 168-byte blocks (840 bytes) and 1 for the next.
  dilithium::Sm3Symmetric::Stream128 s(rho.data(), 0x0201);
  Bytes a(840), b(168);
  s.squeezeblocks(a.data(), 5);
  s.squeezeblocks(b.data(), 1);
  const uint8_t tail0[3] = {0x01, 0x02, 0}, tail1[3] = {0x01, 0x02, 1};
  EXPECT_EQ(a, sm3_stream(concat({rho, tail0}), 840));
  EXPECT_EQ(b, sm3_stream(concat({rho, tail1}), 168));
}

TEST(DilithiumSm3Suite, TwoPartHashEqualsSm3ExtendedOfTheJoinedInputEvenInPlace) {
  const Bytes tr = oracle::pattern(32, 8);
  const Bytes m = oracle::pattern(1000, 9);
  Bytes mu(64);
  dilithium::Sm3Symmetric::hash(mu.data(), 64, tr.data(), tr.size(), m.data(), m.size());
  EXPECT_EQ(mu, sm3_stream(concat({tr, m}), 64));

  Bytes buf = concat({tr, Bytes(32)});  // output over the first part
  // The output and the first input part share memory, yet the result still equals mu.
  dilithium::Sm3Symmetric::hash(buf.data(), 64, buf.data(), 32, m.data(), m.size());
  EXPECT_EQ(buf, mu);
}

// The SHAKE reference instance fails an opening differently: mlen becomes (size_t)-1 and out is
// zeroed over the full sm length. The production opening above sets 0 and leaves out alone.
TEST(DilithiumReference, FailedOpeningFollowsTheReference) {
  using Reference = dilithium::Signer<pqc_kat::DilithiumShake, pqc_kat::KatRng>;
  const Bytes entropy = oracle::pattern(48, 10);
  pqc_kat::kat_drbg().init(entropy.data());
  Bytes pk(DILITHIUM5_PUBLICKEYBYTES), sk(DILITHIUM5_SECRETKEYBYTES);
  Reference::keypair(pk.data(), sk.data());
  const Bytes msg = oracle::pattern(10, 1);
  Bytes sm(kSig + msg.size());
  size_t smlen = 0;
  Reference::sign(sm.data(), &smlen, msg.data(), msg.size(), sk.data());
  sm[3] ^= 1;
  Bytes out(sm.size(), 0xAA);
  size_t mlen = 0;
  EXPECT_EQ(Reference::open(out.data(), &mlen, sm.data(), sm.size(), pk.data()), -1);
  EXPECT_EQ(mlen, static_cast<size_t>(-1));
  EXPECT_EQ(out, Bytes(sm.size(), 0));
}

}  // namespace
