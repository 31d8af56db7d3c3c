// OpenSSL as the independent oracle of the crypto tests, and small helpers
// for byte strings.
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

namespace oracle {

using Bytes = std::vector<uint8_t>;

// Decodes two hex digits per byte, high digit first, either case, so "0aF1" gives {0x0a, 0xf1}; an
// odd length or any non-hex character throws invalid_argument, and an empty view gives an empty
// vector.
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

// Writes each byte as two lowercase hex digits, high nibble first; an empty span gives an empty
// string.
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
  // The seed is mixed once, then each byte takes bits 16 to 23 of a 32-bit linear congruential
  // state, so equal (n, seed) always give equal bytes.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto &v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// SM3 of the concatenation of the given pieces, computed by OpenSSL.
inline Bytes sm3(std::initializer_list<std::span<const uint8_t>> pieces) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  Bytes out(32);
  unsigned int len = 0;
  // Each step runs only while ok is still true, so a failure skips the rest; the context is freed
  // before the throw on every path.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr) == 1;
  for (auto p : pieces) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 32) throw std::runtime_error("OpenSSL SM3 failed");
  return out;
}

inline Bytes sm3(std::span<const uint8_t> data) { return sm3({data}); }

// The ANSI X9.63 KDF with SM3 (no shared info), computed by OpenSSL.
inline Bytes x963kdf(std::span<const uint8_t> z, size_t len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SM3";
  // A zero buffer size for the digest name lets OpenSSL take the string's length itself; no
  // shared-info parameter is set, so the KDF runs over z alone.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(z.data()), z.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) throw std::runtime_error("OpenSSL X963KDF failed");
  return out;
}

}  // namespace oracle
