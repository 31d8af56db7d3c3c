// The services' cryptography: SM2, SM3, HMAC-SM3 and SM4 from OpenSSL, and
// Kyber-1024 and Dilithium5 from the project's post-quantum wrappers. The
// services are the SDK's peer, so nothing here uses the SDK's own SM2 or SM3.
//
// OpenSSL failures that no input can cause (no memory, no random bytes)
// throw std::runtime_error, which the listener answers with HTTP 500; what
// outside input can get wrong is reported by the result.
#ifndef KELVO_LOCAL_SERVICES_CRYPTO_H
#define KELVO_LOCAL_SERVICES_CRYPTO_H

#include <cstddef>
#include <optional>

#include "bytes.h"
#include "kelvo/ossl.h"

namespace kelvo::local_services {

inline constexpr std::size_t kSm4Block = 16;
inline constexpr std::size_t kSm3Size = 32;

Bytes Crypto_random(std::size_t n);

Bytes Sm3_digest(ByteView data);
Bytes Sm3_hmac(ByteView key, ByteView data);

enum class Sm4Direction { Encrypt, Decrypt };

// SM4-ECB without padding; the data is a whole number of blocks.
Bytes Sm4_ecb(Sm4Direction direction, ByteView key, ByteView data);
// SM4-CBC. Without padding the data is a whole number of blocks; decryption
// with PKCS#7 gives nothing when the padding is wrong.
std::optional<Bytes> Sm4_cbc(Sm4Direction direction, ByteView key, ByteView iv, ByteView data, bool pkcs7);

// SM2 key pairs: d and the point's coordinates as 32-byte big-endian numbers.
struct Sm2KeyPair {
  Bytes d;
  Bytes x, y;
};

Sm2KeyPair Sm2_generate();
// A public key of the point (x, y); null when it is not a point of the curve.
ossl::Pkey Sm2_publicKey(ByteView x, ByteView y);
// True when d is a private key whose public point is (x, y).
bool Sm2_matches(const Sm2KeyPair& pair);

// The GM/T 0016 field width of a curve coordinate: the 32-byte number
// right-aligned in 64 bytes.
inline constexpr std::size_t kEccField = 64;
Bytes Sm2_field(ByteView coordinate);

// SM2 encryption of `plain` to `key`, in the layout of an ECCCIPHERBLOB
// without its length: X[64] ‖ Y[64] ‖ HASH[32] ‖ cipher (OpenSSL's DER
// converted).
Bytes Sm2_encrypt(EVP_PKEY* key, ByteView plain);

// Kyber-1024 and Dilithium5 (sizes of the scheme).
inline constexpr std::size_t kKyberPublicKey = 1568;
inline constexpr std::size_t kKyberSecretKey = 3168;
inline constexpr std::size_t kKyberCiphertext = 1568;
inline constexpr std::size_t kKyberSecret = 32;
inline constexpr std::size_t kDilithiumPublicKey = 2592;
inline constexpr std::size_t kDilithiumSignature = 4595;

struct KyberKeyPair {
  Bytes publicKey;
  Bytes secretKey;
};

KyberKeyPair Kyber_generate();
// The shared secret of `ciphertext` under `secretKey`. A ciphertext that was
// not made for the key still gives a (pseudo-random) secret.
Bytes Kyber_decapsulate(ByteView ciphertext, ByteView secretKey);
// A ciphertext to `publicKey` and its shared secret.
struct KyberEncapsulation {
  Bytes ciphertext;
  Bytes secret;
};
KyberEncapsulation Kyber_encapsulate(ByteView publicKey);

// The message of a Dilithium5 signed message (signature ‖ message) under
// `publicKey`; nothing when the signature is not valid.
std::optional<Bytes> Dilithium_open(ByteView signedMessage, ByteView publicKey);

}  // namespace kelvo::local_services

#endif
