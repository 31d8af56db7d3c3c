/*
 * Puts OpenSSL's SM3, HMAC-SM3, SM4 and SM2, and the Kyber and Dilithium wrappers, behind calls on
 * byte vectors. OpenSSL objects created here sit in ossl holders, so they are freed on every
 * return and throw. Failures no input can cause go through _fail, which turns the first queued
 * OpenSSL error into std::runtime_error; failures input can cause clear the error queue and come
 * back as no value, a null key, false or std::invalid_argument. SM2 ciphertexts leave OpenSSL as
 * DER and are rewritten by _blobOfDer into the fixed-width blob that Sm2_encrypt returns.
 */
#include "crypto.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "psc_pqc.h"

namespace kelvo::local_services {

namespace {

// Takes and clears the first queued error so a later call does not report it again.
[[noreturn]] void _fail(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + text);
}

int _int(std::size_t n) {
  // Narrows sizes for OpenSSL calls that take int; refusing anything above INT_MAX/2 also keeps
  // sums such as n + last below INT_MAX.
  if (n > static_cast<std::size_t>(INT_MAX / 2)) throw std::length_error("buffer of more than 1 GiB");
  return static_cast<int>(n);
}

Bytes _cipher(const EVP_CIPHER* cipher, Sm4Direction direction, ByteView key, const std::uint8_t* iv, ByteView data,
              bool pkcs7, bool& ok) {
  // Set false first: every other failure below throws through _fail, so only the final step can
  // return with ok still false.
  ok = false;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != kSm4Block) _fail("SM4 context");
  const int encrypt = direction == Sm4Direction::Encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7 ? 1 : 0) != 1)
    _fail("SM4 init");
  // One block beyond the input because encrypting with PKCS#7 adds up to a full block: 32 bytes in
  // give 48 out.
  Bytes out(data.size() + kSm4Block);
  int n = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), _int(data.size())) != 1) _fail("SM4 update");
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &last) != 1) {
    ERR_clear_error();  // wrong padding, or a partial block without padding
    return {};
  }
  // Trimmed to what update and final wrote; decrypting 48 bytes whose padding is a full 16-byte
  // block gives 32.
  out.resize(static_cast<std::size_t>(n + last));
  ok = true;
  return out;
}

const EC_GROUP* _group() {
  // Function-local static: built once on first use and shared by every caller; the check only
  // fails if that construction failed.
  static const ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!group) _fail("SM2 group");
  return group.get();
}

Bytes _number(const BIGNUM* n) {
  Bytes out(32);
  // Left-pads with zeros, so a coordinate whose top byte is zero still yields 32 bytes; a number
  // needing more than 32 bytes fails.
  if (BN_bn2binpad(n, out.data(), 32) != 32) _fail("SM2 number of more than 32 bytes");
  return out;
}

void _freeSequence(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }

// OpenSSL's SM2 ciphertext, SEQUENCE { INTEGER x, INTEGER y, OCTET STRING
// hash, OCTET STRING cipher }, in the GM/T 0016 order X ‖ Y ‖ HASH ‖ cipher.
Bytes _blobOfDer(ByteView der) {
  const unsigned char* p = der.data();
  // d2i advances p past what it read; the holder frees the stack and all its members.
  ossl::Holder<ASN1_SEQUENCE_ANY, _freeSequence> sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, _int(der.size())));
  // Exactly four members, each of the type kTypes gives for its position, or the ciphertext is
  // refused.
  if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 4) _fail("SM2 ciphertext form");
  static constexpr int kTypes[4] = {V_ASN1_INTEGER, V_ASN1_INTEGER, V_ASN1_OCTET_STRING, V_ASN1_OCTET_STRING};
  Bytes blob;
  for (int i = 0; i < 4; i++) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(sequence.get(), i);
    if (ASN1_TYPE_get(item) != kTypes[i]) _fail("SM2 ciphertext member");
    if (i < 2) {
      ossl::Bn n(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
      if (!n) _fail("SM2 ciphertext coordinate");
      // A coordinate becomes 32 bytes, then 64: a 31-byte x gets one zero from _number and 32 more
      // from Sm2_field. For a 16-byte plaintext the blob is 64 + 64 + 32 + 16 = 176 bytes.
      Bytes field = Sm2_field(_number(n.get()));
      blob.insert(blob.end(), field.begin(), field.end());
    } else {
      const ASN1_OCTET_STRING* octets = item->value.octet_string;
      blob.insert(blob.end(), octets->data, octets->data + octets->length);
    }
  }
  return blob;
}

}  // namespace

Bytes Crypto_random(std::size_t n) {
  Bytes out(n);
  // n of 0 skips RAND_bytes and returns an empty vector.
  if (n > 0 && RAND_bytes(out.data(), _int(n)) != 1) _fail("RAND_bytes");
  return out;
}

Bytes Sm3_digest(ByteView data) {
  Bytes out(kSm3Size);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) != 1 || n != kSm3Size) _fail("SM3");
  return out;
}

Bytes Sm3_hmac(ByteView key, ByteView data) {
  Bytes out(kSm3Size);
  unsigned int n = 0;
  static const std::uint8_t kNoKey = 0;  // HMAC takes a null key as "keep the last one"
  // With an empty key the length passed is still 0, so the HMAC uses the empty key; kNoKey only
  // supplies a non-null pointer.
  if (!HMAC(EVP_sm3(), key.empty() ? &kNoKey : key.data(), _int(key.size()), data.data(), data.size(), out.data(),
            &n) ||
      n != kSm3Size)
    _fail("HMAC-SM3");
  return out;
}

Bytes Sm4_ecb(Sm4Direction direction, ByteView key, ByteView data) {
  bool ok = false;
  Bytes out = _cipher(EVP_sm4_ecb(), direction, key, nullptr, data, false, ok);
  // Without padding, a length that is not a multiple of 16 fails in the final step; here that
  // throws instead of returning nothing.
  if (!ok) throw std::invalid_argument("SM4-ECB of a partial block");
  return out;
}

std::optional<Bytes> Sm4_cbc(Sm4Direction direction, ByteView key, ByteView iv, ByteView data, bool pkcs7) {
  if (iv.size() != kSm4Block) throw std::invalid_argument("SM4-CBC IV of another size than 16");
  bool ok = false;
  Bytes out = _cipher(EVP_sm4_cbc(), direction, key, iv.data(), data, pkcs7, ok);
  // Wrong padding or a partial block comes back as no value, while a wrong key or IV size throws.
  if (!ok) return std::nullopt;
  return out;
}

Sm2KeyPair Sm2_generate() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!key) _fail("SM2 key generation");
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) _fail("SM2 private key");
  ossl::Bn dHolder(d);
  // 65 bytes: the 0x04 marker of an uncompressed point, then x and y of 32 bytes each, which the
  // return splits.
  unsigned char point[65];
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) != 1 ||
      n != sizeof point || point[0] != 4)
    _fail("SM2 public key");
  return {_number(d), Bytes(point + 1, point + 33), Bytes(point + 33, point + 65)};
}

ossl::Pkey Sm2_publicKey(ByteView x, ByteView y) {
  // Wrong sizes get the same null result as a point off the curve.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  unsigned char point[65] = {4};
  std::copy(x.begin(), x.end(), point + 1);
  std::copy(y.begin(), y.end(), point + 33);
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the writable array; a size of
  // 0 lets OpenSSL use the string's length.
  char groupName[] = "SM2";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_construct_end()};
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();  // not a point of the curve
    return nullptr;
  }
  ossl::Pkey key(made);
  ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // fromdata accepts the encoding; the public check is what refuses a point that is not on the
  // curve.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

bool Sm2_matches(const Sm2KeyPair& pair) {
  if (pair.d.size() != 32 || pair.x.size() != 32 || pair.y.size() != 32) return false;
  ossl::Bn d(BN_bin2bn(pair.d.data(), 32, nullptr));
  ossl::EcPoint point(EC_POINT_new(_group()));
  ossl::Bn x(BN_new()), y(BN_new());
  if (!d || !point || !x || !y) _fail("SM2 numbers");
  // d must lie in 1..n−1 for the group order n; zero or a larger d counts as not matching rather
  // than as an error.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(_group())) >= 0) return false;
  if (EC_POINT_mul(_group(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(_group(), point.get(), x.get(), y.get(), nullptr) != 1)
    _fail("SM2 d·G");
  // Compared as 32-byte padded numbers, the same form Sm2_generate returns.
  return _number(x.get()) == pair.x && _number(y.get()) == pair.y;
}

Bytes Sm2_field(ByteView coordinate) {
  // Zeros first, coordinate last: a 32-byte coordinate gets 32 leading zeros.
  Bytes field(kEccField - coordinate.size(), 0);
  field.insert(field.end(), coordinate.begin(), coordinate.end());
  return field;
}

Bytes Sm2_encrypt(EVP_PKEY* key, ByteView plain) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t n = 0;
  // The first call, with a null output, only yields a size bound; the second writes the DER and
  // sets n to its real length.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
    _fail("SM2 encryption size");
  Bytes der(n);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) != 1) _fail("SM2 encryption");
  der.resize(n);
  return _blobOfDer(der);
}

KyberKeyPair Kyber_generate() {
  KyberKeyPair pair{Bytes(kKyberPublicKey), Bytes(kKyberSecretKey)};
  std::uint32_t pkLength = kKyberPublicKey, skLength = kKyberSecretKey;
  if (kyber_crypto_kem_keypair(pair.publicKey.data(), &pkLength, pair.secretKey.data(), &skLength, PQC_KYBER_LEVEL) !=
      PQC_OK)
    throw std::runtime_error("Kyber key generation");
  return pair;
}

Bytes Kyber_decapsulate(ByteView ciphertext, ByteView secretKey) {
  if (ciphertext.size() != kKyberCiphertext || secretKey.size() != kKyberSecretKey)
    throw std::invalid_argument("Kyber decapsulation sizes");
  Bytes secret(kKyberSecret);
  std::uint32_t capacity = kKyberSecret;
  if (kyber_crypto_kem_dec(secret.data(), &capacity, ciphertext.data(), kKyberCiphertext, secretKey.data(),
                           kKyberSecretKey, PQC_KYBER_LEVEL) != PQC_OK)
    throw std::runtime_error("Kyber decapsulation");
  return secret;
}

KyberEncapsulation Kyber_encapsulate(ByteView publicKey) {
  if (publicKey.size() != kKyberPublicKey) throw std::invalid_argument("Kyber public key size");
  KyberEncapsulation out{Bytes(kKyberCiphertext), Bytes(kKyberSecret)};
  std::uint32_t ctCapacity = kKyberCiphertext, ssCapacity = kKyberSecret;
  if (kyber_crypto_kem_enc(out.ciphertext.data(), &ctCapacity, out.secret.data(), &ssCapacity, publicKey.data(),
                           kKyberPublicKey, PQC_KYBER_LEVEL) != PQC_OK)
    throw std::runtime_error("Kyber encapsulation");
  return out;
}

std::optional<Bytes> Dilithium_open(ByteView signedMessage, ByteView publicKey) {
  if (signedMessage.size() < kDilithiumSignature || publicKey.size() != kDilithiumPublicKey) return std::nullopt;
  // The wrapper wants room for at least a signature's length, whatever the message's.
  Bytes message(std::max(kDilithiumSignature, signedMessage.size() - kDilithiumSignature));
  std::uint64_t length = message.size();
  if (dilithiumSignOpen(message.data(), &length, signedMessage.data(), signedMessage.size(), publicKey.data(),
                        kDilithiumPublicKey, PQC_DILITHIUM_LEVEL) != PQC_OK)
    return std::nullopt;
  message.resize(length);
  return message;
}

}  // namespace kelvo::local_services
