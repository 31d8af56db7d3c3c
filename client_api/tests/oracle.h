// OpenSSL as the independent oracle of the client API's own SM3 and SM4,
// and small byte helpers.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

// Decodes hex in either letter case, two digits per byte, high nibble first. For example, "0a 1B"
// drops the blank, leaves "0a1B" and gives {0x0A, 0x1B}. An odd digit count throws
// invalid_argument, and so does any character that is neither a hex digit nor a blank.
inline Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string digits;  // blanks may group the digits
  for (char c : hex)
    if (c != ' ') digits += c;
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

// Returns n bytes from OpenSSL's generator. An n of zero returns an empty vector without calling
// RAND_bytes, and a failed call throws.
inline Bytes random(size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return b;
}

// One-shot SM3 digest of the whole input into a 32-byte result; a failed digest throws.
inline Bytes sm3(const Bytes &in) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest");
  return out;
}

// Runs HMAC with SM3 as its digest through the fetched "HMAC" MAC. A null context short-circuits
// the chain, and the context and the fetched MAC are both freed before any failure is thrown.
inline Bytes hmacSm3(const Bytes &key, const Bytes &in) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still hands the init call a non-null pointer, with a length of zero.
  static const uint8_t empty = 0;
  Bytes out(32);
  size_t len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, in.data(), in.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("HMAC-SM3");
  return out;
}

// X9.63 KDF with SM3, no shared info.
inline Bytes kdfSm3(const Bytes &z, size_t outLen) {
  // The key material z goes in as an octet-string parameter, and outLen decides how many bytes are
  // derived. Both the context and the fetched KDF are freed before any throw.
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SM3";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(z.data()), z.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(outLen);
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) throw std::runtime_error("X963KDF");
  return out;
}

// SM4-ECB (no iv) or SM4-CBC, with or without PKCS#7 padding.
inline Bytes sm4(bool encrypt, bool cbc, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Leaves one block of slack past the input, because padded encryption can add up to 16 bytes;
  // the result is cut to n1 + n2 at the end.
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                    cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SM4");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace oracle
