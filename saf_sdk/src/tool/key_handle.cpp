/* Key records and their handles. */
#include "tool/key_handle.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"

namespace {

// The shortest key sm4Key() accepts: an SM4 key is these first 16 bytes of the record's key.
constexpr unsigned kSm4KeySize = 16;

/* The record's size: its length byte, then the key. */
size_t recordSize(const uint8_t *record) { return 1 + static_cast<size_t>(record[0]) + 1; }

/* The destructor of a key record: the key never lingers in freed memory. */
void destroyRecord(void *value) {
  auto *record = static_cast<uint8_t *>(value);
  // The size comes from the record's own length byte: a 16-byte key stores 15, so 1 + 15 + 1 = 17
  // bytes are cleansed.
  OPENSSL_cleanse(record, recordSize(record));
  std::free(record);
}

}  // namespace

KEYHANDLE KeyHandle_create(const uint8_t *key, uint32_t n) {
  // A length from 1 to 256 keeps n - 1 within the single length byte (0 to 255).
  if (key == nullptr || n == 0 || n > kKeyMaxLength) {
    Saf_fail(SAF_ERR_INVALID_PARAM);
    return nullptr;
  }
  // One length byte, then the n key bytes: a 32-byte key takes 33.
  auto *record = static_cast<uint8_t *>(std::malloc(n + 1));
  if (record == nullptr) {
    LOG_LOG(LOG_ERROR, "alloc key buffer %d failed", static_cast<int>(n + 1));
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }
  record[0] = static_cast<uint8_t>(n - 1);
  std::memcpy(record + 1, key, n);
  KEYHANDLE handle = KeyRecordHandle::adopt(record, destroyRecord);
  if (handle == nullptr) {
    LOG_LOG(LOG_ERROR, "map key handle failed");
    Saf_fail(SAF_ERR_FAIL);
  }
  return handle;
}

bool KeyHandle_destroy(KEYHANDLE key) { return KeyRecordHandle::close(key); }

KeyHold::KeyHold(KEYHANDLE key) : hold_(key) {
  if (!hold_) {
    LOG_LOG(LOG_ERROR, "get key handle fail");
    return;
  }
  const uint8_t *record = hold_.record();
  // The key starts after the length byte and is record[0] + 1 bytes long, so a stored 255 gives
  // 256 bytes.
  key_ = std::span<const uint8_t>(record + 1, static_cast<size_t>(record[0]) + 1);
}

const uint8_t *KeyHold::sm4Key() const {
  // A shorter key has fewer than 16 bytes to read, so a null pointer is returned instead of
  // reading past the record.
  if (key_.size() >= kSm4KeySize) return key_.data();
  LOG_LOG(LOG_ERROR, "sm4 key of %zu bytes, needs %u", key_.size(), kSm4KeySize);
  return nullptr;
}
