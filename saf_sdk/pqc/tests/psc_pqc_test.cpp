// The wrappers' checks and result codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_test/oracle.h"
#include "psc_pqc.h"

namespace {

using oracle::Bytes;

// Drives the post-quantum wrappers' C entry points and checks the result codes and the lengths
// they write back. Args holds every buffer and capacity sized exactly. A Case changes a fresh Args
// and names the code each wrapper must return, and run calls a wrapper by name. The Dilithium key
// pair and signed message are made once and copied into every Args, while the fixture makes its
// own pair for each test.
constexpr int kLevel = 0x2004, kNullBuffer = 0x2002, kNullLength = 0x2003, kShort = 0x2001, kScheme = 0x1001;

// A Dilithium key pair and a signed 32-byte message, made once.
struct DilithiumKeys {
  // sm holds 4595 bytes beyond the 32-byte message that is signed into it.
  Bytes pk = Bytes(2592), sk = Bytes(4864), sm = Bytes(4595 + 32);
};

const DilithiumKeys& dilithium_keys() {
  // A function-local static, so key generation and signing run on first use only; a failure throws
  // out of the first test that builds an Args.
  static const DilithiumKeys keys = [] {
    DilithiumKeys k;
    uint32_t pk_cap = 2592, sk_cap = 4864;
    uint64_t sm_cap = k.sm.size();
    const Bytes msg(32, 0x61);
    if (dilithiumSignKeypair(k.pk.data(), &pk_cap, k.sk.data(), &sk_cap, 5) != 0 ||
        dilithiumCryptoSign(k.sm.data(), &sm_cap, msg.data(), msg.size(), k.sk.data(), 4864, 5) != 0)
      throw std::runtime_error("cannot make the Dilithium keys");
    return k;
  }();
  return keys;
}

// Buffers and capacities for every wrapper, sized exactly; a case changes
// one thing and names the code it expects.
struct Args {
  Bytes kpk = Bytes(1568), ksk = Bytes(3168), ct = Bytes(1568), ss = Bytes(32);
  uint32_t kpk_cap = 1568, ksk_cap = 3168, ct_cap = 1568, ss_cap = 32, kpk_len = 1568, ksk_len = 3168, ct_len = 1568;
  Bytes dpk = dilithium_keys().pk, dsk = dilithium_keys().sk, msg = Bytes(32, 0x61), sm = dilithium_keys().sm,
        out = Bytes(4595);
  uint32_t dpk_cap = 2592, dsk_cap = 4864, dpk_len = 2592, dsk_len = 4864;
  uint64_t sm_cap = 4595 + 32, sm_len = 4595 + 32, out_cap = 4595;
  int klevel = 4, dlevel = 5;
  bool null_buffer = false, null_length = false;

  // Every pointer argument passes through buf or len, so one flag nulls all buffers, or all length
  // pointers, of a call at once.
  template <class T>
  T* buf(T* p) const { return null_buffer ? nullptr : p; }
  template <class T>
  T* len(T* p) const { return null_length ? nullptr : p; }
};

struct Case {
  std::string name;
  std::function<void(Args&)> change;
  int keypair, enc, dec, dkeypair, sign, open;  // expected codes; -1: not applicable
};

// Args is taken by value, so capacities a wrapper writes back never reach the next call; any name
// other than the first five runs dilithiumSignOpen.
int run(const char* which, Args a) {
  const std::string w = which;
  if (w == "keypair")
    return kyber_crypto_kem_keypair(a.buf(a.kpk.data()), a.len(&a.kpk_cap), a.buf(a.ksk.data()), a.len(&a.ksk_cap),
                                    a.klevel);
  if (w == "enc")
    return kyber_crypto_kem_enc(a.buf(a.ct.data()), a.len(&a.ct_cap), a.buf(a.ss.data()), a.len(&a.ss_cap),
                                a.buf(a.kpk.data()), a.kpk_len, a.klevel);
  if (w == "dec")
    return kyber_crypto_kem_dec(a.buf(a.ss.data()), a.len(&a.ss_cap), a.buf(a.ct.data()), a.ct_len,
                                a.buf(a.ksk.data()), a.ksk_len, a.klevel);
  if (w == "dkeypair")
    return dilithiumSignKeypair(a.buf(a.dpk.data()), a.len(&a.dpk_cap), a.buf(a.dsk.data()), a.len(&a.dsk_cap),
                                a.dlevel);
  if (w == "sign")
    return dilithiumCryptoSign(a.buf(a.sm.data()), a.len(&a.sm_cap), a.buf(a.msg.data()), a.msg.size(),
                               a.buf(a.dsk.data()), a.dsk_len, a.dlevel);
  return dilithiumSignOpen(a.buf(a.out.data()), a.len(&a.out_cap), a.buf(a.sm.data()), a.sm_len, a.buf(a.dpk.data()),
                           a.dpk_len, a.dlevel);
}

TEST(PqcWrappers, ChecksComeInOrderWithTheirCodes) {
  // Read top down, the cases fix the order of the checks: a wrong level wins even with every
  // pointer null, and a null buffer wins over a null length. Sizes are compared only after that.
  // Each one-short case shortens one size per wrapper; for open, the first case's short value is
  // dpk_len and the second's is out_cap.
  const std::vector<Case> cases = {
      {"exact sizes", [](Args&) {}, 0, 0, 0, 0, 0, 0},
      {"wrong level with everything null",
       [](Args& a) { a.klevel = 5; a.dlevel = 4; a.null_buffer = a.null_length = true; },
       kLevel, kLevel, kLevel, kLevel, kLevel, kLevel},
      {"null buffer and null length", [](Args& a) { a.null_buffer = a.null_length = true; },
       kNullBuffer, kNullBuffer, kNullBuffer, kNullBuffer, kNullBuffer, kNullBuffer},
      {"null length", [](Args& a) { a.null_length = true; },
       kNullLength, kNullLength, kNullLength, kNullLength, kNullLength, kNullLength},
      {"first capacity one short", [](Args& a) { a.kpk_cap--; a.ct_cap--; a.ss_cap--; a.dpk_cap--; a.sm_cap--; a.dpk_len--; },
       kShort, kShort, kShort, kShort, kShort, kShort},
      {"second capacity one short", [](Args& a) { a.ksk_cap--; a.kpk_len--; a.ct_len--; a.dsk_cap--; a.dsk_len--; a.out_cap--; },
       kShort, kShort, kShort, kShort, kShort, kShort},
      {"third length one short", [](Args& a) { a.ss_cap = 31; a.sm_len = 4594; },
       -1, kShort, kShort, -1, -1, kShort},
  };
  const char* names[] = {"keypair", "enc", "dec", "dkeypair", "sign", "open"};
  for (const Case& c : cases) {
    const int expected[] = {c.keypair, c.enc, c.dec, c.dkeypair, c.sign, c.open};
    for (int i = 0; i < 6; ++i) {
      if (expected[i] < 0) continue;
      // A fresh Args for every wrapper, so fields changed for one wrapper cannot affect another's
      // call.
      Args a;
      c.change(a);
      EXPECT_EQ(run(names[i], a), expected[i]) << c.name << ": " << names[i];
    }
  }
}

TEST(PqcWrappers, KyberRoundTripWithExactAndLargerCapacities) {
  // Capacities larger than needed are accepted and overwritten with the exact sizes, 1568 and 3168
  // at level 4.
  Bytes pk(2000), sk(4000);
  uint32_t pk_cap = 2000, sk_cap = 4000;
  ASSERT_EQ(kyber_crypto_kem_keypair(pk.data(), &pk_cap, sk.data(), &sk_cap, 4), 0);
  EXPECT_EQ(pk_cap, 1568u);
  EXPECT_EQ(sk_cap, 3168u);

  Bytes ct(1568), ss(32), ss2(32);
  uint32_t ct_cap = 1568, ss_cap = 32;
  ASSERT_EQ(kyber_crypto_kem_enc(ct.data(), &ct_cap, ss.data(), &ss_cap, pk.data(), 1568, 4), 0);
  EXPECT_EQ(ct_cap, 1568u);
  ASSERT_EQ(kyber_crypto_kem_dec(ss2.data(), &ss_cap, ct.data(), 1568, sk.data(), 3168, 4), 0);
  EXPECT_EQ(ss_cap, 32u);
  EXPECT_EQ(ss, ss2);

  // With one ciphertext bit flipped, decapsulation is expected to succeed and give a different
  // secret instead of reporting an error.
  ct[100] ^= 0x80;
  ASSERT_EQ(kyber_crypto_kem_dec(ss2.data(), &ss_cap, ct.data(), 1568, sk.data(), 3168, 4), 0);
  EXPECT_NE(ss, ss2);
}

class DilithiumWrappers : public ::testing::Test {
 protected:
  // A new level-5 key pair before each test; an ASSERT failure here stops the test before its body
  // runs.
  void SetUp() override {
    uint32_t pk_cap = 2592, sk_cap = 4864;
    ASSERT_EQ(dilithiumSignKeypair(pk_.data(), &pk_cap, sk_.data(), &sk_cap, 5), 0);
  }
  Bytes pk_ = Bytes(2592), sk_ = Bytes(4864);
};

TEST_F(DilithiumWrappers, SignSetsTheSignedLengthAndOpenReturnsTheMessage) {
  const Bytes msg = oracle::pattern(32, 2);
  Bytes sm(4627);
  uint64_t cap = 4627;
  ASSERT_EQ(dilithiumCryptoSign(sm.data(), &cap, msg.data(), msg.size(), sk_.data(), 4864, 5), 0);
  EXPECT_EQ(cap, 4627u);

  Bytes out(4595);
  uint64_t out_cap = out.size();
  ASSERT_EQ(dilithiumSignOpen(out.data(), &out_cap, sm.data(), cap, pk_.data(), 2592, 5), 0);
  EXPECT_EQ(out_cap, 32u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), msg);

  // A changed byte in the signed message makes open return kScheme and set out_cap to 0.
  sm[10] ^= 1;
  out_cap = out.size();
  EXPECT_EQ(dilithiumSignOpen(out.data(), &out_cap, sm.data(), cap, pk_.data(), 2592, 5), kScheme);
  EXPECT_EQ(out_cap, 0u);
}

TEST_F(DilithiumWrappers, HugeMessageLengthCannotWrapTheCapacityCheck) {
  Bytes sm(5000, 0xAA);
  const uint8_t msg[1] = {0};
  // Adding 4595 to each length wraps in 64 bits: max gives 4594, max - 4594 gives 0 and max - 4595
  // + 100 gives 99. All three are below the 5000-byte capacity, so a wrapped check would pass; the
  // call must return kShort and leave cap and sm unchanged.
  for (uint64_t mlen : {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 4594,
                        std::numeric_limits<uint64_t>::max() - 4595 + 100}) {
    uint64_t cap = sm.size();
    EXPECT_EQ(dilithiumCryptoSign(sm.data(), &cap, msg, mlen, sk_.data(), 4864, 5), kShort) << mlen;
    EXPECT_EQ(cap, sm.size());
  }
  EXPECT_EQ(sm, Bytes(5000, 0xAA));
}

TEST_F(DilithiumWrappers, OpenRefusesABufferShorterThanTheMessage) {
  const Bytes msg = oracle::pattern(6000, 3);
  Bytes sm(4595 + msg.size());
  uint64_t cap = sm.size();
  ASSERT_EQ(dilithiumCryptoSign(sm.data(), &cap, msg.data(), msg.size(), sk_.data(), 4864, 5), 0);

  Bytes out(msg.size(), 0xAA);
  // One byte short of the 6000-byte message is refused with kShort, leaving out_cap as set and out
  // still all 0xAA; the exact length then succeeds.
  uint64_t out_cap = msg.size() - 1;
  EXPECT_EQ(dilithiumSignOpen(out.data(), &out_cap, sm.data(), sm.size(), pk_.data(), 2592, 5), kShort);
  EXPECT_EQ(out_cap, msg.size() - 1);
  EXPECT_EQ(out, Bytes(msg.size(), 0xAA));

  out_cap = msg.size();
  ASSERT_EQ(dilithiumSignOpen(out.data(), &out_cap, sm.data(), sm.size(), pk_.data(), 2592, 5), 0);
  EXPECT_EQ(out, msg);
}

}  // namespace
