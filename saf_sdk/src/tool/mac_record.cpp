/* MAC records: layout, MAC and comparison. */
#include "tool/mac_record.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "tool/iv_settings.h"
#include "tool/key_handle.h"
#include "tool/log_hex.h"
#include "tool/sm4_modes.h"

namespace {

/* The MAC of the data under the key of `key`, held for the computation. */
bool macUnder(KEYHANDLE key, const uint8_t *data, uint64_t len, uint8_t mac[16]) {
  KeyHold held(key);
  if (!held) {
    LOG_LOG(LOG_ERROR, "get sess_key failed for %p", key);
    return Saf_fail(SAF_ERR_INVALID_HANDLE);
  }
  const uint8_t *sm4Key = held.sm4Key();
  return sm4Key != nullptr ? MacRecord_mac(sm4Key, data, len, mac) : Saf_fail(SAF_ERR_FAIL);
}

}  // namespace

bool MacRecord_idFits(const char *keyId) {
  // Counting at most 129 characters bounds the read: a 128-character id gives 128 and fits, and a
  // longer one gives 129 and fails.
  if (strnlen(keyId, kMacRecordIdSize + 1) <= kMacRecordIdSize) return true;
  LOG_LOG(LOG_ERROR, "key_id buffer len too small");
  return Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
}

bool MacRecord_mac(const uint8_t *key, const uint8_t *data, uint64_t len, uint8_t mac[16]) {
  if (saf_sm4_cbc_mac(key, kSafCalMacIv.data(), data, len, mac)) return true;
  LOG_LOG(LOG_ERROR, "saf_sm4_cbc failed");
  return Saf_fail(SAF_ERR_FAIL);
}

bool MacRecord_make(KEYHANDLE key, const char *keyId, const uint8_t *data, uint64_t len,
                    uint8_t record[SAF_MAC_DATA_LEN]) {
  // The id is checked first, so an id that cannot fit fails without holding the key or computing
  // any MAC.
  if (!MacRecord_idFits(keyId)) return false;
  uint8_t mac[kMacRecordMacSize];
  if (!macUnder(key, data, len, mac)) return false;
  // Zeroing the id area first leaves NULs after a shorter id: "k1" gives two bytes, then 126
  // zeros. A 128-character id fills the area with no terminator.
  std::memset(record, 0, kMacRecordIdSize);
  std::memcpy(record, keyId, strnlen(keyId, kMacRecordIdSize));
  std::memcpy(record + kMacRecordMacOffset, mac, sizeof mac);
  LOG_HEX("cbc_mac_out %s", mac, sizeof mac);
  LOG_HEX("macData %s", record, SAF_MAC_DATA_LEN);
  return true;
}

void MacRecord_keyId(const uint8_t record[SAF_MAC_DATA_LEN], char out[kMacRecordIdSize + 1]) {
  // The count stops at 128, so an id that fills its bytes is read without running into the MAC. n
  // is at most 128, so the terminator lands at out[128] at the latest.
  size_t n = strnlen(reinterpret_cast<const char *>(record), kMacRecordIdSize);
  std::memcpy(out, record, n);
  out[n] = '\0';
}

bool MacRecord_verify(KEYHANDLE key, const uint8_t record[SAF_MAC_DATA_LEN], const uint8_t *data, uint64_t len) {
  uint8_t mac[kMacRecordMacSize];
  // The MAC is recomputed from the data. A handle that cannot be held fails here, before any
  // comparison.
  if (!macUnder(key, data, len, mac)) return false;
  if (CRYPTO_memcmp(mac, record + kMacRecordMacOffset, sizeof mac) == 0) return true;
  LOG_LOG(LOG_ERROR, "VerifyMacData failed, macData inconsistent");
  return Saf_fail(SAF_ERR_FAIL);
}
