// OpenSSL as the independent oracle of the tests: SM3, HMAC-SM3, SM4 and
// the SM2 key-derivation function, computed by OpenSSL; and small helpers
// for byte strings (hex, base64, patterns).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/ossl.h"

namespace oracle {

namespace ossl = kelvo::ossl;

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

inline std::string toHex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// A deterministic byte pattern, so failures reproduce.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto &v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// SM3 of the concatenation of the given pieces, computed by OpenSSL.
inline Bytes sm3(std::initializer_list<std::span<const uint8_t>> pieces) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Bytes out(32);
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1;
  for (auto p : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  if (!ok || len != 32) throw std::runtime_error("OpenSSL SM3 failed");
  return out;
}

inline Bytes sm3(std::span<const uint8_t> data) { return sm3({data}); }

// HMAC-SM3 of the concatenation of the given pieces, computed by OpenSSL.
inline Bytes hmacSm3(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> pieces) {
  ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key means "keep the present key" to OpenSSL, so an empty key
  // needs a real pointer.
  static const uint8_t none = 0;
  Bytes out(32);
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.empty() ? &none : key.data(), key.size(), params) == 1;
  for (auto p : pieces) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1;
  if (!ok || len != 32) throw std::runtime_error("OpenSSL HMAC-SM3 failed");
  return out;
}

// SM4 by OpenSSL: `mode` "SM4-ECB", "SM4-CBC" or "SM4-CTR" under the
// 16-byte key (iv null for ECB), encrypting (enc 1) or decrypting (enc 0),
// with PKCS#7 padding or none.
inline Bytes sm4(const char *mode, const uint8_t *key, const uint8_t *iv, int enc, bool pad,
                 std::span<const uint8_t> in) {
  ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, mode, nullptr));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 32);
  int first = 0, last = 0;
  bool ok = cipher && ctx && EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key, iv, enc) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &first, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + first, &last) == 1;
  if (!ok) throw std::runtime_error("OpenSSL SM4 failed");
  out.resize(static_cast<size_t>(first + last));
  return out;
}

// The ANSI X9.63 KDF with SM3 (no shared info), computed by OpenSSL.
inline Bytes x963kdf(std::span<const uint8_t> z, size_t len) {
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  ossl::KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(z.data()), z.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  bool ok = ctx && EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  if (!ok) throw std::runtime_error("OpenSSL X963KDF failed");
  return out;
}

// Base64 with the standard alphabet and '=' padding, by OpenSSL.
inline std::string toBase64(std::span<const uint8_t> b) {
  std::string s(4 * ((b.size() + 2) / 3), '\0');
  s.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(s.data()), b.data(), static_cast<int>(b.size()))));
  return s;
}

inline Bytes fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("base64 length not a multiple of 4");
  Bytes out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("bad base64");
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') padding++;
  out.erase(out.end() - static_cast<long>(padding), out.end());
  return out;
}

}  // namespace oracle
