/*
 * SM2, SM3 and random bytes over OpenSSL, and the conversions between the
 * GM/T 0016 blobs and OpenSSL's SM2 keys, DER ciphertexts and signatures.
 *
 * Keys kept in the database are DER: public keys SubjectPublicKeyInfo,
 * private keys ECPrivateKey (with the public point). SM2 ciphertext DER is
 * SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }
 * (C1 C3 C2); signatures SEQUENCE { INTEGER r, INTEGER s }.
 *
 * Error rule of this layer: operations return false, null or -1 on failure
 * and never touch the per-thread code; the SKF functions turn a failure into
 * SAR_FAIL.
 */
#ifndef KELVO_SKF_UTIL_CIPHER_SUITE_H
#define KELVO_SKF_UTIL_CIPHER_SUITE_H

/* The SM2 key type of the blob conversions is OpenSSL's EC_KEY. */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "kelvo/ossl.h"
#include "skf/skf_types.h"

namespace skf {

namespace ossl = kelvo::ossl;

constexpr size_t kSm3Size = 32;
/* Room for any DER SM2 signature. */
constexpr size_t kSigDerMax = 1024;

bool _makeRandBytes(void *buffer, size_t length);
bool _sm3(const void *data, int length, BYTE out[kSm3Size]);

/* SM2 key with the blob's public point (fields read whole as 64-byte
 * numbers); null when the point is not on the curve. */
ossl::EcKey newEcFromPubBlob(const ECCPUBLICKEYBLOB &blob);
/* SM2 key with the blob's private scalar only; null on failure. */
ossl::EcKey newEcFromPrivBlob(const ECCPRIVATEKEYBLOB &blob);
bool getEcPubBlob(const EC_KEY *key, ECCPUBLICKEYBLOB *out);
bool getEcPrivBlob(const EC_KEY *key, ECCPRIVATEKEYBLOB *out);

/* DER public key -> blob. */
bool convertPubKeyDer(const BYTE *der, size_t length, ECCPUBLICKEYBLOB *out);
/* A new SM2 key pair as DER; *pubLen / *privLen the capacities in, lengths out. */
bool genEcKeyPair(BYTE *pubDer, ULONG *pubLen, BYTE *privDer, ULONG *privLen);
/* DER length written, -1 when encoding fails or the DER does not fit. */
int i2dEc(const EC_KEY *key, bool isPublic, BYTE *out, size_t capacity);
ossl::EcKey d2iEc(bool isPublic, const BYTE *der, size_t length);
/* public: X = bytes 0..31, Y = bytes 32..63; private: the scalar = the bytes. */
bool setEcKey(EC_KEY *key, bool isPublic, const BYTE *bytes, size_t length);

/* Largest DER size of an SM2 ciphertext of `length` bytes; 0 above 65535. */
size_t SM2_ciphertext_size(const EC_KEY *key, size_t length);
/* SM2-encrypts into the blob; blob->CipherLen on entry is the capacity of
 * its Cipher area and is set to the ciphertext length. */
bool ecKeyEnc(const EC_KEY *key, const BYTE *plain, ULONG length, ECCCIPHERBLOB *blob);
/* Plaintext length, -1 on failure (a coordinate of C1 not below the field
 * prime p, wrong key or hash, capacity too small).
 * The blob's Cipher area must hold blob->CipherLen bytes. */
int ecKeyDec(const EC_KEY *key, const ECCCIPHERBLOB *blob, BYTE *out, size_t capacity);

ossl::Pkey newEvpWithEc(const EC_KEY *key);
/* Signs the 32-byte SM2 digest e; DER length or -1. */
int evpSign(EVP_PKEY *pkey, const BYTE *digest, size_t length, BYTE *sig, size_t capacity);
bool evpVerify(EVP_PKEY *pkey, const BYTE *digest, size_t length, const BYTE *sig, size_t sigLen);
/* Signs a 32-byte digest with a DER private key into a blob. */
bool ecPrivKeySign(const BYTE *privDer, size_t privLen, const BYTE *digest, size_t length, ECCSIGNATUREBLOB *out);
/* Signs / verifies a 32-byte digest with blob keys. */
bool ecBlobSign(const ECCPRIVATEKEYBLOB &priv, const BYTE *digest, size_t length, ECCSIGNATUREBLOB *out);
bool ecBlobVerify(const ECCPUBLICKEYBLOB &pub, const BYTE *digest, size_t length, const ECCSIGNATUREBLOB &sig);

/* Signature blob -> DER (written only when it fits), length or -1. */
int convertSigBlob(const ECCSIGNATUREBLOB &blob, BYTE *out, size_t capacity);
/* DER signature -> blob (r and s right-aligned in 64 bytes). */
bool convertSigBuf(const BYTE *der, size_t length, ECCSIGNATUREBLOB *out);

/* Digest context: 1 SM3, 2 SHA-1, 4 SHA-256. For SM3 with a public key and
 * an identifier of at least one byte, the SM2 value Z is fed first. */
ossl::MdCtx newEvpMdCtx(ULONG alg, const ECCPUBLICKEYBLOB *pub, const BYTE *id, int idLen);

}  // namespace skf

#endif
