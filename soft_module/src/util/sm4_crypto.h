/*
 * SM4 session-key context of the soft module: an SM4 key with its mode
 * (ECB, CBC or counter mode), the block-cipher parameters of the last init,
 * and the state of the operation in progress (held-back bytes, chaining
 * value, counter-mode key stream).
 *
 * The key schedule lives in OpenSSL EVP contexts (OpenSSL 3 has no public SM4
 * block functions); every run of full blocks goes to OpenSSL in one call.
 *
 * Error rule of this layer: every operation returns an SKF result code
 * (SAR_OK on success) and reports the bytes written through *written; none
 * touches the per-thread code, which the SKF functions on session keys
 * (core/session_key.cpp) set from the result.
 */
#ifndef KELVO_SKF_UTIL_SM4_CRYPTO_H
#define KELVO_SKF_UTIL_SM4_CRYPTO_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "kelvo/ossl.h"
#include "skf/skf_types.h"

namespace skf {

constexpr uint32_t kSm4BlockSize = 16;
constexpr uint32_t kSm4KeySize = 16;

struct Sm4Ctx {
  // Key schedule: encryption and decryption contexts, SM4-ECB for ECB and
  // counter mode (which only encrypts), SM4-CBC for CBC. Padding is off in
  // all of them; the module pads and buffers itself.
  kelvo::ossl::CipherCtx enc;
  kelvo::ossl::CipherCtx dec;
  uint32_t alg = 0;          // SGD_SM4_ECB, SGD_SM4_CBC or SGD_SM4_CTR
  BLOCKCIPHERPARAM param{};  // as set by the last init; zero at creation
  uint8_t pendingLen = 0;    // bytes held back, 0 to 16
  uint8_t pending[kSm4BlockSize]{};
  uint8_t iv[kSm4BlockSize]{};  // CBC chaining value, or the counter
  uint8_t keyStream[kSm4BlockSize]{};
  uint32_t keyStreamPos = 0;  // key-stream bytes used; 0: none left

  Sm4Ctx() = default;
  Sm4Ctx(const Sm4Ctx &) = delete;
  Sm4Ctx &operator=(const Sm4Ctx &) = delete;
  ~Sm4Ctx();
};

// A new zeroed context for `alg` keyed with the 16 bytes at `key`. Null with
// *err = SAR_INVALIDPARAMERR (no key, unknown algorithm), SAR_MEMORYERR or
// SAR_FAIL (OpenSSL refused the key).
std::unique_ptr<Sm4Ctx> Sm4Ctx_new(uint32_t alg, const uint8_t *key, uint32_t *err);

// Takes the parameters of an init. CBC and counter mode load the first IVLen
// bytes of the IV into the working IV (the rest keeps its value); IVLen above
// 16 is refused. Held-back bytes and key stream are discarded.
uint32_t Sm4Ctx_config(Sm4Ctx &ctx, const BLOCKCIPHERPARAM &param);

// Feeds n bytes in direction `enc` (1 encrypt, 0 decrypt). ECB and CBC hold
// the last full block back until more data or the final arrives; counter mode
// writes all n bytes. Nothing is consumed when `cap` is too small.
uint32_t Sm4Ctx_update(Sm4Ctx &ctx, int enc, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap,
                       uint32_t *written);

// Ends the operation: pads (or zero-fills) when encrypting, checks and strips
// the padding when decrypting, then resets for the next operation.
uint32_t Sm4Ctx_final(Sm4Ctx &ctx, int enc, uint8_t *out, uint32_t cap, uint32_t *written);

// One whole operation on the context: update, then final into the rest of
// the output.
uint32_t Sm4Ctx_run(Sm4Ctx &ctx, int enc, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap, uint32_t *written);

// One whole operation on a temporary context configured with `param`.
uint32_t Sm4_invoke(uint32_t alg, const uint8_t *key, const BLOCKCIPHERPARAM &param, int enc, const uint8_t *in,
                    uint32_t n, uint8_t *out, uint32_t cap, uint32_t *written);

}  // namespace skf

#endif
