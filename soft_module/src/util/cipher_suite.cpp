/* SM2 keys, ciphertexts and signatures between GM/T 0016 blobs and OpenSSL. */
#include "util/cipher_suite.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "kelvo/secret.h"
#include "mox/common/util/log_manager.h"

/* GM/T 0009 SM2 ciphertext: SEQUENCE { x, y, hash, cipher } (C1 C3 C2). */
typedef struct SkfSm2Cipher_st {
  // The x coordinate of C1, encoded as an ASN.1 INTEGER, so a leading zero byte is added or
  // dropped as the value needs.
  BIGNUM *x;
  BIGNUM *y;
  // C3, the SM3 value that ecKeyEnc requires to be exactly kSm3Size bytes.
  ASN1_OCTET_STRING *hash;
  // C2, the masked plaintext, as long as the plaintext itself.
  ASN1_OCTET_STRING *cipher;
} SkfSm2Cipher;

// clang-format off
ASN1_SEQUENCE(SkfSm2Cipher) = {
    ASN1_SIMPLE(SkfSm2Cipher, x, BIGNUM),
    ASN1_SIMPLE(SkfSm2Cipher, y, BIGNUM),
    ASN1_SIMPLE(SkfSm2Cipher, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SkfSm2Cipher, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SkfSm2Cipher)

IMPLEMENT_ASN1_FUNCTIONS(SkfSm2Cipher)
// clang-format on

namespace skf {
namespace {

// Width of each number field in the GM/T 0016 blobs; an SM2 number fills only the low 32 of these
// 64 bytes.
constexpr size_t kBlobNum = 64;  /* a number field of a blob */
// Width of a raw coordinate or scalar in setEcKey and in each Z input of sm2Z.
constexpr size_t kSm2Bytes = 32; /* a 256-bit SM2 number */

using Sm2Cipher = ossl::Holder<SkfSm2Cipher, SkfSm2Cipher_free>;

ossl::EcKey newSm2Key() { return ossl::EcKey(EC_KEY_new_by_curve_name(NID_sm2)); }

/* A big number written big-endian, right-aligned in a 64-byte field. */
bool putNum(const BIGNUM *bn, BYTE field[kBlobNum]) {
  // Zeroed first so that a number of 32 bytes lands in bytes 32..63 with bytes 0..31 left zero,
  // and a failed write leaves no stale bytes.
  std::memset(field, 0, kBlobNum);
  return BN_num_bytes(bn) <= static_cast<int>(kBlobNum) && BN_bn2binpad(bn, field, kBlobNum) == kBlobNum;
}

// Reads all 64 bytes as one big-endian number, so nonzero high bytes make a value too large for
// the curve, which the callers' key setters then refuse.
ossl::Bn getNum(const BYTE field[kBlobNum]) { return ossl::Bn(BN_bin2bn(field, kBlobNum, nullptr)); }

/* A coordinate of C1 must be below the field prime p. OpenSSL reduces a
 * larger one mod p, so x + p would decrypt like x: one plaintext would have
 * many ciphertexts. (A public key blob is refused the same way, by
 * EC_KEY_set_public_key_affine_coordinates.) */
bool inField(const EC_KEY *key, const BIGNUM *coordinate) {
  // A missing group or field yields false, so a coordinate is never accepted without a bound to
  // compare against.
  const BIGNUM *p = EC_GROUP_get0_field(EC_KEY_get0_group(key));
  return p != nullptr && BN_cmp(coordinate, p) < 0;
}

bool groupOk(const EC_KEY *key) {
  // Any key whose group degree is not 256, or which has no group, fails here; the blob and DER
  // conversions below depend on 32-byte numbers.
  const EC_GROUP *g = EC_KEY_get0_group(key);
  int degree = g == nullptr ? 0 : EC_GROUP_get_degree(g);
  return LOG_ASSERT(degree == 256, "invalid ec key group");
}

}  // namespace

bool _makeRandBytes(void *buffer, size_t length) {
  // RAND_bytes takes an int length, so lengths above INT32_MAX are refused instead of truncated.
  return length <= INT32_MAX && RAND_bytes(static_cast<unsigned char *>(buffer), static_cast<int>(length)) == 1;
}

bool _sm3(const void *data, int length, BYTE out[kSm3Size]) {
  unsigned int n = 0;
  if (length < 0) return false;
  // A negative length is refused before the cast to size_t, where it would become a huge size.
  return EVP_Digest(data, static_cast<size_t>(length), out, &n, EVP_sm3(), nullptr) == 1 && n == kSm3Size;
}

ossl::EcKey newEcFromPubBlob(const ECCPUBLICKEYBLOB &blob) {
  ossl::EcKey key = newSm2Key();
  ossl::Bn x = getNum(blob.XCoordinate), y = getNum(blob.YCoordinate);
  // Any allocation or conversion failure yields null, and the holders free whatever was made.
  if (!key || !x || !y) return nullptr;
  /* Checks that the point is on the curve (and not at infinity). */
  if (EC_KEY_set_public_key_affine_coordinates(key.get(), x.get(), y.get()) != 1) return nullptr;
  return key;
}

ossl::EcKey newEcFromPrivBlob(const ECCPRIVATEKEYBLOB &blob) {
  ossl::EcKey key = newSm2Key();
  ossl::Bn d = getNum(blob.PrivateKey);
  // A zero scalar is refused. Only the private scalar is set: the public point stays empty until a
  // caller such as ecBlobSign derives it.
  if (!key || !d || BN_is_zero(d.get())) return nullptr;
  if (EC_KEY_set_private_key(key.get(), d.get()) != 1) return nullptr;
  return key;
}

bool getEcPubBlob(const EC_KEY *key, ECCPUBLICKEYBLOB *out) {
  // The blob is zeroed before any check, so on every failure path the caller sees zeros and never
  // a partial key.
  std::memset(out, 0, sizeof *out);
  if (!groupOk(key)) return false;
  const EC_POINT *p = EC_KEY_get0_public_key(key);
  // Both coordinates are filled by a single call to EC_POINT_get_affine_coordinates.
  ossl::Bn x(BN_new()), y(BN_new());
  if (p == nullptr || !x || !y ||
      EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), p, x.get(), y.get(), nullptr) != 1)
    return false;
  out->BitLen = 256;
  return putNum(x.get(), out->XCoordinate) && putNum(y.get(), out->YCoordinate);
}

bool getEcPrivBlob(const EC_KEY *key, ECCPRIVATEKEYBLOB *out) {
  std::memset(out, 0, sizeof *out);
  if (!groupOk(key)) return false;
  const BIGNUM *d = EC_KEY_get0_private_key(key);
  if (d == nullptr) return false;
  out->BitLen = 256;
  return putNum(d, out->PrivateKey);
}

bool convertPubKeyDer(const BYTE *der, size_t length, ECCPUBLICKEYBLOB *out) {
  ossl::EcKey key = d2iEc(true, der, length);
  return key && getEcPubBlob(key.get(), out);
}

int i2dEc(const EC_KEY *key, bool isPublic, BYTE *out, size_t capacity) {
  // First pass, with no output pointer, only measures the DER length, so nothing is written when
  // it exceeds the capacity.
  int n = isPublic ? i2d_EC_PUBKEY(key, nullptr) : i2d_ECPrivateKey(key, nullptr);
  if (n <= 0 || static_cast<size_t>(n) > capacity) return -1;
  unsigned char *p = out;
  // The encoder advances p past what it writes, so a copy of out is passed and out keeps pointing
  // at the start.
  int m = isPublic ? i2d_EC_PUBKEY(key, &p) : i2d_ECPrivateKey(key, &p);
  return m == n ? n : -1;
}

ossl::EcKey d2iEc(bool isPublic, const BYTE *der, size_t length) {
  // The length must fit the long argument of the d2i calls; null or empty input is refused before
  // parsing.
  if (der == nullptr || length == 0 || length > INT32_MAX) return nullptr;
  const unsigned char *p = der;
  long n = static_cast<long>(length);
  ossl::EcKey key(isPublic ? d2i_EC_PUBKEY(nullptr, &p, n) : d2i_ECPrivateKey(nullptr, &p, n));
  // A key that parses but lies on a curve other than a 256-bit one is dropped here.
  if (key && !groupOk(key.get())) return nullptr;
  return key;
}

bool genEcKeyPair(BYTE *pubDer, ULONG *pubLen, BYTE *privDer, ULONG *privLen) {
  ossl::EcKey key = newSm2Key();
  // EC_KEY_check_key tests the fresh pair for consistency before it is encoded.
  if (!key || EC_KEY_generate_key(key.get()) != 1 || EC_KEY_check_key(key.get()) != 1) return false;
  int pn = i2dEc(key.get(), true, pubDer, *pubLen);
  int sn = i2dEc(key.get(), false, privDer, *privLen);
  if (pn < 0 || sn < 0) {
    // When only the public encoding failed, the private DER already lies in the caller's buffer,
    // and it is wiped before returning.
    if (sn > 0) OPENSSL_cleanse(privDer, static_cast<size_t>(sn));
    return false;
  }
  *pubLen = static_cast<ULONG>(pn);
  *privLen = static_cast<ULONG>(sn);
  return true;
}

bool setEcKey(EC_KEY *key, bool isPublic, const BYTE *bytes, size_t length) {
  if (isPublic) {
    // Only the first 64 bytes are read, X then Y; bytes beyond them are ignored.
    if (length < 2 * kSm2Bytes) return false;
    ossl::Bn x(BN_bin2bn(bytes, kSm2Bytes, nullptr)), y(BN_bin2bn(bytes + kSm2Bytes, kSm2Bytes, nullptr));
    return x && y && EC_KEY_set_public_key_affine_coordinates(key, x.get(), y.get()) == 1;
  }
  if (length == 0 || length > INT32_MAX) return false;
  // The private scalar takes all `length` bytes big-endian, so leading zero bytes are harmless.
  ossl::Bn d(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
  return d && !BN_is_zero(d.get()) && EC_KEY_set_private_key(key, d.get()) == 1;
}

size_t SM2_ciphertext_size(const EC_KEY *, size_t length) {
  // For example length 100: tlv(33) is 35, twice 70; tlv(32) is 34; tlv(100) is 102; body 206; and
  // tlv(206) is 1 + 2 + 206 = 209.
  if (length > 65535) return 0;
  /* SEQUENCE of two INTEGERs of at most 33 bytes, a 32-byte OCTET STRING
   * and an OCTET STRING of `length` bytes, each with tag and length. */
  auto tlv = [](size_t n) { return 1 + (n < 128 ? 1 : n < 256 ? 2 : 3) + n; };
  // 33 bytes allows a coordinate whose top bit is set, which DER pads with a zero byte.
  size_t body = 2 * tlv(33) + tlv(kSm3Size) + tlv(length);
  return tlv(body);
}

ossl::Pkey newEvpWithEc(const EC_KEY *key) {
  ossl::Pkey pkey(EVP_PKEY_new());
  /* An EC key on the SM2 curve becomes an SM2 key (EVP_PKEY_SM2). */
  if (!pkey || EVP_PKEY_set1_EC_KEY(pkey.get(), const_cast<EC_KEY *>(key)) != 1) return nullptr;
  return pkey;
}

bool ecKeyEnc(const EC_KEY *key, const BYTE *plain, ULONG length, ECCCIPHERBLOB *blob) {
  size_t cap = SM2_ciphertext_size(key, length);
  // An empty plaintext or one above 65535 bytes is refused before any OpenSSL call.
  if (cap == 0 || plain == nullptr || length == 0) return false;
  ossl::Pkey pkey = newEvpWithEc(key);
  if (!pkey) return false;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // The DER is written to a scratch vector sized by SM2_ciphertext_size and then decoded back into
  // its four parts for the blob.
  std::vector<unsigned char> der(cap);
  size_t derLen = cap;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, plain, length) != 1)
    return false;
  const unsigned char *p = der.data();
  Sm2Cipher cv(d2i_SkfSm2Cipher(nullptr, &p, static_cast<long>(derLen)));
  // Each coordinate must fit a 64-byte field, the hash must be 32 bytes, and C2 must fit the
  // capacity given in blob->CipherLen; otherwise the blob is left unchanged.
  if (!cv || BN_num_bits(cv->x) > 512 || BN_num_bits(cv->y) > 512 ||
      ASN1_STRING_length(cv->hash) != static_cast<int>(kSm3Size) ||
      static_cast<ULONG>(ASN1_STRING_length(cv->cipher)) > blob->CipherLen)
    return false;
  if (!putNum(cv->x, blob->XCoordinate) || !putNum(cv->y, blob->YCoordinate)) return false;
  std::memcpy(blob->HASH, ASN1_STRING_get0_data(cv->hash), kSm3Size);
  // CipherLen turns from capacity to actual length only after every check has passed.
  blob->CipherLen = static_cast<ULONG>(ASN1_STRING_length(cv->cipher));
  std::memcpy(blob->Cipher, ASN1_STRING_get0_data(cv->cipher), blob->CipherLen);
  return true;
}

int ecKeyDec(const EC_KEY *key, const ECCCIPHERBLOB *blob, BYTE *out, size_t capacity) {
  Sm2Cipher cv(SkfSm2Cipher_new());
  // The blob is turned back into the DER SEQUENCE that OpenSSL decrypts; any failed step,
  // including a coordinate not in the field, leaves built false.
  bool built = cv && blob->CipherLen > 0 && blob->CipherLen <= INT32_MAX &&
               BN_bin2bn(blob->XCoordinate, kBlobNum, cv->x) != nullptr &&
               BN_bin2bn(blob->YCoordinate, kBlobNum, cv->y) != nullptr && inField(key, cv->x) && inField(key, cv->y) &&
               ASN1_OCTET_STRING_set(cv->hash, blob->HASH, kSm3Size) == 1 &&
               ASN1_OCTET_STRING_set(cv->cipher, blob->Cipher, static_cast<int>(blob->CipherLen)) == 1;
  unsigned char *der = nullptr;
  int derLen = built ? i2d_SkfSm2Cipher(cv.get(), &der) : -1;
  if (derLen <= 0) {
    LOG_LOG(LOG_ERROR, "ecKeyDec: cv is NULL");
    return -1;
  }
  // i2d allocated der; the holder frees it on every return below.
  ossl::Bytes derOwner(der);
  ossl::Pkey pkey = newEvpWithEc(key);
  if (!pkey) return -1;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  size_t need = 0;
  // The first decrypt, with no output buffer, only asks for an upper bound of the plaintext size.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &need, der, static_cast<size_t>(derLen)) != 1)
    return -1;
  /* Decrypt into a private buffer: OpenSSL's size is an upper bound and the
   * caller's capacity may be exactly the plaintext length. */
  kelvo::SecretBuffer plain;
  size_t n = need;
  // The plaintext is copied to the caller only when its real length n fits the capacity, so the
  // caller's buffer is untouched on failure.
  if (!plain.allocate(need) || EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der, static_cast<size_t>(derLen)) != 1 ||
      n > capacity || n > INT32_MAX)
    return -1;
  std::memcpy(out, plain.data(), n);
  return static_cast<int>(n);
}

int evpSign(EVP_PKEY *pkey, const BYTE *digest, size_t length, BYTE *sig, size_t capacity) {
  if (length != kSm3Size) return -1;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  // On entry n is the room in sig; EVP_PKEY_sign replaces it with the DER length written.
  size_t n = capacity;
  // The digest must be exactly 32 bytes; the context's signature digest is set to SM3 before
  // signing.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig, &n, digest, length) != 1)
    return -1;
  return static_cast<int>(n);
}

bool evpVerify(EVP_PKEY *pkey, const BYTE *digest, size_t length, const BYTE *sig, size_t sigLen) {
  if (length != kSm3Size) return false;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig, sigLen, digest, length) == 1;
}

namespace {
bool signWith(const EC_KEY *key, const BYTE *digest, size_t length, ECCSIGNATUREBLOB *out) {
  ossl::Pkey pkey = newEvpWithEc(key);
  BYTE sig[kSigDerMax];
  // The DER signature goes to a stack buffer of kSigDerMax bytes, then convertSigBuf moves r and s
  // into the blob.
  int n = pkey ? evpSign(pkey.get(), digest, length, sig, sizeof sig) : -1;
  return n > 0 && convertSigBuf(sig, static_cast<size_t>(n), out);
}
}  // namespace

bool ecPrivKeySign(const BYTE *privDer, size_t privLen, const BYTE *digest, size_t length, ECCSIGNATUREBLOB *out) {
  ossl::EcKey key = d2iEc(false, privDer, privLen);
  return key && signWith(key.get(), digest, length, out);
}

bool ecBlobSign(const ECCPRIVATEKEYBLOB &priv, const BYTE *digest, size_t length, ECCSIGNATUREBLOB *out) {
  ossl::EcKey key = newEcFromPrivBlob(priv);
  if (!key) return false;
  /* OpenSSL's SM2 signing needs the public point as well: d·G. */
  ossl::EcPoint pub(EC_POINT_new(EC_KEY_get0_group(key.get())));
  // Computes d·G with the group generator and stores it as the key's public point before signing.
  if (!pub ||
      EC_POINT_mul(EC_KEY_get0_group(key.get()), pub.get(), EC_KEY_get0_private_key(key.get()), nullptr, nullptr,
                   nullptr) != 1 ||
      EC_KEY_set_public_key(key.get(), pub.get()) != 1)
    return false;
  return signWith(key.get(), digest, length, out);
}

bool ecBlobVerify(const ECCPUBLICKEYBLOB &pub, const BYTE *digest, size_t length, const ECCSIGNATUREBLOB &sig) {
  ossl::EcKey key = newEcFromPubBlob(pub);
  ossl::Pkey pkey = key ? newEvpWithEc(key.get()) : nullptr;
  BYTE der[kSigDerMax];
  // Each step runs only if the one before succeeded; a missing key or a failed DER conversion
  // gives false without verifying.
  int n = pkey ? convertSigBlob(sig, der, sizeof der) : -1;
  return n > 0 && evpVerify(pkey.get(), digest, length, der, static_cast<size_t>(n));
}

int convertSigBlob(const ECCSIGNATUREBLOB &blob, BYTE *out, size_t capacity) {
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  ossl::Bn r = getNum(blob.r), s = getNum(blob.s);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return -1;
  (void)r.release(); /* owned by sig now */
  (void)s.release();
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0 || static_cast<size_t>(n) > capacity) return -1;
  unsigned char *p = out;
  return i2d_ECDSA_SIG(sig.get(), &p) == n ? n : -1;
}

bool convertSigBuf(const BYTE *der, size_t length, ECCSIGNATUREBLOB *out) {
  const unsigned char *p = der;
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return false;
  // Both r and s are placed right-aligned in 64-byte fields by putNum.
  return putNum(ECDSA_SIG_get0_r(sig.get()), out->r) && putNum(ECDSA_SIG_get0_s(sig.get()), out->s);
}

namespace {
/* Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918. */
bool sm2Z(const EC_KEY *key, const BYTE *id, size_t idLen, BYTE z[kSm3Size]) {
  // 8191 bytes is 65528 bits, the most that fits 16 bits; 8192 bytes would wrap to 0.
  if (idLen > 8191) return false; /* ENTL is 16 bits of bit length */
  const EC_GROUP *g = EC_KEY_get0_group(key);
  ossl::BnCtx bctx(BN_CTX_new());
  ossl::Bn a(BN_new()), b(BN_new()), p(BN_new()), xg(BN_new()), yg(BN_new()), xa(BN_new()), ya(BN_new());
  if (!bctx || !a || !b || !p || !xg || !yg || !xa || !ya ||
      EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), bctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), xg.get(), yg.get(), bctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g, EC_KEY_get0_public_key(key), xa.get(), ya.get(), bctx.get()) != 1)
    return false;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1) return false;
  // ENTL is the identifier's bit length, big-endian; for example a 16-byte identifier gives 128
  // bits, the bytes 0x00 0x80.
  const BYTE entl[2] = {static_cast<BYTE>((idLen * 8) >> 8), static_cast<BYTE>(idLen * 8)};
  if (EVP_DigestUpdate(ctx.get(), entl, 2) != 1 || EVP_DigestUpdate(ctx.get(), id, idLen) != 1) return false;
  for (const BIGNUM *n : {a.get(), b.get(), xg.get(), yg.get(), xa.get(), ya.get()}) {
    BYTE buf[kSm2Bytes];
    // Each curve and point value enters the hash as exactly 32 bytes, left-padded with zeros; a
    // larger value makes the whole Z fail.
    if (BN_bn2binpad(n, buf, kSm2Bytes) != kSm2Bytes || EVP_DigestUpdate(ctx.get(), buf, kSm2Bytes) != 1) return false;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), z, &n) == 1 && n == kSm3Size;
}
}  // namespace

ossl::MdCtx newEvpMdCtx(ULONG alg, const ECCPUBLICKEYBLOB *pub, const BYTE *id, int idLen) {
  // Any other algorithm code yields null.
  const EVP_MD *md = alg == 1 ? EVP_sm3() : alg == 2 ? EVP_sha1() : alg == 4 ? EVP_sha256() : nullptr;
  if (md == nullptr) return nullptr;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  // With SM3 but a null key, null identifier or empty identifier, the context starts without Z and
  // hashes only the data fed later.
  if (alg == 1 && pub != nullptr && id != nullptr && idLen >= 1) {
    ossl::EcKey key = newEcFromPubBlob(*pub);
    BYTE z[kSm3Size];
    if (!key || !sm2Z(key.get(), id, static_cast<size_t>(idLen), z) || EVP_DigestUpdate(ctx.get(), z, sizeof z) != 1)
      return nullptr;
  }
  return ctx;
}

}  // namespace skf
