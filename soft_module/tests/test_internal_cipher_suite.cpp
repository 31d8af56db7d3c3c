// SM2 blob conversions, encryption and signatures of cipher_suite, checked
// against OpenSSL used directly (its own key objects, DER parsed with the
// generic ASN.1 sequence reader, its own SM2 verify and decrypt).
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

#include "util/cipher_suite.h"

using namespace skf;

namespace {

// Storage laid out as an ECCCIPHERBLOB followed by `cap` more bytes, so Cipher can extend past its
// declared size. CipherLen starts as the capacity, which ecKeyEnc checks against: 31 is refused
// for 32 plain bytes.
struct CipherBuf {
  /* An ECCCIPHERBLOB with room for `cap` cipher bytes. */
  explicit CipherBuf(ULONG cap) : bytes(sizeof(ECCCIPHERBLOB) + cap) { blob()->CipherLen = cap; }
  ECCCIPHERBLOB *blob() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes.data()); }
  std::vector<unsigned char> bytes;
};

// A fresh random SM2 key; a failed generation is recorded, but the key is still returned.
EcKey generate() {
  EcKey key(EC_KEY_new_by_curve_name(NID_sm2));
  EXPECT_EQ(EC_KEY_generate_key(key.get()), 1);
  return key;
}

// Big-endian and left-padded to exactly 32 bytes, the form the blobs keep in the low half of each
// 64-byte field.
std::vector<unsigned char> bn32(const BIGNUM *bn) {
  std::vector<unsigned char> out(32);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), 32), 32);
  return out;
}

/* OpenSSL's SM2 encryption of `plain`, as DER. */
std::vector<unsigned char> opensslEncrypt(const EC_KEY *key, const std::vector<unsigned char> &plain) {
  // The first EVP_PKEY_encrypt, with a null buffer, asks for the output size; the second encrypts.
  // The DER may be shorter than that size, hence the resize.
  EvpPkey pkey = newEvpWithEc(key);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()), 1);
  std::vector<unsigned char> der(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, der.data(), &n, plain.data(), plain.size()), 1);
  der.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return der;
}

/* Splits an SM2 ciphertext DER with OpenSSL's generic sequence reader. */
void derToBlob(const std::vector<unsigned char> &der, ECCCIPHERBLOB *blob) {
  const unsigned char *p = der.data();
  STACK_OF(ASN1_TYPE) *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(sk_ASN1_TYPE_num(seq), 4);
  std::memset(blob->XCoordinate, 0, 64);
  std::memset(blob->YCoordinate, 0, 64);
  for (int i = 0; i < 2; ++i) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    BN_bn2binpad(bn, (i == 0 ? blob->XCoordinate : blob->YCoordinate) + 32, 32);
    BN_free(bn);
  }
  ASN1_OCTET_STRING *hash = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
  ASN1_OCTET_STRING *c = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
  ASSERT_EQ(ASN1_STRING_length(hash), 32);
  std::memcpy(blob->HASH, ASN1_STRING_get0_data(hash), 32);
  blob->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c));
  std::memcpy(blob->Cipher, ASN1_STRING_get0_data(c), blob->CipherLen);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}

// Upper halves must be zero and lower halves the affine coordinates, and converting back must give
// the same point.
TEST(SkfBlobConversion, PublicBlobIsRightAlignedAndMatchesOpenSsl) {
  EcKey key = generate();
  ECCPUBLICKEYBLOB blob;
  ASSERT_TRUE(getEcPubBlob(key.get(), &blob));
  EXPECT_EQ(blob.BitLen, 256u);
  BIGNUM *x = BN_new(), *y = BN_new();
  ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()), x, y,
                                            nullptr),
            1);
  std::array<BYTE, 32> zeros{};
  EXPECT_EQ(std::memcmp(blob.XCoordinate, zeros.data(), 32), 0);
  EXPECT_EQ(std::memcmp(blob.YCoordinate, zeros.data(), 32), 0);
  EXPECT_EQ(std::vector<unsigned char>(blob.XCoordinate + 32, blob.XCoordinate + 64), bn32(x));
  EXPECT_EQ(std::vector<unsigned char>(blob.YCoordinate + 32, blob.YCoordinate + 64), bn32(y));
  BN_free(x);
  BN_free(y);

  EcKey back = newEcFromPubBlob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                         EC_KEY_get0_public_key(back.get()), nullptr),
            0);
}

TEST(SkfBlobConversion, PrivateBlobRoundTrips) {
  EcKey key = generate();
  ECCPRIVATEKEYBLOB blob;
  ASSERT_TRUE(getEcPrivBlob(key.get(), &blob));
  EXPECT_EQ(blob.BitLen, 256u);
  EXPECT_EQ(std::vector<unsigned char>(blob.PrivateKey + 32, blob.PrivateKey + 64),
            bn32(EC_KEY_get0_private_key(key.get())));
  EcKey back = newEcFromPrivBlob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(key.get()), EC_KEY_get0_private_key(back.get())), 0);
}

// Both the point with y's lowest bit flipped and the all-zero blob must yield no key rather than a
// bad one.
TEST(SkfBlobConversion, PointOffTheCurveGivesNoKey) {
  EcKey key = generate();
  ECCPUBLICKEYBLOB blob;
  ASSERT_TRUE(getEcPubBlob(key.get(), &blob));
  blob.YCoordinate[63] ^= 1;
  EXPECT_FALSE(newEcFromPubBlob(blob));
  std::memset(&blob, 0, sizeof blob); /* (0, 0) is no point of the curve */
  EXPECT_FALSE(newEcFromPubBlob(blob));
}

// The public DER must decode in OpenSSL as an SM2 key, and the point read from the private DER
// must give a byte-identical blob.
TEST(SkfBlobConversion, DerKeysDecodeWithOpenSsl) {
  BYTE pub[256], priv[256];
  ULONG pubLen = sizeof pub, privLen = sizeof priv;
  ASSERT_TRUE(genEcKeyPair(pub, &pubLen, priv, &privLen));
  const unsigned char *p = pub;
  EVP_PKEY *pk = d2i_PUBKEY(nullptr, &p, pubLen);
  ASSERT_NE(pk, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pk, "SM2"));
  EVP_PKEY_free(pk);

  EcKey privKey = d2iEc(false, priv, privLen);
  ASSERT_TRUE(privKey);
  ECCPUBLICKEYBLOB fromPriv, fromPub;
  ASSERT_TRUE(getEcPubBlob(privKey.get(), &fromPriv)); /* ECPrivateKey carries the point */
  ASSERT_TRUE(convertPubKeyDer(pub, pubLen, &fromPub));
  EXPECT_EQ(std::memcmp(&fromPriv, &fromPub, sizeof fromPub), 0);

  // A 10-byte private buffer is too small, so generation reports failure.
  ULONG small = 10;
  pubLen = sizeof pub;
  EXPECT_FALSE(genEcKeyPair(pub, &pubLen, priv, &small));
}

TEST(SkfSm2Encryption, BlobDecryptsWithOpenSslAndBack) {
  EcKey key = generate();
  std::vector<unsigned char> plain(16);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);

  CipherBuf enc(16);
  ASSERT_TRUE(ecKeyEnc(key.get(), plain.data(), 16, enc.blob()));
  EXPECT_EQ(enc.blob()->CipherLen, 16u);
  BYTE out[64];
  EXPECT_EQ(ecKeyDec(key.get(), enc.blob(), out, 16), 16);
  EXPECT_EQ(std::memcmp(out, plain.data(), 16), 0);
  // Room for 15 bytes is one short of the 16 plain bytes, so decryption returns -1.
  EXPECT_EQ(ecKeyDec(key.get(), enc.blob(), out, 15), -1);

  /* OpenSSL's own ciphertext, split by the test, decrypts with ecKeyDec. */
  CipherBuf theirs(64);
  // OpenSSL's ciphertext of the same 16 bytes has 16 cipher bytes; the 64-byte capacity only
  // bounds the copy.
  derToBlob(opensslEncrypt(key.get(), plain), theirs.blob());
  EXPECT_EQ(ecKeyDec(key.get(), theirs.blob(), out, sizeof out), 16);
  EXPECT_EQ(std::memcmp(out, plain.data(), 16), 0);

  /* A damaged hash or another key fails. */
  theirs.blob()->HASH[0] ^= 0x80;
  EXPECT_EQ(ecKeyDec(key.get(), theirs.blob(), out, sizeof out), -1);
  EcKey other = generate();
  EXPECT_EQ(ecKeyDec(other.get(), enc.blob(), out, sizeof out), -1);
}

TEST(SkfSm2Encryption, CipherAreaCapacityIsRespected) {
  EcKey key = generate();
  std::vector<unsigned char> plain(32, 0x5A);
  CipherBuf enc(31);
  EXPECT_FALSE(ecKeyEnc(key.get(), plain.data(), 32, enc.blob()));
  CipherBuf ok(32);
  EXPECT_TRUE(ecKeyEnc(key.get(), plain.data(), 32, ok.blob()));
}

// The estimate must be at least OpenSSL's actual DER length; lengths 127 and 128 straddle the
// point where DER lengths take more bytes. 65536 bytes gives 0.
TEST(SkfSm2Encryption, CiphertextSizeBoundsOpenSslOutput) {
  EcKey key = generate();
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
  // A 31-byte digest is refused; the next call signs again, so `sig` holds a good signature
  // whatever the failed call left.
  EXPECT_FALSE(ecPrivKeySign(priv, privLen, digest.data(), 31, &sig));
  ASSERT_TRUE(ecPrivKeySign(priv, privLen, digest.data(), digest.size(), &sig));

  /* DER built by the test from r and s, verified by OpenSSL directly. */
  ECDSA_SIG *es = ECDSA_SIG_new();
  // r and s are read as whole 64-byte fields, whose zero upper halves leave the numbers unchanged.
  ECDSA_SIG_set0(es, BN_bin2bn(sig.r, 64, nullptr), BN_bin2bn(sig.s, 64, nullptr));
  unsigned char *der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  const unsigned char *p = pub;
  EVP_PKEY *pk = d2i_PUBKEY(nullptr, &p, pubLen);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sm3()), 1);
  // EVP_PKEY_verify takes the 32 bytes as the digest itself, the same value ecPrivKeySign signed.
  EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);

  ECCPUBLICKEYBLOB pubBlob;
  ASSERT_TRUE(convertPubKeyDer(pub, pubLen, &pubBlob));
  EXPECT_TRUE(ecBlobVerify(pubBlob, digest.data(), digest.size(), sig));
  // Byte 40 lies in the low half of r, so the number changes and verification fails.
  sig.r[40] ^= 1;
  EXPECT_FALSE(ecBlobVerify(pubBlob, digest.data(), digest.size(), sig));
}

TEST(SkfSm2Signature, OpenSslSignatureVerifiesAsBlob) {
  EcKey key = generate();
  std::array<BYTE, 32> digest{};
  digest[0] = 1;
  EvpPkey pkey = newEvpWithEc(key.get());
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sm3()), 1);
  unsigned char der[128];
  size_t derLen = sizeof der;
  ASSERT_EQ(EVP_PKEY_sign(ctx, der, &derLen, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  ECCSIGNATUREBLOB sig;
  ASSERT_TRUE(convertSigBuf(der, derLen, &sig));
  ECCPUBLICKEYBLOB pub;
  ASSERT_TRUE(getEcPubBlob(key.get(), &pub));
  EXPECT_TRUE(ecBlobVerify(pub, digest.data(), digest.size(), sig));

  /* A signature made from the private blob alone verifies as well. */
  ECCPRIVATEKEYBLOB priv;
  ASSERT_TRUE(getEcPrivBlob(key.get(), &priv));
  ECCSIGNATUREBLOB mine;
  // ecBlobSign needs only the private blob; its signature must verify against the public blob of
  // the same key.
  ASSERT_TRUE(ecBlobSign(priv, digest.data(), digest.size(), &mine));
  EXPECT_TRUE(ecBlobVerify(pub, digest.data(), digest.size(), mine));

  BYTE back[128];
  // convertSigBlob returns the DER length, and room one byte short gives -1.
  int n = convertSigBlob(sig, back, sizeof back);
  ASSERT_GT(n, 0);
  EXPECT_EQ(convertSigBlob(sig, back, static_cast<size_t>(n - 1)), -1);
}

TEST(SkfSm3, MatchesThePublishedVector) {
  BYTE out[32];
  // SM3 of "abc" must match the published digest, and a negative length is refused.
  ASSERT_TRUE(_sm3("abc", 3, out));
  static const BYTE expected[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                    0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                    0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(std::memcmp(out, expected, 32), 0);
  EXPECT_FALSE(_sm3("abc", -1, out));
}

}  // namespace
