// OpenSSL's SM4 as the oracle of the tests: one EVP run in ECB, CBC or
// counter mode, with EVP's own PKCS#7 padding on or off.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>

#include "kelvo/ossl.h"
#include "kelvo_test/oracle.h"

namespace oracle {

enum class Sm4Mode { kEcb, kCbc, kCtr };

inline const EVP_CIPHER *sm4Cipher(Sm4Mode mode) {
  switch (mode) {
    case Sm4Mode::kEcb: return EVP_sm4_ecb();
    case Sm4Mode::kCbc: return EVP_sm4_cbc();
    case Sm4Mode::kCtr: return EVP_sm4_ctr();
  }
  throw std::invalid_argument("SM4 mode");
}

// SM4 of `in` under the 16-byte key (and the 16-byte IV, unused in ECB).
// Without padding ECB and CBC need whole blocks; a decryption with padding
// throws when the padding is bad.
inline Bytes sm4(Sm4Mode mode, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in,
                 bool padding = false) {
  if (key.size() != 16 || (mode != Sm4Mode::kEcb && iv.size() != 16)) throw std::invalid_argument("SM4 key or IV");
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), sm4Cipher(mode), nullptr, key.data(),
                              mode == Sm4Mode::kEcb ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  if (!ok) throw std::runtime_error("OpenSSL SM4 failed");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace oracle
