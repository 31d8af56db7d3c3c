// SM2 against OpenSSL: field and scalar arithmetic against BIGNUM, the
// ladder against EC_POINT_mul, encryption with a fixed k against the
// standard's steps computed with OpenSSL, decryption across both
// implementations, and signatures across both.
#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <cstring>

#include "kelvo_test/sm2_oracle.h"
#include "sm2/sm2_internal.h"

using oracle::Bytes;
using namespace sm2oracle;

namespace {

// The field prime p: it is the modulus for the fast-reduction reference and the source of the x =
// p and x = 0 test points.
const Bytes kPrime = oracle::fromHex("fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff");
const std::string kId = "1234567812345678";

// Full 32-byte random values, which may be at or above p or n; tests that need reduced values
// clear the top bit themselves.
Bytes random32() {
  Bytes b(32);
  check(RAND_bytes(b.data(), 32) == 1, "RAND_bytes");
  return b;
}

// Moves big-endian x || y into the library's native limbs; fromPoint does the reverse, so an
// all-zero point round-trips as 64 zero bytes.
EccPoint toPoint(const Bytes &xy) {
  EccPoint p;
  _ecc_bytes2native(p.x, xy.data());
  _ecc_bytes2native(p.y, xy.data() + 32);
  return p;
}

Bytes fromPoint(const EccPoint &p) {
  Bytes out(64);
  _ecc_native2bytes(out.data(), p.x);
  _ecc_native2bytes(out.data() + 32, p.y);
  return out;
}

// Four 64-bit limbs, the operand form the vli_ functions take.
struct Native {
  uint64_t v[4];
};

Native native(const Bytes &be) {
  Native n;
  _ecc_bytes2native(n.v, be.data());
  return n;
}

Bytes bigEndian(const uint64_t v[4]) {
  Bytes out(32);
  _ecc_native2bytes(out.data(), v);
  return out;
}

// Subtracts 1 k times, borrowing from the last byte: a byte that was nonzero is decremented and
// stops the borrow, while a zero byte wraps to 0xff and passes the borrow on. So ...01 00 minus 1
// is ...00 ff, and zero wraps to all 0xff.
Bytes subOne(Bytes v, unsigned k) {  // v - k for small k, big-endian
  for (unsigned i = 0; i < k; i++) {
    for (size_t j = 32; j-- > 0;)
      if (v[j]-- != 0) break;
  }
  return v;
}

// The library's scalar multiplication, called with a null last argument, with the result in the
// same x || y form that mul returns.
Bytes ourMul(const Bytes &k, const Bytes &xy) {
  EccPoint r, p = toPoint(xy);
  Native kn = native(k);
  EccPoint_mult(&r, &p, kn.v, nullptr);
  return fromPoint(r);
}

// ---- Field and scalar arithmetic ----

TEST(Sm2Field, FastReductionMatchesBignum) {
  Bn p = bn(kPrime);
  BN_CTX *ctx = BN_CTX_new();
  Bytes pm1 = subOne(kPrime, 1);
  // Edge operands: p - 1 squared, p itself, all-0xff (above p), zero, p - 2, and a single high
  // bit, followed by 500 random pairs; both the product and the square are checked.
  std::vector<std::pair<Bytes, Bytes>> pairs = {
      {pm1, pm1},
      {kPrime, kPrime},
      {Bytes(32, 0xff), Bytes(32, 0xff)},
      {Bytes(32, 0), pm1},
      {subOne(kPrime, 2), pm1},
      {oracle::fromHex("0000000100000000000000000000000000000000000000000000000000000000"), pm1}};
  for (int i = 0; i < 500; i++) pairs.emplace_back(random32(), random32());
  for (const auto &[a, b] : pairs) {
    Native an = native(a), bnat = native(b);
    uint64_t product[8], r[4];
    // The full 512-bit product goes into eight limbs before vli_mmod_fast reduces it mod p.
    vli_mult(product, an.v, bnat.v);
    vli_mmod_fast(r, product);
    Bn ab(BN_new()), expected(BN_new());
    BN_mul(ab.get(), bn(a).get(), bn(b).get(), ctx);
    BN_nnmod(expected.get(), ab.get(), p.get(), ctx);
    ASSERT_EQ(bigEndian(r), bytes32(expected.get())) << oracle::toHex(a) << " * " << oracle::toHex(b);
    vli_square(product, an.v);
    vli_mmod_fast(r, product);
    BN_sqr(ab.get(), bn(a).get(), ctx);
    BN_nnmod(expected.get(), ab.get(), p.get(), ctx);
    ASSERT_EQ(bigEndian(r), bytes32(expected.get())) << "square of " << oracle::toHex(a);
  }
  BN_CTX_free(ctx);
}

TEST(Sm2Field, InversesMatchBignumAndZeroGivesZero) {
  BN_CTX *ctx = BN_CTX_new();
  // The same inversion routine serves both p and n; the modulus is passed explicitly.
  for (const Bytes &modulus : {kPrime, order()}) {
    Bn m = bn(modulus);
    Native mn = native(modulus);
    for (int i = 0; i < 20; i++) {
      Bytes a = random32();
      a[0] &= 0x7f;  // below both moduli
      Native an = native(a);
      uint64_t r[4];
      vli_modInv(r, an.v, mn.v);
      Bn expected(BN_mod_inverse(nullptr, bn(a).get(), m.get(), ctx));
      ASSERT_EQ(bigEndian(r), bytes32(expected.get()));
    }
    // Zero has no inverse, and the routine is expected to return zero rather than fail.
    uint64_t zero[4] = {0, 0, 0, 0}, r[4];
    vli_modInv(r, zero, mn.v);
    EXPECT_TRUE(vli_isZero(r));
  }
  BN_CTX_free(ctx);
}

TEST(Sm2Field, ScalarProductModNMatchesBignum) {
  BN_CTX *ctx = BN_CTX_new();
  Bn n = bn(order());
  Bytes nm1 = subOne(order(), 1);
  // n - 1 squared and n - 1 times zero cover the largest product and the zero result.
  std::vector<std::pair<Bytes, Bytes>> pairs = {{nm1, nm1}, {nm1, Bytes(32, 0)}};
  for (int i = 0; i < 200; i++) {
    Bytes a = random32(), b = random32();
    a[0] &= 0x7f;
    b[0] &= 0x7f;
    pairs.emplace_back(a, b);
  }
  for (const auto &[a, b] : pairs) {
    Native an = native(a), bnat = native(b);
    uint64_t r[4];
    // vli_modMult takes no modulus argument, and the result is checked against reduction mod the
    // group order n.
    vli_modMult(r, an.v, bnat.v);
    Bn expected(BN_new());
    BN_mod_mul(expected.get(), bn(a).get(), bn(b).get(), n.get(), ctx);
    ASSERT_EQ(bigEndian(r), bytes32(expected.get()));
  }
  BN_CTX_free(ctx);
}

// ---- Scalar multiplication ----

TEST(Sm2Ladder, MatchesOpenSslAndDoubleAndAdd) {
  const Bytes g = generator();
  const Bytes n = order();
  // Scalars 1 to 4, n - 1 to n - 3, and all-0xff (above n), plus eight random values, each tried
  // on G and on a second point.
  std::vector<Bytes> scalars = {oracle::fromHex("0000000000000000000000000000000000000000000000000000000000000002"),
                                oracle::fromHex("0000000000000000000000000000000000000000000000000000000000000003"),
                                oracle::fromHex("0000000000000000000000000000000000000000000000000000000000000001"),
                                subOne(n, 1),
                                subOne(n, 2),
                                subOne(n, 3),
                                Bytes(32, 0xff),
                                oracle::fromHex("0000000000000000000000000000000000000000000000000000000000000004")};
  for (int i = 0; i < 8; i++) scalars.push_back(random32());

  Bytes other = mul(random32(), g);  // a point other than G
  for (const Bytes &point : {g, other}) {
    for (const Bytes &k : scalars) {
      Bytes expected = mul(k, point);
      ASSERT_EQ(ourMul(k, point), expected) << "k = " << oracle::toHex(k);
      // Our own double-and-add (the verification path) agrees as well.
      EccPoint dbl, q = toPoint(point);
      Native kn = native(k), zero = native(Bytes(32, 0));
      // With the first scalar zero, the two-scalar double-and-add must give k * q alone, equal to
      // OpenSSL's k * point.
      EccPoint_mult_public2(&dbl, zero.v, kn.v, &q);
      ASSERT_EQ(fromPoint(dbl), expected) << "double-and-add, k = " << oracle::toHex(k);
    }
  }
}

TEST(Sm2Ladder, ScalarZeroAndOrderGiveInfinity) {
  // k = 0 and k = n both give infinity, which fromPoint encodes as 64 zero bytes.
  for (const Bytes &k : {Bytes(32, 0), order()}) EXPECT_EQ(ourMul(k, generator()), Bytes(64, 0));
}

// The curve has two points with x = 0 (b is a square mod p); the ladder's
// Z recovery cannot use them directly.
TEST(Sm2Ladder, PointsWithZeroX) {
  BN_CTX *ctx = BN_CTX_new();
  // BN_mod_sqrt returns null when the value has no square root mod p, which the ASSERT below
  // catches; the root found becomes y of the point (0, y).
  Bn y(BN_mod_sqrt(nullptr,
                   bn(oracle::fromHex("28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93")).get(),
                   bn(kPrime).get(), ctx));
  BN_CTX_free(ctx);
  ASSERT_NE(y, nullptr);
  Bytes point(32, 0);
  Bytes yb = bytes32(y.get());
  point.insert(point.end(), yb.begin(), yb.end());
  EccPoint p = toPoint(point);
  ASSERT_EQ(ecc_valid_public_key(&p), 1);
  // A random scalar, n - 1 and 2 on the x = 0 point must all agree with OpenSSL.
  for (const Bytes &k : {random32(), subOne(order(), 1),
                         oracle::fromHex("0000000000000000000000000000000000000000000000000000000000000002")})
    EXPECT_EQ(ourMul(k, point), mul(k, point));
}

TEST(Sm2Ladder, InitialZChangesNothing) {
  auto kp = generate();
  EccPoint q = toPoint(kp.pub);
  Bytes d = random32();
  Native dn = native(d), z = native(random32());
  uint64_t secret[4];
  // A random initial Z is passed; the shared secret must still equal the x-coordinate of d * P,
  // which is all that is compared.
  ASSERT_EQ(ecdh_shared_secret(secret, &q, dn.v, z.v), 1);
  Bytes product = mul(d, kp.pub);
  EXPECT_EQ(bigEndian(secret), Bytes(product.begin(), product.begin() + 32));
}

// ---- Keys and curve checks ----

TEST(Sm2Keys, MakeKeyGivesDTimesG) {
  for (int i = 0; i < 4; i++) {
    Bytes random = random32();
    unsigned char pub[64], priv[32];
    ASSERT_EQ(_sm2_make_key(pub, priv, random.data()), 1);
    Bytes d(priv, priv + 32);
    EXPECT_EQ(Bytes(pub, pub + 64), mul(d, generator()));
    // The random bytes are read least significant first.
    Bytes reversed(random.rbegin(), random.rend());
    // The expected d is the random bytes read least significant first, reduced by one subtraction
    // of n when they reach n.
    Bn r = bn(reversed), n = bn(order());
    if (BN_cmp(r.get(), n.get()) >= 0) BN_sub(r.get(), r.get(), n.get());
    EXPECT_EQ(d, bytes32(r.get()));
  }
}

TEST(Sm2Keys, MakeKeyRefusesZeroAndOrderMinusOne) {
  Bytes nm1 = subOne(order(), 1);
  // 0, n - 1 and n must be refused, while n - 2 below is the largest value accepted.
  for (const Bytes &be : {Bytes(32, 0), nm1, order()}) {
    Native r = native(be);
    EccPoint pub;
    uint64_t priv[4];
    EXPECT_EQ(ecc_make_key(&pub, priv, r.v), 0) << oracle::toHex(be);
  }
  Native nm2 = native(subOne(order(), 2));
  EccPoint pub;
  uint64_t priv[4];
  EXPECT_EQ(ecc_make_key(&pub, priv, nm2.v), 1);
}

TEST(Sm2Keys, PublicKeyChecks) {
  const Bytes g = generator();
  Bytes offCurve = g;
  offCurve[63] ^= 1;
  Bytes xZeroY = g;
  std::fill(xZeroY.begin() + 32, xZeroY.end(), 0);
  Bytes bigX = kPrime;
  bigX.insert(bigX.end(), g.begin() + 32, g.end());
  // Invalid inputs: the all-zero encoding of infinity, G with the low bit of y flipped, G with y =
  // 0, and x = p, which is out of range even though it is congruent to 0.
  struct Case {
    const char *name;
    Bytes xy;
    int valid;
  } cases[] = {{"G", g, 1},
               {"infinity", Bytes(64, 0), 0},
               {"off curve", offCurve, 0},
               {"(x, 0)", xZeroY, 0},
               {"x = p", bigX, 0}};
  for (const auto &c : cases) {
    EccPoint p = toPoint(c.xy);
    EXPECT_EQ(ecc_valid_public_key(&p), c.valid) << c.name;
  }
  EccPoint bad = toPoint(offCurve);
  // EccPoint_is_on_curve reports a failure on stdout; the exact text is captured and compared.
  testing::internal::CaptureStdout();
  EXPECT_EQ(EccPoint_is_on_curve(&bad), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "not on curve: y^2 == x^3 + ax + b\n");
  EccPoint good = toPoint(g);
  EXPECT_EQ(EccPoint_is_on_curve(&good), 1);
}

TEST(Sm2Keys, SharedSecretRefusesPointsOffTheCurve) {
  Bytes offCurve = generator();
  offCurve[10] ^= 0x40;
  EccPoint q = toPoint(offCurve);
  Native d = native(random32());
  uint64_t secret[4];
  // A bit flipped in x moves the point off the curve, and the secret is refused when no initial Z
  // is given.
  EXPECT_EQ(ecdh_shared_secret(secret, &q, d.v, nullptr), 0);
}

// ---- Encryption ----

// The standard's steps with OpenSSL: C1 = kG, (x2, y2) = kP,
// t = KDF(x2 || y2), C3 = SM3(x2 || M || y2), C2 = M ^ t.
Bytes expectedCiphertext(const Bytes &pub, const Bytes &k, const Bytes &m) {
  // The shared point s = k * P is 64 bytes x2 || y2 and feeds the KDF directly; the result is 97 +
  // |m| bytes laid out as 0x04 || C1 || C3 || C2.
  Bytes c1 = mul(k, generator()), s = mul(k, pub);
  Bytes t = oracle::x963kdf(s, m.size());
  Bytes x2(s.begin(), s.begin() + 32), y2(s.begin() + 32, s.end());
  Bytes c3 = oracle::sm3({x2, m, y2});
  Bytes out;
  out.reserve(1 + c1.size() + c3.size() + m.size());
  out.push_back(0x04);
  out.insert(out.end(), c1.begin(), c1.end());
  out.insert(out.end(), c3.begin(), c3.end());
  for (size_t i = 0; i < m.size(); i++) out.push_back(m[i] ^ t[i]);
  return out;
}

Bytes encrypt(const Bytes &pub, const Bytes &k, const Bytes &m) {
  // The output has room for exactly 97 + |m| bytes, and the reported length must match it.
  Bytes out(m.size() + 97);
  uint32_t len = 0;
  check(_sm2_encrypt(out.data(), &len, pub.data(), k.data(), m.data(), static_cast<uint32_t>(m.size())) == 1,
        "_sm2_encrypt");
  check(len == out.size(), "ciphertext length");
  return out;
}

// True when k's key stream for an n-byte message is all zero: the standard
// then asks for another k, so encryption under that k must fail.
bool zeroKeyStream(const Bytes &pub, const Bytes &k, size_t n) {
  Bytes t = oracle::x963kdf(mul(k, pub), n);
  return std::all_of(t.begin(), t.end(), [](unsigned char b) { return b == 0; });
}

TEST(Sm2Encrypt, FixedKMatchesTheStandardStepsComputedByOpenSsl) {
  auto kp = generate();
  // For a 1-byte message one k in 256 gives a zero key stream, which has no
  // ciphertext; draw until the k is usable for every length below.
  Bytes k = random32();
  while (zeroKeyStream(kp.pub, k, 1)) k = random32();
  // The lengths sit on both sides of the 32-byte KDF block; encrypting twice under the same k must
  // give the same bytes.
  for (size_t len : {1, 16, 32, 33, 100}) {
    Bytes m = oracle::pattern(len, static_cast<uint32_t>(len));
    Bytes ours = encrypt(kp.pub, k, m);
    EXPECT_EQ(ours, expectedCiphertext(kp.pub, k, m)) << "length " << len;
    EXPECT_EQ(encrypt(kp.pub, k, m), ours) << "same inputs, same ciphertext";
  }
}

TEST(Sm2Encrypt, AZeroKeyStreamIsRefused) {
  auto kp = generate();
  Bytes k = random32();
  // One k in 256 has a zero key stream for one byte; 8192 draws miss it with
  // a chance of about 1e-14.
  for (int i = 0; i < 8192 && !zeroKeyStream(kp.pub, k, 1); i++) k = random32();
  ASSERT_TRUE(zeroKeyStream(kp.pub, k, 1));
  // The output is prefilled with 0xEE. A zero key stream would make C2 equal the message byte
  // 0x5A, so byte 97, where C2 starts, must not hold it after the refusal.
  Bytes m = {0x5A}, out(98, 0xEE);
  uint32_t len = 0;
  EXPECT_EQ(_sm2_encrypt(out.data(), &len, kp.pub.data(), k.data(), m.data(), 1), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_NE(out[97], 0x5A) << "no clear byte left in the output";
}

TEST(Sm2Encrypt, RoundTripOfKeys) {
  unsigned char pub[64], priv[32];
  Bytes random = random32();
  ASSERT_EQ(_sm2_make_key(pub, priv, random.data()), 1);
  for (size_t len : {16, 32}) {
    Bytes m = oracle::pattern(len, 3);
    Bytes c = encrypt(Bytes(pub, pub + 64), random32(), m);
    EXPECT_EQ(c.size(), 97 + len);
    EXPECT_EQ(c[0], 0x04);
    // The buffer holds len + 1 bytes because decryption also writes a terminating zero after the
    // plaintext.
    Bytes out(c.size() - 96, 0xEE);
    uint32_t outlen = 0;
    ASSERT_EQ(_sm2_decrypt(out.data(), &outlen, c.data(), static_cast<uint32_t>(c.size()), priv), 1);
    EXPECT_EQ(outlen, len);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), m);
    EXPECT_EQ(out[len], 0) << "terminating zero byte";
  }
}

TEST(Sm2Encrypt, OpenSslDecryptsOurs) {
  auto kp = generate();
  Bytes m = oracle::pattern(16, 8);
  Bytes out;
  // The raw ciphertext is converted to DER before OpenSSL decrypts it.
  ASSERT_TRUE(sm2oracle::decrypt(kp.pkey.get(), toDer(encrypt(kp.pub, random32(), m)), &out));
  EXPECT_EQ(out, m);
}

TEST(Sm2Encrypt, WeDecryptOpenSsls) {
  auto kp = generate();
  for (size_t mlen : {16, 32, 200}) {
    Bytes m = oracle::pattern(mlen, 9);
    Bytes raw = fromDer(sm2oracle::encrypt(kp.pkey.get(), m));
    // The output holds the C2 length plus one byte for the terminating zero.
    Bytes out(raw.size() - 96);
    uint32_t outlen = 0;
    ASSERT_EQ(_sm2_decrypt(out.data(), &outlen, raw.data(), static_cast<uint32_t>(raw.size()), kp.priv.data()), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(outlen)), m);
  }
}

TEST(Sm2Encrypt, RefusedPublicKeysReturn) {
  const Bytes g = generator();
  Bytes xZero = g;
  std::fill(xZero.begin() + 32, xZero.end(), 0);  // (x, 0): hung the old inversion
  Bytes offCurve = g;
  offCurve[40] ^= 0x10;
  // The y coordinate is all 0xff, above p.
  Bytes bigY(g.begin(), g.begin() + 32);
  bigY.insert(bigY.end(), 32, 0xff);
  Bytes m = oracle::pattern(16), k = random32();
  Bytes out(16 + 97);
  uint32_t len = 0;

  testing::internal::CaptureStdout();
  // The all-zero public key is refused with the message "S at infinity..."; the other keys are
  // refused without a checked message.
  EXPECT_EQ(_sm2_encrypt(out.data(), &len, Bytes(64, 0).data(), k.data(), m.data(), 16), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "S at infinity...\n");
  for (const Bytes &pub : {xZero, offCurve, bigY})
    EXPECT_EQ(_sm2_encrypt(out.data(), &len, pub.data(), k.data(), m.data(), 16), 0);
}

TEST(Sm2Encrypt, RefusesEmptyMessageAndZeroK) {
  auto kp = generate();
  Bytes m = oracle::pattern(16), out(16 + 97);
  uint32_t len = 0;
  Bytes k = random32();
  // A zero-length message is refused, as are k = 0 and k = n.
  EXPECT_EQ(_sm2_encrypt(out.data(), &len, kp.pub.data(), k.data(), m.data(), 0), 0);
  for (const Bytes &bad : {Bytes(32, 0), order()})
    EXPECT_EQ(_sm2_encrypt(out.data(), &len, kp.pub.data(), bad.data(), m.data(), 16), 0);
}

TEST(Sm2Encrypt, InPlace) {
  auto kp = generate();
  Bytes m = oracle::pattern(32, 4), k = random32();
  Bytes expected = expectedCiphertext(kp.pub, k, m);
  // The message is placed at the start of the buffer, exactly where C2 will go (97), and
  // overlapping C1 and C3 (40). The ciphertext is always written from the start and must match in
  // each case, and it is then decrypted in place.
  for (size_t offset : {size_t{0}, size_t{97}, size_t{40}}) {
    Bytes buf(97 + 32 + 97, 0);
    std::copy(m.begin(), m.end(), buf.begin() + static_cast<long>(offset));
    uint32_t len = 0;
    ASSERT_EQ(_sm2_encrypt(buf.data(), &len, kp.pub.data(), k.data(), buf.data() + offset, 32), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 129), expected) << "message at " << offset;

    uint32_t plen = 0;
    ASSERT_EQ(_sm2_decrypt(buf.data(), &plen, buf.data(), 129, kp.priv.data()), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), m);
  }
}

// ---- Decryption failures ----

TEST(Sm2Decrypt, TamperedCiphertexts) {
  auto kp = generate();
  Bytes m = oracle::pattern(16, 5);
  Bytes c = encrypt(kp.pub, random32(), m);
  struct Case {
    const char *name;
    size_t byte;
    const char *output;
  } cases[] = {{"C3", 70, "hash error\n"},
               {"C2", 100, "hash error\n"},
               {"C1", 20, "not on curve: y^2 == x^3 + ax + b\nC1 error\n"}};
  for (const auto &tc : cases) {
    Bytes bad = c;
    bad[tc.byte] ^= 0x01;
    Bytes out(bad.size() - 96, 0);
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(_sm2_decrypt(out.data(), &len, bad.data(), static_cast<uint32_t>(bad.size()), kp.priv.data()), 0)
        << tc.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.output) << tc.name;
    // A failed decryption must leave the zero-filled output untouched.
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "no plaintext left behind, " << tc.name;
  }
}

TEST(Sm2Decrypt, ShortInputAndEmptyMessageFail) {
  auto kp = generate();
  Bytes c = encrypt(kp.pub, random32(), oracle::pattern(16));
  Bytes out(c.size());
  uint32_t len = 0;
  // Lengths up to 97, the bare 0x04 || C1 || C3 with an empty C2, must all be refused.
  for (uint32_t l : {0u, 1u, 96u, 97u}) EXPECT_EQ(_sm2_decrypt(out.data(), &len, c.data(), l, kp.priv.data()), 0) << l;
}

// ---- Signatures ----

const Bytes kIdBytes(kId.begin(), kId.end());

// Converts the library's 64-byte r || s into DER for OpenSSL.
Bytes derSignature(const unsigned char sig[64]) { return sigToDer(Bytes(sig, sig + 64)); }

bool opensslVerify(EVP_PKEY *key, const Bytes &msg, const Bytes &der) {
  return sm2oracle::verifyMessage(key, kIdBytes, msg, der);
}

// OpenSSL's signature as r || s.
Bytes opensslSign(EVP_PKEY *key, const Bytes &msg) { return sigFromDer(sm2oracle::signMessage(key, kIdBytes, msg)); }

const unsigned char *id() { return reinterpret_cast<const unsigned char *>(kId.data()); }

TEST(Sm2Sign, OpenSslVerifiesOurs) {
  auto kp = generate();
  // Message lengths 0, 3 and 1000, each verified by both OpenSSL and the library.
  for (size_t len : {0, 3, 1000}) {
    Bytes msg = oracle::pattern(len, 2);
    unsigned char sig[64];
    ASSERT_EQ(_sm2_sign(sig, msg.data(), static_cast<uint32_t>(len), id(), 16, kp.priv.data(), random32().data()), 1);
    EXPECT_TRUE(opensslVerify(kp.pkey.get(), msg, derSignature(sig))) << len;
    EXPECT_EQ(_sm2_verify(sig, msg.data(), static_cast<uint32_t>(len), id(), 16, kp.pub.data()), 1);
  }
}

TEST(Sm2Sign, WeVerifyOpenSsls) {
  auto kp = generate();
  Bytes msg = oracle::pattern(77, 6);
  Bytes sig = opensslSign(kp.pkey.get(), msg);
  EXPECT_EQ(_sm2_verify(sig.data(), msg.data(), 77, id(), 16, kp.pub.data()), 1);
  Bytes bad = sig;
  // Byte 40 lies in s; a flipped signature byte and a flipped message byte must each fail.
  bad[40] ^= 1;
  EXPECT_EQ(_sm2_verify(bad.data(), msg.data(), 77, id(), 16, kp.pub.data()), 0);
  Bytes otherMsg = msg;
  otherMsg[0] ^= 1;
  EXPECT_EQ(_sm2_verify(sig.data(), otherMsg.data(), 77, id(), 16, kp.pub.data()), 0);
}

TEST(Sm2Sign, SignWithoutZUsesTheGivenDigest) {
  auto kp = generate();
  Bytes msg = oracle::pattern(50);
  unsigned char e[32], sig[64];
  // e is the digest of the identifier, the public key's x and y, and the message. OpenSSL
  // verifying the full message shows that signing e directly gives the same signature as signing
  // the message.
  ASSERT_EQ(_sm2_get_e(id(), 16, kp.pub.data(), kp.pub.data() + 32, msg.data(), 50, e), 1);
  ASSERT_EQ(_sm2_sign_without_z(sig, e, 0, kp.priv.data(), random32().data()), 1);
  EXPECT_TRUE(opensslVerify(kp.pkey.get(), msg, derSignature(sig)));
}

TEST(Sm2Sign, RangeChecksAndRefusals) {
  auto kp = generate();
  Bytes msg = oracle::pattern(10);
  unsigned char sig[64];
  testing::internal::CaptureStdout();
  // A zero random value is refused with the printed message "_ecdsa_sign error".
  EXPECT_EQ(_sm2_sign(sig, msg.data(), 10, id(), 16, kp.priv.data(), Bytes(32, 0).data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_ecdsa_sign error\n");

  ASSERT_EQ(_sm2_sign(sig, msg.data(), 10, id(), 16, kp.priv.data(), random32().data()), 1);
  Bytes zeroR(sig, sig + 64), bigS(sig, sig + 64);
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  Bytes n = order();
  // r = 0 and s = n are both outside 1 to n - 1 and must be rejected.
  std::copy(n.begin(), n.end(), bigS.begin() + 32);
  EXPECT_EQ(_sm2_verify(zeroR.data(), msg.data(), 10, id(), 16, kp.pub.data()), 0);
  EXPECT_EQ(_sm2_verify(bigS.data(), msg.data(), 10, id(), 16, kp.pub.data()), 0);
}

TEST(Sm2Sign, IdentifierOfAtMost32Bytes) {
  Bytes longId(33, 'a');
  unsigned char z[32];
  const Bytes g = generator();
  // 32 identifier bytes are accepted (0), 33 are refused (-1), and signing and verifying with 33
  // bytes both fail.
  EXPECT_EQ(sm2_get_z(longId.data(), 32, g.data(), g.data() + 32, z), 0);
  EXPECT_EQ(sm2_get_z(longId.data(), 33, g.data(), g.data() + 32, z), -1);
  auto kp = generate();
  unsigned char sig[64];
  EXPECT_EQ(_sm2_sign(sig, longId.data(), 1, longId.data(), 33, kp.priv.data(), random32().data()), 0);
  EXPECT_EQ(_sm2_verify(sig, longId.data(), 1, longId.data(), 33, kp.pub.data()), 0);
}

// Public keys G and -G make G + P degenerate in the verifier's table.
TEST(Sm2Sign, VerificationKeysPlusAndMinusG) {
  const Bytes g = generator();
  Bytes one(32, 0);
  one[31] = 1;
  Bytes msg = oracle::pattern(20);
  unsigned char sig[64];
  // Private key 1 gives public key G, so G verifies; -G, computed as (n - 1) * G, must reject the
  // same signature.
  ASSERT_EQ(_sm2_sign(sig, msg.data(), 20, id(), 16, one.data(), random32().data()), 1);
  EXPECT_EQ(_sm2_verify(sig, msg.data(), 20, id(), 16, g.data()), 1);

  Bytes minusG = mul(subOne(order(), 1), g);
  EXPECT_EQ(_sm2_verify(sig, msg.data(), 20, id(), 16, minusG.data()), 0);
}

}  // namespace
