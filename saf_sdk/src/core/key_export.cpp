/* A key handle's key leaving the library: SAF_JwExportSessionKey (under an
 * organisation's key, with the key's SM3 digest) and SAF_JwExportCipherKey
 * (SM2-encrypted to a public key). The key is held for the operation. */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "mox/common/util/log_manager.h"
#include "saf_api.h"
#include "sm2/sm2.h"
#include "tool/key_handle.h"
#include "tool/org_keys.h"
#include "tool/sm3_digest.h"
#include "tool/sm4_modes.h"

namespace {

constexpr size_t kOrgLength = 16;

}  // namespace

SafResultCode SAF_JwExportSessionKey(KEYHANDLE key, const char *org, uint8_t *out, uint8_t digest[32]) {
  if (key == nullptr) return SAF_ERR_INVALID_HANDLE;
  if (org == nullptr || out == nullptr || digest == nullptr || strnlen(org, kOrgLength + 1) != kOrgLength)
    return SAF_ERR_INVALID_PARAM;
  KeyHold held(key);
  uint8_t orgKey[kOrgKeySize];
  if (!held || !OrgKeys_find(org, orgKey)) {
    LOG_LOG(LOG_ERROR, "Get key fail.");
    return SAF_ERR_FAIL;
  }
  /* Zero-padded to whole blocks, no padding block: the caller's room is the
   * key length rounded up to 16. */
  std::span<const uint8_t> bytes = held.bytes();
  int64_t n = saf_sm4_ecb(orgKey, true, bytes.data(), bytes.size(), out, false);
  OPENSSL_cleanse(orgKey, sizeof orgKey);
  if (n <= 0) {
    LOG_LOG(LOG_ERROR, "saf_sm4_ecb fail");
    return SAF_ERR_FAIL;
  }
  sm3_digest(bytes.data(), bytes.size(), digest);
  return SAF_OK;
}

SafResultCode SAF_JwExportCipherKey(KEYHANDLE key, const JwPubKey *pub, uint8_t *out, uint32_t *outLen) {
  if (key == nullptr || pub == nullptr || out == nullptr || outLen == nullptr) return SAF_ERR_INVALID_HANDLE;
  KeyHold held(key);
  if (!held) {
    LOG_LOG(LOG_ERROR, "Get key fail.");
    return SAF_ERR_FAIL;
  }
  std::span<const uint8_t> bytes = held.bytes();
  uint32_t needed = static_cast<uint32_t>(bytes.size()) + SM2_CIPHER_OVERHEAD;
  if (*outLen < needed) {
    LOG_LOG(LOG_ERROR, "buffer space is small,should be %u.", needed);
    return SAF_ERR_BUFFER_TOO_SMALL;
  }
  uint8_t k[32];
  if (RAND_priv_bytes(k, sizeof k) != 1) {
    LOG_LOG(LOG_ERROR, "gen random fail.");
    return SAF_ERR_FAIL;
  }
  uint8_t point[64];
  std::memcpy(point, pub->x, sizeof pub->x);
  std::memcpy(point + sizeof pub->x, pub->y, sizeof pub->y);
  uint32_t written = 0;
  int ok = _sm2_encrypt(out, &written, point, k, bytes.data(), static_cast<uint32_t>(bytes.size()));
  OPENSSL_cleanse(k, sizeof k);
  if (ok != 1) {
    LOG_LOG(LOG_ERROR, "encrypt fail.");
    return SAF_ERR_FAIL;
  }
  *outLen = written;
  return SAF_OK;
}
