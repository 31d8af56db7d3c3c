/* HMAC-SM3 with a key handle: SAF_JwCalcHMAC and SAF_JwSM3HMAC. The MAC
 * is taken under the whole key, held for the operation. */
#include <cstdio>

#include "saf_api.h"
#include "tool/key_handle.h"
#include "tool/sm3_digest.h"

namespace {

/* SAF_JwCalcHMAC's message is at most this many characters. */
constexpr size_t kHmacTextMax = 127;

/* The HMAC under the held key into out; false for a key not open. */
bool hmacUnder(KEYHANDLE key, const uint8_t *data, uint64_t len, uint8_t *out, uint32_t *outLen) {
  KeyHold held(key);
  if (!held) return false;
  saf_sm3_hmac(held.bytes().data(), static_cast<uint32_t>(held.bytes().size()), data, len, out);
  *outLen = kSm3DigestSize;
  return true;
}

}  // namespace

SafResultCode SAF_JwCalcHMAC(KEYHANDLE key, int32_t number, const char *text, uint8_t out[32], uint32_t *outLen) {
  if (key == nullptr || text == nullptr || out == nullptr || outLen == nullptr) return SAF_ERR_INVALID_PARAM;
  if (*outLen < kSm3DigestSize) return SAF_ERR_BUFFER_TOO_SMALL;
  /* The text, then the number in decimal, cut to 127 characters. */
  char message[kHmacTextMax + 1];
  int n = std::snprintf(message, sizeof message, "%s%d", text, static_cast<int>(number));
  if (n < 0) return SAF_ERR_FAIL;
  size_t length = static_cast<size_t>(n) < kHmacTextMax ? static_cast<size_t>(n) : kHmacTextMax;
  if (!hmacUnder(key, reinterpret_cast<const uint8_t *>(message), length, out, outLen)) return SAF_ERR_INVALID_HANDLE;
  return SAF_OK;
}

SafResultCode SAF_JwSM3HMAC(KEYHANDLE key, const uint8_t *data, uint32_t len, uint8_t out[32], uint32_t *outLen) {
  if (key == nullptr) return SAF_ERR_INVALID_HANDLE;
  if (data == nullptr || out == nullptr || outLen == nullptr || len == 0 || *outLen < kSm3DigestSize)
    return SAF_ERR_INVALID_PARAM;
  if (!hmacUnder(key, data, len, out, outLen)) return SAF_ERR_INVALID_HANDLE;
  return SAF_OK;
}
