// Containers and SM2 keys through the loaded module, checked against
// OpenSSL: generated key pairs and their signatures, enveloped key pairs
// built here the way the key service builds them, wrapped session keys,
// certificates, and the SM2 functions on keys the caller gives.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/ossl.h"
#include "shared_device.h"
#include "sm2_blobs.h"

namespace {

using namespace skftest;

// The application's admin PIN for CreateApplication; the user PIN is also the one SetUpTestSuite
// logs in with, since container calls need a login.
constexpr const char *kAdminPin = "12345678";
constexpr const char *kUserPin = "87654321";

// Casts away const so literals and c_str() results can be passed where the SKF signatures take
// LPSTR.
LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// ---- OpenSSL side ----

using sm2oracle::KeyPair;

// OpenSSL's key for a blob's public point.
kelvo::ossl::Pkey keyFromBlob(const ECCPUBLICKEYBLOB &blob) { return sm2oracle::publicKey(pointOf(blob)); }

// Failure gives an empty vector, so it never equals a non-empty expected plaintext, as in the
// 100-byte round trip in ExternalKeysAgainstOpenSsl.
Bytes sm2Decrypt(EVP_PKEY *k, const Bytes &der) {
  Bytes plain;
  return sm2oracle::decrypt(k, der, &plain) ? plain : Bytes{};
}

// OpenSSL's SM2 verification of a signature over the 32-byte digest e.
bool opensslVerify(EVP_PKEY *k, const Bytes &digest, const ECCSIGNATUREBLOB &sig) {
  // The SKF signature blob is turned into the DER form that the OpenSSL side verifies.
  return sm2oracle::verifyDigest(k, digest, sigDerFromBlob(sig));
}

// OpenSSL's SM2 signature over the digest, turned from DER into the SKF blob so the module's
// ExtECCVerify can check a signature it did not make.
ECCSIGNATUREBLOB opensslSign(EVP_PKEY *k, const Bytes &digest) {
  return sigBlobFromDer(sm2oracle::signDigest(k, digest));
}

// OpenSSL's SM4 encryption without padding.
Bytes sm4(const BYTE key[16], const Bytes &in, bool cbc = false, const BYTE *iv = nullptr) {
  // With no padding the input must be whole 16-byte blocks, and every caller passes 32 or 48
  // bytes; iv is given only for CBC.
  return oracle::sm4(cbc ? "SM4-CBC" : "SM4-ECB", key, iv, 1, false, in);
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The enveloped encryption key pair as the key service sends it: the SM4
// key SM2-encrypted to the container's signing key, the private scalar
// SM4-ECB-encrypted under it in the last 32 bytes of cbEncryptedPriKey.
Bytes envelope(const ECCPUBLICKEYBLOB &signPub, const KeyPair &pair, const ECCPUBLICKEYBLOB *claimedPub = nullptr) {
  // A fresh 16-byte SM4 key for each envelope.
  Bytes symKey = randomBytes(16);
  // SM2-encrypted to the container's signing public key and turned into an ECCCIPHERBLOB, so only
  // a container holding that signing pair can open it.
  Bytes wrapped = cipherBlobFromDer(sm2oracle::encrypt(keyFromBlob(signPub).get(), symKey));
  // The struct plus 64 spare bytes, so the cipher blob copied onto its last member still fits when
  // it runs past the struct's declared size.
  Bytes out(sizeof(ENVELOPEDKEYBLOB) + 64, 0);
  auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(out.data());
  // Version 1, SM4-ECB and 256 bits are what the import accepts;
  // InconsistentOrMalformedEnvelopesAreRefused shows 2, SM4-CBC and 128 each refused as parameter
  // errors.
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // The 32-byte private scalar becomes two SM4-ECB blocks under symKey.
  Bytes enc = sm4(symKey.data(), pair.priv);
  std::memset(env->cbEncryptedPriKey, 0x5A, 32);  // not used by the reader
  // Only the last 32 of the field's bytes carry the encrypted scalar.
  std::memcpy(env->cbEncryptedPriKey + 32, enc.data(), 32);
  // claimedPub lets a test pair the scalar with some other point, to check that the import
  // compares the point against the scalar.
  env->PubKey = claimedPub ? *claimedPub : pubBlob(pair.pub);
  // Copied over the struct's ECCCipherBlob and on into the spare bytes after it.
  std::memcpy(&env->ECCCipherBlob, wrapped.data(), wrapped.size());
  return out;
}

// ---- Module side ----

class ContainerTest : public ::testing::Test {
 protected:
  // The dev_ check makes this body run once. The application and its login then last for every
  // test, so tests never reuse a container name and use freshName instead.
  static void SetUpTestSuite() {
    if (dev_ != nullptr) return;
    dev_ = sharedDevice();
    // An ASSERT in this void function returns from it alone; after a failure app_ stays null and
    // later tests fail on their own calls.
    ASSERT_EQ(SKF(CreateApplication)(dev_, s("Keys"), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, &app_), SAR_OK);
    ULONG retry = 0;
    // PIN type 1 with the user PIN; NeedALogin shows container calls failing until this login.
    ASSERT_EQ(SKF(VerifyPIN)(app_, 1, s(kUserPin), &retry), SAR_OK);
  }

  // The counter is shared by all tests, giving "container 1", "container 2" and so on, each a name
  // not yet on the application.
  static std::string freshName() { return "container " + std::to_string(++counter_); }

  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; on
  // failure con stays null and the caller's next calls fail instead.
  static HCONTAINER newContainer() {
    HCONTAINER con = nullptr;
    EXPECT_EQ(SKF(CreateContainer)(app_, s(freshName().c_str()), &con), SAR_OK);
    return con;
  }

  // A container with a generated signing key pair; its public key in *pub.
  static HCONTAINER signingContainer(ECCPUBLICKEYBLOB *pub) {
    HCONTAINER con = newContainer();
    // SGD_SM2_1 makes the signing pair, which later unwraps envelopes and session keys.
    EXPECT_EQ(SKF(GenECCKeyPair)(con, SGD_SM2_1, pub), SAR_OK);
    return con;
  }

  // sign selects the key: 1 the signing key, 0 the encryption key. expect lets a test demand a
  // failure code, such as SAR_FAIL before any encryption key exists; the blob is then left zeroed.
  static ECCPUBLICKEYBLOB exportPublic(HCONTAINER con, BOOL sign, ULONG expect = SAR_OK) {
    ECCPUBLICKEYBLOB blob{};
    ULONG len = sizeof blob;
    EXPECT_EQ(SKF(ExportPublicKey)(con, sign, reinterpret_cast<BYTE *>(&blob), &len), expect);
    return blob;
  }

  // Static so the device, application and name counter outlive each test object and are shared by
  // the whole suite.
  static DEVHANDLE dev_;
  static HAPPLICATION app_;
  static int counter_;
};

DEVHANDLE ContainerTest::dev_ = nullptr;
HAPPLICATION ContainerTest::app_ = nullptr;
int ContainerTest::counter_ = 0;

TEST_F(ContainerTest, CreateOpenEnumDelete) {
  HCONTAINER con = nullptr;
  // 64 characters is the longest name accepted; 65 gives SAR_NAMELENERR two lines down. This
  // container stays on the application.
  EXPECT_EQ(SKF(CreateContainer)(app_, s(std::string(64, 'c').c_str()), &con), SAR_OK);
  EXPECT_EQ(SKF(CreateContainer)(app_, s(std::string(64, 'c').c_str()), &con), SAR_FAIL);  // exists
  EXPECT_EQ(SKF(CreateContainer)(app_, s(std::string(65, 'c').c_str()), &con), SAR_NAMELENERR);
  EXPECT_EQ(SKF(CreateContainer)(app_, s(""), &con), SAR_NAMELENERR);
  // A tab inside a name is a parameter error, not a length error.
  EXPECT_EQ(SKF(CreateContainer)(app_, s("tab\tname"), &con), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateContainer)(app_, nullptr, &con), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateContainer)(app_, s("x"), nullptr), SAR_INVALIDPARAMERR);
  // A device handle where an application handle is wanted.
  EXPECT_EQ(SKF(CreateContainer)(dev_, s("x"), &con), SAR_INVALIDHANDLEERR);

  std::string name = freshName();
  HCONTAINER first = nullptr;
  ASSERT_EQ(SKF(CreateContainer)(app_, s(name.c_str()), &first), SAR_OK);
  HCONTAINER second = nullptr;
  ASSERT_EQ(SKF(OpenContainer)(app_, s(name.c_str()), &second), SAR_OK);
  // Creating and then opening the same container gives two distinct handles.
  EXPECT_NE(first, second);
  EXPECT_EQ(SKF(OpenContainer)(app_, s("no such container"), &second), SAR_FAIL);

  ULONG size = 0;
  // A null buffer asks only for the needed size; the second call fills a buffer of that size.
  ASSERT_EQ(SKF(EnumContainer)(app_, nullptr, &size), SAR_OK);
  std::vector<char> list(size);
  ASSERT_EQ(SKF(EnumContainer)(app_, list.data(), &size), SAR_OK);
  bool found = false;
  // The list holds names each ended by a NUL, with an empty name at the end; the walk skips past
  // each terminator until it meets that empty name.
  for (const char *p = list.data(); *p; p += std::strlen(p) + 1) found = found || name == p;
  EXPECT_TRUE(found);
  EXPECT_EQ(SKF(EnumContainer)(app_, list.data(), nullptr), SAR_INVALIDPARAMERR);

  // Deleting closes every handle on it; deleting a missing one is no error.
  ASSERT_EQ(SKF(DeleteContainer)(app_, s(name.c_str())), SAR_OK);
  ULONG type = 0;
  // Both handles, the created and the opened one, are dead after the delete.
  EXPECT_EQ(SKF(GetContainerType)(first, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(GetContainerType)(second, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(OpenContainer)(app_, s(name.c_str()), &second), SAR_FAIL);
  EXPECT_EQ(SKF(DeleteContainer)(app_, s(name.c_str())), SAR_OK);
}

TEST_F(ContainerTest, NeedALogin) {
  HAPPLICATION other = nullptr;
  ASSERT_EQ(SKF(CreateApplication)(dev_, s("NoLogin"), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, &other), SAR_OK);
  HCONTAINER con = nullptr;
  ULONG size = 0;
  // Without a VerifyPIN every container call on this application answers SAR_FAIL, including the
  // read-only open and enumeration.
  EXPECT_EQ(SKF(CreateContainer)(other, s("c"), &con), SAR_FAIL);
  EXPECT_EQ(SKF(OpenContainer)(other, s("c"), &con), SAR_FAIL);
  EXPECT_EQ(SKF(EnumContainer)(other, nullptr, &size), SAR_FAIL);
  EXPECT_EQ(SKF(DeleteContainer)(other, s("c")), SAR_FAIL);
  ULONG retry = 0;
  ASSERT_EQ(SKF(VerifyPIN)(other, 1, s(kUserPin), &retry), SAR_OK);
  EXPECT_EQ(SKF(CreateContainer)(other, s("c"), &con), SAR_OK);
  SKF(CloseApplication)(other);
}

TEST_F(ContainerTest, GeneratedKeySignsForOpenSsl) {
  HCONTAINER con = newContainer();
  // type starts at 9 so the check shows the call wrote 0 for an empty container; after key
  // generation it reads 1.
  ULONG type = 9;
  ASSERT_EQ(SKF(GetContainerType)(con, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(SKF(GetContainerType)(con, nullptr), SAR_INVALIDPARAMERR);
  ECCPUBLICKEYBLOB pub{};
  // An algorithm ID other than SGD_SM2_1 is refused as a parameter error.
  EXPECT_EQ(SKF(GenECCKeyPair)(con, 0x00020200, &pub), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GenECCKeyPair)(con, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF(GenECCKeyPair)(con, SGD_SM2_1, &pub), SAR_OK);
  EXPECT_EQ(pub.BitLen, 256u);
  // Each coordinate field is 64 bytes with the 256-bit value in its last 32, so the first 32 must
  // be zero.
  EXPECT_EQ(Bytes(pub.XCoordinate, pub.XCoordinate + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(pub.YCoordinate, pub.YCoordinate + 32), Bytes(32, 0));
  ASSERT_EQ(SKF(GetContainerType)(con, &type), SAR_OK);
  EXPECT_EQ(type, 1u);
  ECCPUBLICKEYBLOB again{};
  // A container that already has a signing pair refuses a second generation.
  EXPECT_EQ(SKF(GenECCKeyPair)(con, SGD_SM2_1, &again), SAR_FAIL);

  // The exported signing key is the generated one.
  ECCPUBLICKEYBLOB exported{};
  // One byte short of the blob's size is refused with SAR_BUFFER_TOO_SMALL.
  ULONG len = sizeof exported - 1;
  EXPECT_EQ(SKF(ExportPublicKey)(con, 1, reinterpret_cast<BYTE *>(&exported), &len), SAR_BUFFER_TOO_SMALL);
  exported = exportPublic(con, 1);
  EXPECT_EQ(0, std::memcmp(&exported, &pub, sizeof pub));
  // No encryption key yet.
  exportPublic(con, 0, SAR_FAIL);

  Bytes digest = randomBytes(32);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF(ECCSignData)(con, digest.data(), 32, &sig), SAR_OK);
  kelvo::ossl::Pkey k = keyFromBlob(pub);
  EXPECT_TRUE(opensslVerify(k.get(), digest, sig));
  // Both of the module's verify functions accept what the container signed.
  EXPECT_EQ(SKF(ExtECCVerify)(dev_, &pub, digest.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF(ECCVerify)(dev_, &pub, digest.data(), 32, &sig), SAR_OK);
  // Flipping one bit of the digest must make both OpenSSL and the module reject the signature.
  digest[5] ^= 1;
  EXPECT_FALSE(opensslVerify(k.get(), digest, sig));
  EXPECT_EQ(SKF(ExtECCVerify)(dev_, &pub, digest.data(), 32, &sig), SAR_FAIL);
  // Only the 32-byte digest e is signed.
  EXPECT_EQ(SKF(ECCSignData)(con, digest.data(), 20, &sig), SAR_FAIL);
  // A zero length is a parameter error, while a length of 20 above is a plain failure.
  EXPECT_EQ(SKF(ECCSignData)(con, digest.data(), 0, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ECCSignData)(newContainer(), digest.data(), 32, &sig), SAR_FAIL);  // no key
}

TEST_F(ContainerTest, EnvelopedKeyPairImportsAndUnwrapsSessionKeys) {
  ECCPUBLICKEYBLOB signPub{};
  HCONTAINER con = signingContainer(&signPub);
  KeyPair pair = sm2oracle::generate();
  Bytes env = envelope(signPub, pair);
  // The module unwraps symKey with the container's signing private key, so this needs
  // signingContainer.
  ASSERT_EQ(SKF(ImportECCKeyPair)(con, reinterpret_cast<PENVELOPEDKEYBLOB>(env.data())), SAR_OK);
  ECCPUBLICKEYBLOB encPub = exportPublic(con, 0);
  ECCPUBLICKEYBLOB expected = pubBlob(pair.pub);
  // The exported encryption key must equal the OpenSSL pair's public point byte for byte.
  EXPECT_EQ(0, std::memcmp(&encPub, &expected, sizeof expected));

  // A session key wrapped by OpenSSL to the imported key.
  Bytes sessionKey = randomBytes(16);
  Bytes wrapped = cipherBlobFromDer(sm2oracle::encrypt(pair.pkey.get(), sessionKey));
  // A 16-byte key wraps to 181 bytes, the only length ImportSessionKey accepts; 180 and 182 are
  // refused in ImportSessionKeyChecks.
  ASSERT_EQ(wrapped.size(), 181u);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 181, &key), SAR_OK);
  BLOCKCIPHERPARAM p{};
  // p{} leaves the IV zeroed, so with IVLen 16 this is SM4-CBC under a zero IV, matched by zeroIv
  // below.
  p.IVLen = 16;
  ASSERT_EQ(SKF(EncryptInit)(key, p), SAR_OK);
  Bytes plain = randomBytes(48);
  Bytes ct(48);
  ULONG len = 48;
  ASSERT_EQ(SKF(Encrypt)(key, plain.data(), 48, ct.data(), &len), SAR_OK);
  BYTE zeroIv[16] = {};
  EXPECT_EQ(ct, sm4(sessionKey.data(), plain, true, zeroIv));
  SKF(CloseHandle)(key);

  // A key wrapped by the module itself to that public key.
  Bytes blob(181 + 16, 0);
  // CipherLen here is the room given for ciphertext; ExtECCEncrypt with 99 bytes of room for 100
  // bytes fails in ExternalKeysAgainstOpenSsl.
  reinterpret_cast<ECCCIPHERBLOB *>(blob.data())->CipherLen = 16;
  ASSERT_EQ(SKF(ExtECCEncrypt)(dev_, &encPub, sessionKey.data(), 16, reinterpret_cast<PECCCIPHERBLOB>(blob.data())),
            SAR_OK);
  // The same 181-byte wrapped length, imported for ECB this time.
  ASSERT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_ECB, blob.data(), 181, &key), SAR_OK);
  // A zeroed param, since ECB takes no IV.
  ASSERT_EQ(SKF(EncryptInit)(key, BLOCKCIPHERPARAM{}), SAR_OK);
  len = 48;
  ASSERT_EQ(SKF(Encrypt)(key, plain.data(), 48, ct.data(), &len), SAR_OK);
  EXPECT_EQ(ct, sm4(sessionKey.data(), plain));
  SKF(CloseHandle)(key);
}

TEST_F(ContainerTest, InconsistentOrMalformedEnvelopesAreRefused) {
  ECCPUBLICKEYBLOB signPub{};
  HCONTAINER con = signingContainer(&signPub);
  KeyPair pair = sm2oracle::generate();
  // A valid point that is not d·G for the enveloped scalar.
  ECCPUBLICKEYBLOB wrongPub = pubBlob(sm2oracle::generate().pub);
  Bytes bad = envelope(signPub, pair, &wrongPub);
  EXPECT_EQ(SKF(ImportECCKeyPair)(con, reinterpret_cast<PENVELOPEDKEYBLOB>(bad.data())), SAR_FAIL);
  exportPublic(con, 0, SAR_FAIL);  // nothing was stored

  Bytes good = envelope(signPub, pair);
  // Each change is applied to a fresh copy of the good envelope, so only one field is wrong per
  // call.
  auto field = [&](auto change) {
    Bytes copy = good;
    change(reinterpret_cast<ENVELOPEDKEYBLOB *>(copy.data()));
    return SKF(ImportECCKeyPair)(con, reinterpret_cast<PENVELOPEDKEYBLOB>(copy.data()));
  };
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->Version = 2; }), SAR_INVALIDPARAMERR);
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->ulSymmAlgID = SGD_SM4_CBC; }), SAR_INVALIDPARAMERR);
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->ulBits = 128; }), SAR_INVALIDPARAMERR);
  // A BitLen of 255 on the claimed public key is refused before anything is decrypted.
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->PubKey.BitLen = 255; }), SAR_INVALIDPARAMERR);
  // A cipher length of 15 where the 16-byte SM4 key is wrapped is a parameter error.
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->ECCCipherBlob.CipherLen = 15; }), SAR_INVALIDPARAMERR);
  // A flipped HASH byte leaves the blob well formed, so the decryption's check fails with SAR_FAIL
  // rather than a parameter error.
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { e->ECCCipherBlob.HASH[0] ^= 1; }), SAR_FAIL);
  EXPECT_EQ(SKF(ImportECCKeyPair)(con, nullptr), SAR_INVALIDPARAMERR);
  // An empty container has no signing key to open the envelope with.
  EXPECT_EQ(SKF(ImportECCKeyPair)(newContainer(), reinterpret_cast<PENVELOPEDKEYBLOB>(good.data())), SAR_FAIL);
  // Bytes 0 to 31 of cbEncryptedPriKey are not used.
  EXPECT_EQ(field([](ENVELOPEDKEYBLOB *e) { std::memset(e->cbEncryptedPriKey, 0, 32); }), SAR_OK);
}

TEST_F(ContainerTest, ImportSessionKeyChecks) {
  ECCPUBLICKEYBLOB signPub{};
  HCONTAINER con = signingContainer(&signPub);
  KeyPair pair = sm2oracle::generate();
  Bytes env = envelope(signPub, pair);
  ASSERT_EQ(SKF(ImportECCKeyPair)(con, reinterpret_cast<PENVELOPEDKEYBLOB>(env.data())), SAR_OK);
  Bytes wrapped = cipherBlobFromDer(sm2oracle::encrypt(pair.pkey.get(), randomBytes(16)));
  wrapped.resize(200, 0);
  // A non-null value set beforehand shows whether a failing import writes null to the handle.
  HANDLE key = reinterpret_cast<HANDLE>(0x1234);
  // One byte short or one byte long of 181 is refused before any decryption.
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 180, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 182, &key), SAR_INVALIDPARAMERR);
  // SM4-CTR is not a mode accepted for a session key.
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CTR, wrapped.data(), 181, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, nullptr, 181, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 181, nullptr), SAR_INVALIDPARAMERR);
  // The blob's own length must be the 16 bytes the wrapped length counts,
  // or decryption would read past the 181 bytes given.
  auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(wrapped.data());
  blob->CipherLen = 32;
  // CipherLen 32 against 181 given bytes is refused, and the output handle is still set to null.
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 181, &key), SAR_FAIL);
  EXPECT_EQ(key, nullptr);
  blob->CipherLen = 16;
  // Back to 16, but a flipped ciphertext byte makes the hash check fail.
  blob->Cipher[0] ^= 1;
  key = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_CBC, wrapped.data(), 181, &key), SAR_FAIL);
  EXPECT_EQ(key, nullptr);
  // A container without a signing pair.
  EXPECT_EQ(SKF(ImportSessionKey)(newContainer(), SGD_SM4_CBC, wrapped.data(), 181, &key), SAR_FAIL);
}

// A ciphertext whose C1 has a coordinate at or above the field prime p
// (x + p, y + p: the same point mod p) is refused like any other bad
// ciphertext by every function that decrypts one, though its coordinate
// mod p would decrypt.
TEST_F(ContainerTest, CiphertextCoordinatesAboveTheFieldPrimeAreRefused) {
  // The blob is taken by value, so each call alters a copy; c.field picks one C1 coordinate and
  // addFieldPrime adds p to it.
  auto outOfRange = [](Bytes blob, const C1Coordinate &c) {
    addFieldPrime(c.field(reinterpret_cast<ECCCIPHERBLOB *>(blob.data())));
    return blob;
  };

  ECCPUBLICKEYBLOB signPub{};
  HCONTAINER con = signingContainer(&signPub);
  KeyPair pair = sm2oracle::generate();
  Bytes env = envelope(signPub, pair);
  ECCPRIVATEKEYBLOB priv = privBlob(pair.priv);
  Bytes plain = randomBytes(16);
  Bytes wrapped = cipherBlobFromDer(sm2oracle::encrypt(pair.pkey.get(), plain));
  for (const C1Coordinate &c : kC1Coordinates) {
    // The key unwrap of an enveloped key pair.
    Bytes badEnv = env;
    auto *e = reinterpret_cast<ENVELOPEDKEYBLOB *>(badEnv.data());
    addFieldPrime(c.field(&e->ECCCipherBlob));
    // env itself imports (it does so after this loop), so this refusal comes from the altered
    // coordinate alone.
    EXPECT_EQ(SKF(ImportECCKeyPair)(con, e), SAR_FAIL) << c.label << " + p";

    // A decryption with a key the caller gives.
    Bytes bad = outOfRange(wrapped, c);
    Bytes out(64);
    ULONG len = static_cast<ULONG>(out.size());
    // The key is given directly as priv, so the refusal comes from the coordinate check, not from
    // any container state.
    EXPECT_EQ(SKF(ExtECCDecrypt)(dev_, &priv, reinterpret_cast<PECCCIPHERBLOB>(bad.data()), out.data(), &len), SAR_FAIL)
        << c.label << " + p";
  }
  // Only after the first loop is the pair imported, since the session-key unwrap below needs the
  // container's encryption key.
  ASSERT_EQ(SKF(ImportECCKeyPair)(con, reinterpret_cast<PENVELOPEDKEYBLOB>(env.data())), SAR_OK);
  for (const C1Coordinate &c : kC1Coordinates) {
    // An imported session key.
    Bytes bad = outOfRange(wrapped, c);
    HANDLE key = nullptr;
    // bad.size() is the wrapped blob's full length, the same length accepted in range after the
    // loop.
    EXPECT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_ECB, bad.data(), static_cast<ULONG>(bad.size()), &key), SAR_FAIL)
        << c.label << " + p";
    EXPECT_EQ(key, nullptr);
  }
  // In range, the same blobs are accepted.
  HANDLE key = nullptr;
  // The unaltered blob goes through the same calls, so the refusals above come only from the
  // coordinates.
  ASSERT_EQ(SKF(ImportSessionKey)(con, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &key), SAR_OK);
  SKF(CloseHandle)(key);
  Bytes out(64);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF(ExtECCDecrypt)(dev_, &priv, reinterpret_cast<PECCCIPHERBLOB>(wrapped.data()), out.data(), &len),
            SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
}

TEST_F(ContainerTest, ExportedSessionKeyOpensWithOpenSsl) {
  // A container with no keys: exporting a session key needs only the peer's public key.
  HCONTAINER con = newContainer();
  KeyPair peer = sm2oracle::generate();
  ECCPUBLICKEYBLOB peerPub = pubBlob(peer.pub);
  // CipherLen 64 is the room given; the call rewrites it to the 16 bytes actually written.
  Bytes blob(181 + 64, 0);
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  cipher->CipherLen = 64;
  HANDLE key = nullptr;
  ASSERT_EQ(SKF(ECCExportSessionKey)(con, SGD_SM4_ECB, &peerPub, cipher, &key), SAR_OK);
  ASSERT_EQ(cipher->CipherLen, 16u);
  Bytes sessionKey = sm2Decrypt(peer.pkey.get(), derFromCipherBlob(cipher));
  ASSERT_EQ(sessionKey.size(), 16u);
  Bytes plain = randomBytes(32);
  Bytes ct(32);
  ULONG len = 32;
  ASSERT_EQ(SKF(EncryptInit)(key, BLOCKCIPHERPARAM{}), SAR_OK);
  ASSERT_EQ(SKF(Encrypt)(key, plain.data(), 32, ct.data(), &len), SAR_OK);
  EXPECT_EQ(ct, sm4(sessionKey.data(), plain));
  SKF(CloseHandle)(key);

  // 15 bytes of room for a 16-byte key fails and leaves a null handle.
  cipher->CipherLen = 15;
  EXPECT_EQ(SKF(ECCExportSessionKey)(con, SGD_SM4_ECB, &peerPub, cipher, &key), SAR_FAIL);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(SKF(ECCExportSessionKey)(con, SGD_SM4_CTR, &peerPub, cipher, &key), SAR_INVALIDPARAMERR);
  // A peer key with BitLen 255 is refused as a parameter error.
  peerPub.BitLen = 255;
  EXPECT_EQ(SKF(ECCExportSessionKey)(con, SGD_SM4_ECB, &peerPub, cipher, &key), SAR_INVALIDPARAMERR);
}

TEST_F(ContainerTest, Certificates) {
  HCONTAINER empty = newContainer();
  Bytes cert700 = randomBytes(700);
  EXPECT_EQ(SKF(ImportCertificate)(empty, 1, cert700.data(), 700), SAR_FAIL);  // no key pair yet
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER con = signingContainer(&pub);
  EXPECT_EQ(SKF(ImportCertificate)(con, 1, nullptr, 700), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ImportCertificate)(con, 1, cert700.data(), 0), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF(ImportCertificate)(con, 1, cert700.data(), 700), SAR_OK);
  Bytes cert500 = randomBytes(500);
  // A second import into the same slot replaces the first, so the export below gives the 500-byte
  // body.
  ASSERT_EQ(SKF(ImportCertificate)(con, 1, cert500.data(), 500), SAR_OK);
  Bytes out(1024);
  // 499 is one byte short of the stored 500 and gives SAR_BUFFER_TOO_SMALL.
  ULONG len = 499;
  EXPECT_EQ(SKF(ExportCertificate)(con, 1, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF(ExportCertificate)(con, 1, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 500u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 500), cert500);
  // The encryption certificate is another column, still empty.
  len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF(ExportCertificate)(con, 0, out.data(), &len), SAR_FAIL);
  Bytes encCert = randomBytes(300);
  ASSERT_EQ(SKF(ImportCertificate)(con, 0, encCert.data(), 300), SAR_OK);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF(ExportCertificate)(con, 0, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), encCert);
  // A null output buffer is a parameter error.
  EXPECT_EQ(SKF(ExportCertificate)(con, 1, nullptr, &len), SAR_INVALIDPARAMERR);
}

TEST_F(ContainerTest, ExternalKeysAgainstOpenSsl) {
  KeyPair pair = sm2oracle::generate();
  EVP_PKEY *k = pair.pkey.get();
  ECCPUBLICKEYBLOB pub = pubBlob(pair.pub);
  ECCPRIVATEKEYBLOB priv = privBlob(pair.priv);
  Bytes digest = randomBytes(32);

  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF(ExtECCSign)(dev_, &priv, digest.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(opensslVerify(k, digest, sig));
  ECCSIGNATUREBLOB theirs = opensslSign(k, digest);
  EXPECT_EQ(SKF(ExtECCVerify)(dev_, &pub, digest.data(), 32, &theirs), SAR_OK);
  // Flipping the last byte of s must make the module reject OpenSSL's signature.
  theirs.s[63] ^= 1;
  EXPECT_EQ(SKF(ExtECCVerify)(dev_, &pub, digest.data(), 32, &theirs), SAR_FAIL);
  EXPECT_EQ(SKF(ExtECCSign)(dev_, nullptr, digest.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ExtECCSign)(dev_, &priv, digest.data(), 0, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ExtECCVerify)(dev_, &pub, digest.data(), 0, &sig), SAR_INVALIDPARAMERR);
  // An application handle where a device handle is wanted.
  EXPECT_EQ(SKF(ExtECCSign)(app_, &priv, digest.data(), 32, &sig), SAR_INVALIDHANDLEERR);

  // Encryption by the module, decryption by OpenSSL, and the other way.
  Bytes plain = randomBytes(100);
  // 165 bytes for the blob's fixed part plus 100 bytes of ciphertext room.
  Bytes blob(165 + 100, 0);
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  cipher->CipherLen = 100;
  ASSERT_EQ(SKF(ExtECCEncrypt)(dev_, &pub, plain.data(), 100, cipher), SAR_OK);
  EXPECT_EQ(sm2Decrypt(k, derFromCipherBlob(cipher)), plain);
  // Room for 99 bytes when 100 are needed fails.
  cipher->CipherLen = 99;
  EXPECT_EQ(SKF(ExtECCEncrypt)(dev_, &pub, plain.data(), 100, cipher), SAR_FAIL);
  // A 65536-byte plaintext is refused even though CipherLen gives room for all of it.
  Bytes huge(65536, 1);
  Bytes hugeBlob(165 + 65536, 0);
  reinterpret_cast<ECCCIPHERBLOB *>(hugeBlob.data())->CipherLen = 65536;
  EXPECT_EQ(SKF(ExtECCEncrypt)(dev_, &pub, huge.data(), 65536, reinterpret_cast<PECCCIPHERBLOB>(hugeBlob.data())),
            SAR_FAIL);

  Bytes fromOpenSsl = cipherBlobFromDer(sm2oracle::encrypt(k, plain));
  Bytes out(200);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF(ExtECCDecrypt)(dev_, &priv, reinterpret_cast<PECCCIPHERBLOB>(fromOpenSsl.data()), out.data(), &len),
            SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  // 99 bytes of output for a 100-byte plaintext fails, and len is then expected to hold all ones.
  len = 99;
  EXPECT_EQ(SKF(ExtECCDecrypt)(dev_, &priv, reinterpret_cast<PECCCIPHERBLOB>(fromOpenSsl.data()), out.data(), &len),
            SAR_FAIL);
  EXPECT_EQ(len, 0xFFFFFFFFu);
  // A null cipher blob is a parameter error.
  EXPECT_EQ(SKF(ExtECCDecrypt)(dev_, &priv, nullptr, out.data(), &len), SAR_INVALIDPARAMERR);
}

TEST_F(ContainerTest, KeyAgreementIsNotOffered) {
  HANDLE h = nullptr;
  // Null and zero arguments still give SAR_NOTSUPPORTYETERR, so these functions answer this before
  // checking any argument.
  EXPECT_EQ(SKF(GenerateAgreementDataWithECC)(nullptr, 0, nullptr, nullptr, 0, &h), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(GenerateAgreementDataAndKeyWithECC)(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, &h),
            SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(GenerateKeyWithECC)(nullptr, nullptr, nullptr, nullptr, 0, &h), SAR_NOTSUPPORTYETERR);
}

}  // namespace
