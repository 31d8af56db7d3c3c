/* SM4 with a key handle: SAF_JwEncrypt, SAF_JwDecrypt, SAF_DoEncrypt and
 * SAF_DoDecrypt. Each holds its key for the whole operation, so that a
 * SAF_JwDestoryKey on another thread cannot free it underneath. Lengths
 * are compared in 64 bits: inLen + 16 never wraps. */
#include <openssl/crypto.h>

#include <cstdint>

#include "mox/common/util/log_manager.h"
#include "saf_api.h"
#include "tool/iv_settings.h"
#include "tool/key_handle.h"
#include "tool/sm4_modes.h"

namespace {

/* Room an encryption needs beyond its input: a whole padding block. */
constexpr uint64_t kPadRoom = kSm4BlockSize;

enum class Direction { kEncrypt, kDecrypt };

/* Without padding the input is whole blocks. */
bool wholeBlocks(Direction direction, bool pad, uint32_t inLen) {
  if (pad || inLen % kSm4BlockSize == 0) return true;
  LOG_LOG(LOG_ERROR, direction == Direction::kEncrypt ? "The plain len must be multiple of 16 when padding_mode is 0"
                                                      : "The cipher len must be multiple of 16 when padding_mode is 0");
  return false;
}

/* The output room an operation needs, in 64 bits. */
uint64_t roomFor(Direction direction, uint32_t inLen) {
  return direction == Direction::kEncrypt ? uint64_t{inLen} + kPadRoom : uint64_t{inLen};
}

/* A block function's result: its length, or a failure (<= 0, so a
 * decryption that leaves nothing fails too). A failed decryption leaves
 * none of its plaintext behind. */
SafResultCode finish(Direction direction, int64_t result, uint8_t *out, uint32_t inLen, uint32_t *outLen) {
  if (result <= 0) {
    if (direction == Direction::kDecrypt) OPENSSL_cleanse(out, inLen);
    return SAF_ERR_FAIL;
  }
  *outLen = static_cast<uint32_t>(result);
  return SAF_OK;
}

SafResultCode jwCrypt(Direction direction, KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv,
                      const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (key == nullptr) return SAF_ERR_INVALID_HANDLE;
  if (in == nullptr || out == nullptr || outLen == nullptr || inLen == 0 || padding > SAF_PADDING_PKCS7)
    return SAF_ERR_INVALID_PARAM;
  bool pad = padding == SAF_PADDING_PKCS7;
  if (!wholeBlocks(direction, pad, inLen)) return SAF_ERR_INVALID_PARAM;
  if (*outLen < roomFor(direction, inLen)) return SAF_ERR_BUFFER_TOO_SMALL;
  KeyHold held(key);
  if (!held) {
    LOG_LOG(LOG_ERROR, "get key failed for %p", key);
    return SAF_ERR_INVALID_HANDLE;
  }
  if (alg != SAF_ALG_SM4_CTR && alg != SAF_ALG_SM4_CBC && alg != SAF_ALG_SM4_ECB) return SAF_ERR_INVALID_PARAM;
  const uint8_t *sm4Key = held.sm4Key();
  if (sm4Key == nullptr) return SAF_ERR_FAIL;
  /* The chaining modes' IV: no IV, or one whose first byte is 0, is the
   * fixed one. */
  const uint8_t *chain = iv == nullptr || iv[0] == 0 ? kSafFixedIv.data() : iv;
  bool encrypt = direction == Direction::kEncrypt;
  int64_t result;
  if (alg == SAF_ALG_SM4_CTR) {
    result = sm4_ctr(sm4Key, encrypt, chain, in, inLen, out);
  } else if (alg == SAF_ALG_SM4_CBC) {
    result = saf_sm4_cbc(sm4Key, encrypt, chain, in, inLen, out, pad);
  } else {
    result = saf_sm4_ecb(sm4Key, encrypt, in, inLen, out, pad);
  }
  return finish(direction, result, out, inLen, outLen);
}

/* The mode byte of SAF_DoEncrypt and SAF_DoDecrypt: chaining in the high
 * nibble, padding (any value but 0: PKCS#7) in the low one. */
constexpr uint8_t kCryptEcb = 0;
constexpr uint8_t kCryptCbc = 1;

SafResultCode doCrypt(Direction direction, KEYHANDLE key, const uint8_t *factor, uint8_t mode, const uint8_t *in,
                      uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (key == nullptr || factor == nullptr || in == nullptr || out == nullptr || outLen == nullptr || inLen == 0)
    return SAF_ERR_INVALID_PARAM;
  if (*outLen < roomFor(direction, inLen)) return SAF_ERR_BUFFER_TOO_SMALL;
  uint8_t cryptMode = mode >> 4;
  uint8_t paddingMode = mode & 0x0F;
  LOG_LOG(LOG_DEBUG, "cryptMode: %d, paddingMode: %d", cryptMode, paddingMode);
  bool pad = paddingMode != 0;
  if (!wholeBlocks(direction, pad, inLen)) return SAF_ERR_INVALID_PARAM;
  KeyHold held(key);
  if (!held) {
    LOG_LOG(LOG_ERROR, "get sess_key failed for %p", key);
    return SAF_ERR_INVALID_HANDLE;
  }
  const uint8_t *sm4Key = held.sm4Key();
  if (sm4Key == nullptr) return SAF_ERR_FAIL;
  uint8_t working[kSm4BlockSize];
  for (uint32_t i = 0; i < kSm4BlockSize; i++) working[i] = sm4Key[i] ^ factor[i];
  bool encrypt = direction == Direction::kEncrypt;
  int64_t result = 0;
  SafResultCode code = SAF_OK;
  if (cryptMode == kCryptCbc) {
    result = saf_sm4_cbc(working, encrypt, kSafFixedIv.data(), in, inLen, out, pad);
  } else if (cryptMode == kCryptEcb) {
    result = saf_sm4_ecb(working, encrypt, in, inLen, out, pad);
  } else {
    LOG_LOG(LOG_ERROR, "cryptMode error, needs to be set to 0 or 1");
    code = SAF_ERR_INVALID_PARAM;
  }
  OPENSSL_cleanse(working, sizeof working);
  return code != SAF_OK ? code : finish(direction, result, out, inLen, outLen);
}

}  // namespace

SafResultCode SAF_JwEncrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t,
                            const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  return jwCrypt(Direction::kEncrypt, key, alg, padding, iv, in, inLen, out, outLen);
}

SafResultCode SAF_JwDecrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t,
                            const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  return jwCrypt(Direction::kDecrypt, key, alg, padding, iv, in, inLen, out, outLen);
}

SafResultCode SAF_DoEncrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in, uint32_t inLen,
                            uint8_t *out, uint32_t *outLen) {
  return doCrypt(Direction::kEncrypt, key, factor, mode, in, inLen, out, outLen);
}

SafResultCode SAF_DoDecrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in, uint32_t inLen,
                            uint8_t *out, uint32_t *outLen) {
  return doCrypt(Direction::kDecrypt, key, factor, mode, in, inLen, out, outLen);
}
