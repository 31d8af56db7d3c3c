/* The import of a wrapped key. */
#include "tool/key_import.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "kelvo/secret.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "tool/key_handle.h"
#include "tool/log_hex.h"
#include "tool/sm3_digest.h"
#include "tool/sm4_modes.h"

namespace {

/* Wiped when it goes: the slice and the unwrapped key. */
using Secret = kelvo::SecretBytes<kKeyMaxLength>;

bool unwrapEcb(const DevCtx *ctx, uint32_t n, uint32_t sn, const uint8_t *cipher, uint8_t *key) {
  if (n % kSm4BlockSize != 0) {
    LOG_LOG(LOG_ERROR, "ecb decrypt len %d", static_cast<int>(n));
    LOG_LOG(LOG_ERROR, "sm4-ecb decrypt session key cipher failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  Secret slice;
  if (!expFk(ctx, sn, kSm4BlockSize, slice.bytes)) return false;
  if (saf_sm4_ecb(slice.bytes, false, cipher, n, key, false) != static_cast<int64_t>(n)) {
    LOG_LOG(LOG_ERROR, "sm4-ecb decrypt session key cipher failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  return true;
}

bool unwrapXor(const DevCtx *ctx, uint32_t n, uint32_t sn, const uint8_t *cipher, uint8_t *key) {
  /* The slice read takes whole blocks of at most 256 bytes only: another
   * length is refused there. */
  Secret slice;
  if (!expFk(ctx, sn, n, slice.bytes)) return false;
  for (uint32_t i = 0; i < n; i++) key[i] = cipher[i] ^ slice.bytes[i];
  return true;
}

}  // namespace

KEYHANDLE importSessKey(const DevCtx *ctx, uint32_t alg, uint32_t n, uint32_t sn, const uint8_t *cipher,
                        const uint8_t digest[32]) {
  /* The reply record holds no more; checked again when the handle is made. */
  if (n > kKeyMaxLength) {
    Saf_fail(SAF_ERR_INVALID_PARAM);
    return nullptr;
  }
  Secret key;
  bool unwrapped = false;
  if (alg == kKmsAlgSm4Ecb) {
    unwrapped = unwrapEcb(ctx, n, sn, cipher, key.bytes);
  } else if (alg == kKmsAlgXor) {
    unwrapped = unwrapXor(ctx, n, sn, cipher, key.bytes);
  } else {
    LOG_LOG(LOG_ERROR, "invalid alg %x", alg);
    Saf_fail(SAF_ERR_FAIL);
  }
  if (!unwrapped) return nullptr;
  LOG_LOG(LOG_DEBUG, "session key dec_key_sn %d", static_cast<int>(sn));
  LOG_HEX("session key cipher %s", cipher, n);
  LOG_HEX("session key hash %s", digest, kSm3DigestSize);
  uint8_t actual[kSm3DigestSize];
  sm3_digest(key.bytes, n, actual);
  if (CRYPTO_memcmp(actual, digest, sizeof actual) != 0) {
    LOG_LOG(LOG_ERROR, "compare session key hash failed");
    Saf_fail(SAF_ERR_FAIL);
    return nullptr;
  }
  return KeyHandle_create(key.bytes, n);
}
