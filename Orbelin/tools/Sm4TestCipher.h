// A cipher for the Vesk tests and the benchmark, never part of the
// product: SM4-CBC with PKCS#7 padding over OpenSSL under a random key,
// standing in for the crypto service's Wuj_Encrypt/Wuj_Decrypt. Like the
// service it runs with one IV for every call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Vesk.h"
#include "kelvo/ossl.h"

namespace orbelin {

class Sm4TestCipher {
 public:
  Sm4TestCipher() {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) throw std::runtime_error("no random key");
  }
  ~Sm4TestCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }
  Sm4TestCipher(const Sm4TestCipher&) = delete;
  Sm4TestCipher& operator=(const Sm4TestCipher&) = delete;

  std::vector<uint8_t> encrypt(std::span<const uint8_t> in) const { return run(in, 1); }
  std::vector<uint8_t> decrypt(std::span<const uint8_t> in) const { return run(in, 0); }

  Vesk::Cipher encryptor() const {
    return [this](std::span<const uint8_t> in) { return encrypt(in); };
  }
  Vesk::Cipher decryptor() const {
    return [this](std::span<const uint8_t> in) { return decrypt(in); };
  }

 private:
  std::vector<uint8_t> run(std::span<const uint8_t> in, int enc) const {
    kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, tail = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key_.data(), iv_.data(), enc) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      throw std::runtime_error(enc ? "SM4 encryption failed" : "SM4 decryption failed");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
  }

  std::array<uint8_t, 16> key_{};
  std::array<uint8_t, 16> iv_{};
};

}  // namespace orbelin
