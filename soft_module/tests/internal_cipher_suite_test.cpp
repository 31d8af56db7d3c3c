// SM2 blob conversions, encryption and signatures of cipher_suite, checked
// against OpenSSL used directly (its own key objects, its own SM2 encrypt,
// sign and verify; DER read and written by the tests' own reader).
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <vector>

#include "sm2_blobs.h"
#include "util/cipher_suite.h"

using namespace skf;
using skftest::Bytes;
using skftest::cipherBlobFromDer;
using skftest::sigDerFromBlob;

namespace {

// bytes owns the storage and blob() reinterprets its start. A blob pointer is therefore valid only
// while the vector is not resized or moved.
struct CipherBuf {
  /* An ECCCIPHERBLOB with room for `cap` cipher bytes. */
  explicit CipherBuf(ULONG cap) : bytes(sizeof(ECCCIPHERBLOB) + cap) { blob()->CipherLen = cap; }
  ECCCIPHERBLOB *blob() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes.data()); }
  std::vector<unsigned char> bytes;
};

// Returns a fresh random SM2 key. A failed generation is only reported, and the key is returned
// anyway.
ossl::EcKey generate() {
  ossl::EcKey key(EC_KEY_new_by_curve_name(NID_sm2));
  EXPECT_EQ(EC_KEY_generate_key(key.get()), 1);
  return key;
}

// Converts to big-endian 32 bytes, left-padded with zeros. BN_bn2binpad returns -1 when bn needs
// more than 32 bytes, which fails the check.
std::vector<unsigned char> bn32(const BIGNUM *bn) {
  std::vector<unsigned char> out(32);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), 32), 32);
  return out;
}

/* OpenSSL's SM2 encryption of `plain` to the key, as DER. */
Bytes opensslEncrypt(const EC_KEY *key, const Bytes &plain) {
  return sm2oracle::encrypt(newEvpWithEc(key).get(), plain);
}

/* A DER public key as OpenSSL reads it. */
ossl::Pkey opensslPublicKey(const BYTE *der, size_t length) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der stays untouched. Bad
  // DER yields an empty Pkey.
  const unsigned char *p = der;
  return ossl::Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(length)));
}

// Coordinates are 64-byte fields. For a 256-bit key the first 32 bytes must be zero and the value
// sits in the last 32. These are compared with OpenSSL's affine coordinates, and converting back
// must give the same point.
TEST(SkfBlobConversion, PublicBlobIsRightAlignedAndMatchesOpenSsl) {
  ossl::EcKey key = generate();
  ECCPUBLICKEYBLOB blob;
  ASSERT_TRUE(getEcPubBlob(key.get(), &blob));
  EXPECT_EQ(blob.BitLen, 256u);
  ossl::Bn x(BN_new()), y(BN_new());
  ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()), x.get(),
                                            y.get(), nullptr),
            1);
  std::array<BYTE, 32> zeros{};
  EXPECT_EQ(std::memcmp(blob.XCoordinate, zeros.data(), 32), 0);
  EXPECT_EQ(std::memcmp(blob.YCoordinate, zeros.data(), 32), 0);
  EXPECT_EQ(std::vector<unsigned char>(blob.XCoordinate + 32, blob.XCoordinate + 64), bn32(x.get()));
  EXPECT_EQ(std::vector<unsigned char>(blob.YCoordinate + 32, blob.YCoordinate + 64), bn32(y.get()));

  ossl::EcKey back = newEcFromPubBlob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                         EC_KEY_get0_public_key(back.get()), nullptr),
            0);
}

TEST(SkfBlobConversion, PrivateBlobRoundTrips) {
  ossl::EcKey key = generate();
  ECCPRIVATEKEYBLOB blob;
  ASSERT_TRUE(getEcPrivBlob(key.get(), &blob));
  EXPECT_EQ(blob.BitLen, 256u);
  // The private scalar uses the same layout: zero-padded at the front, value in bytes 32..63.
  EXPECT_EQ(std::vector<unsigned char>(blob.PrivateKey + 32, blob.PrivateKey + 64),
            bn32(EC_KEY_get0_private_key(key.get())));
  ossl::EcKey back = newEcFromPrivBlob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(key.get()), EC_KEY_get0_private_key(back.get())), 0);
}

TEST(SkfBlobConversion, PointOffTheCurveGivesNoKey) {
  ossl::EcKey key = generate();
  ECCPUBLICKEYBLOB blob;
  ASSERT_TRUE(getEcPubBlob(key.get(), &blob));
  // Flipping Y's low bit gives a pair that the conversion must reject instead of building a key.
  blob.YCoordinate[63] ^= 1;
  EXPECT_FALSE(newEcFromPubBlob(blob));
  std::memset(&blob, 0, sizeof blob); /* (0, 0) is no point of the curve */
  EXPECT_FALSE(newEcFromPubBlob(blob));
}

// The public DER must be readable by d2i_PUBKEY as an SM2 key. The point taken from the private
// DER and the one from the public DER must give identical blobs.
TEST(SkfBlobConversion, DerKeysDecodeWithOpenSsl) {
  BYTE pub[256], priv[256];
  ULONG pubLen = sizeof pub, privLen = sizeof priv;
  ASSERT_TRUE(genEcKeyPair(pub, &pubLen, priv, &privLen));
  ossl::Pkey pk = opensslPublicKey(pub, pubLen);
  ASSERT_TRUE(pk);
  EXPECT_TRUE(EVP_PKEY_is_a(pk.get(), "SM2"));

  ossl::EcKey privKey = d2iEc(false, priv, privLen);
  ASSERT_TRUE(privKey);
  ECCPUBLICKEYBLOB fromPriv, fromPub;
  ASSERT_TRUE(getEcPubBlob(privKey.get(), &fromPriv)); /* ECPrivateKey carries the point */
  ASSERT_TRUE(convertPubKeyDer(pub, pubLen, &fromPub));
  EXPECT_EQ(std::memcmp(&fromPriv, &fromPub, sizeof fromPub), 0);

  ULONG small = 10;
  pubLen = sizeof pub;
  // A 10-byte private buffer is too small for the DER key, so genEcKeyPair fails.
  EXPECT_FALSE(genEcKeyPair(pub, &pubLen, priv, &small));
}

TEST(SkfSm2Encryption, BlobDecryptsWithOpenSslAndBack) {
  ossl::EcKey key = generate();
  std::vector<unsigned char> plain(16);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);

  CipherBuf enc(16);
  ASSERT_TRUE(ecKeyEnc(key.get(), plain.data(), 16, enc.blob()));
  // The cipher part is as long as the plaintext, 16 bytes.
  EXPECT_EQ(enc.blob()->CipherLen, 16u);
  BYTE out[64];
  EXPECT_EQ(ecKeyDec(key.get(), enc.blob(), out, 16), 16);
  EXPECT_EQ(std::memcmp(out, plain.data(), 16), 0);
  // An output capacity of 15, one less than the plaintext, gives -1 instead of a truncated result.
  EXPECT_EQ(ecKeyDec(key.get(), enc.blob(), out, 15), -1);

  /* OpenSSL's own ciphertext, split by the test, decrypts with ecKeyDec. */
  Bytes theirs = cipherBlobFromDer(opensslEncrypt(key.get(), plain));
  // cipherBlobFromDer lays OpenSSL's DER out as a blob, so ecKeyDec reads it like its own output.
  auto *theirBlob = reinterpret_cast<ECCCIPHERBLOB *>(theirs.data());
  EXPECT_EQ(ecKeyDec(key.get(), theirBlob, out, sizeof out), 16);
  EXPECT_EQ(std::memcmp(out, plain.data(), 16), 0);

  /* A damaged hash or another key fails. */
  theirBlob->HASH[0] ^= 0x80;
  // Changing HASH makes the integrity check fail, so nothing is returned.
  EXPECT_EQ(ecKeyDec(key.get(), theirBlob, out, sizeof out), -1);
  ossl::EcKey other = generate();
  EXPECT_EQ(ecKeyDec(other.get(), enc.blob(), out, sizeof out), -1);
}

/* A coordinate of C1 at or above the field prime p names the same point mod
 * p; it is refused, so that a plaintext has one ciphertext per C1. A public
 * key blob is refused the same way. */
TEST(SkfSm2Encryption, CoordinateAtOrAboveTheFieldPrimeIsRefused) {
  ossl::EcKey key = generate();
  std::vector<unsigned char> plain(16, 0x42);
  CipherBuf enc(16);
  ASSERT_TRUE(ecKeyEnc(key.get(), plain.data(), 16, enc.blob()));
  BYTE out[16];
  ASSERT_EQ(ecKeyDec(key.get(), enc.blob(), out, sizeof out), 16);

  // Each listed C1 coordinate gets p added in a copy of the good blob. Both buffers have capacity
  // 16, so the memcpy copies CipherLen along with the rest.
  for (const skftest::C1Coordinate &c : skftest::kC1Coordinates) {
    CipherBuf bad(16);
    std::memcpy(bad.bytes.data(), enc.bytes.data(), bad.bytes.size());
    skftest::addFieldPrime(c.field(bad.blob()));
    EXPECT_EQ(ecKeyDec(key.get(), bad.blob(), out, sizeof out), -1) << c.label << " + p";
  }

  ECCPUBLICKEYBLOB pub;
  ASSERT_TRUE(getEcPubBlob(key.get(), &pub));
  skftest::addFieldPrime(pub.XCoordinate);
  EXPECT_FALSE(newEcFromPubBlob(pub));
}

TEST(SkfSm2Encryption, CipherAreaCapacityIsRespected) {
  ossl::EcKey key = generate();
  std::vector<unsigned char> plain(32, 0x5A);
  CipherBuf enc(31);
  // 31 bytes of room cannot hold 32 plaintext bytes, so encryption is refused. With exactly 32 it
  // succeeds.
  EXPECT_FALSE(ecKeyEnc(key.get(), plain.data(), 32, enc.blob()));
  CipherBuf ok(32);
  EXPECT_TRUE(ecKeyEnc(key.get(), plain.data(), 32, ok.blob()));
}

TEST(SkfSm2Encryption, CiphertextSizeBoundsOpenSslOutput) {
  ossl::EcKey key = generate();
  // The size must cover OpenSSL's DER output for each length. 127 and 128 straddle the change from
  // the short to the long DER length form.
  for (size_t len : {1u, 16u, 100u, 127u, 128u, 300u, 1000u}) {
    std::vector<unsigned char> plain(len, 1);
    EXPECT_GE(SM2_ciphertext_size(key.get(), len), opensslEncrypt(key.get(), plain).size()) << len;
  }
  EXPECT_EQ(SM2_ciphertext_size(key.get(), 65536), 0u);
}

TEST(SkfSm2Signature, SignedBlobVerifiesWithOpenSsl) {
  BYTE pub[256], priv[256];
  ULONG pubLen = sizeof pub, privLen = sizeof priv;
  ASSERT_TRUE(genEcKeyPair(pub, &pubLen, priv, &privLen));
  std::array<BYTE, 32> digest;
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<BYTE>(0xA0 + i);

  ECCSIGNATUREBLOB sig;
  ASSERT_TRUE(ecPrivKeySign(priv, privLen, digest.data(), digest.size(), &sig));
  // A 31-byte digest is refused. The signature is then made again, so nothing depends on what the
  // failed call left in sig.
  EXPECT_FALSE(ecPrivKeySign(priv, privLen, digest.data(), 31, &sig));
  ASSERT_TRUE(ecPrivKeySign(priv, privLen, digest.data(), digest.size(), &sig));

  /* DER built by the test from r and s, verified by OpenSSL directly. */
  Bytes e(digest.begin(), digest.end());
  EXPECT_TRUE(sm2oracle::verifyDigest(opensslPublicKey(pub, pubLen).get(), e, sigDerFromBlob(sig)));

  ECCPUBLICKEYBLOB pubBlob;
  ASSERT_TRUE(convertPubKeyDer(pub, pubLen, &pubBlob));
  EXPECT_TRUE(ecBlobVerify(pubBlob, digest.data(), digest.size(), sig));
  // r is right-aligned in 64 bytes. Byte 40 lies in the significant half, so the changed signature
  // must fail.
  sig.r[40] ^= 1;
  EXPECT_FALSE(ecBlobVerify(pubBlob, digest.data(), digest.size(), sig));
}

TEST(SkfSm2Signature, OpenSslSignatureVerifiesAsBlob) {
  ossl::EcKey key = generate();
  std::array<BYTE, 32> digest{};
  digest[0] = 1;
  Bytes der = sm2oracle::signDigest(newEvpWithEc(key.get()).get(), Bytes(digest.begin(), digest.end()));

  ECCSIGNATUREBLOB sig;
  // convertSigBuf reads OpenSSL's DER r and s into the blob form that ecBlobVerify takes.
  ASSERT_TRUE(convertSigBuf(der.data(), der.size(), &sig));
  ECCPUBLICKEYBLOB pub;
  ASSERT_TRUE(getEcPubBlob(key.get(), &pub));
  EXPECT_TRUE(ecBlobVerify(pub, digest.data(), digest.size(), sig));

  /* A signature made from the private blob alone verifies as well. */
  ECCPRIVATEKEYBLOB priv;
  ASSERT_TRUE(getEcPrivBlob(key.get(), &priv));
  ECCSIGNATUREBLOB mine;
  ASSERT_TRUE(ecBlobSign(priv, digest.data(), digest.size(), &mine));
  EXPECT_TRUE(ecBlobVerify(pub, digest.data(), digest.size(), mine));

  BYTE back[128];
  // convertSigBlob returns the DER length n. A buffer of n - 1 bytes is refused with -1 rather
  // than truncated.
  int n = convertSigBlob(sig, back, sizeof back);
  ASSERT_GT(n, 0);
  EXPECT_EQ(convertSigBlob(sig, back, static_cast<size_t>(n - 1)), -1);
}

TEST(SkfSm3, MatchesThePublishedVector) {
  BYTE out[32];
  ASSERT_TRUE(_sm3("abc", 3, out));
  static const BYTE expected[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                    0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                    0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(std::memcmp(out, expected, 32), 0);
  // A negative length is refused.
  EXPECT_FALSE(_sm3("abc", -1, out));
}

}  // namespace
