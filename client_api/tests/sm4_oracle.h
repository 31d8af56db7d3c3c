// OpenSSL's SM4 as the oracle of the client API's own, beside the SM3
// family of kelvo_test/oracle.h.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "kelvo/ossl.h"
#include "kelvo_test/oracle.h"

namespace oracle {

inline Bytes random(size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

// SM4-ECB (iv not used) or SM4-CBC, with or without PKCS#7 padding.
inline Bytes sm4(bool encrypt, bool cbc, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                    cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  if (!ok) throw std::runtime_error("OpenSSL SM4 failed");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace oracle
