/* Key records and their handles. */
#include "tool/key_handle.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "tool/handle_kinds.h"

namespace {

constexpr unsigned kSm4KeySize = 16;

Handle handleOf(KEYHANDLE key) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(key)); }

KEYHANDLE keyHandleOf(Handle handle) { return reinterpret_cast<KEYHANDLE>(static_cast<uintptr_t>(handle)); }

/* The record's size: its length byte, then the key. */
size_t recordSize(const uint8_t *record) { return 1 + static_cast<size_t>(record[0]) + 1; }

/* The destructor of a key record: the key never lingers in freed memory. */
void destroyRecord(void *value) {
  auto *record = static_cast<uint8_t *>(value);
  OPENSSL_cleanse(record, recordSize(record));
  std::free(record);
}

}  // namespace

KEYHANDLE KeyHandle_create(const uint8_t *key, uint32_t n) {
  if (key == nullptr || n == 0 || n > kKeyMaxLength) {
    Saf_fail(SAF_ERR_INVALID_PARAM);
    return nullptr;
  }
  auto *record = static_cast<uint8_t *>(std::malloc(n + 1));
  if (record == nullptr) {
    LOG_LOG(LOG_ERROR, "alloc key buffer %d failed", static_cast<int>(n + 1));
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }
  record[0] = static_cast<uint8_t>(n - 1);
  std::memcpy(record + 1, key, n);
  Handle handle = Handle_new(record, destroyRecord, nullptr, kSafHandleKey);
  if (handle == 0) {
    /* The table did not take the record: it is still ours to destroy. */
    destroyRecord(record);
    LOG_LOG(LOG_ERROR, "map key handle failed");
    Saf_fail(SAF_ERR_FAIL);
    return nullptr;
  }
  return keyHandleOf(handle);
}

bool KeyHandle_destroy(KEYHANDLE key) {
  /* The hold checks the kind, so that no other handle is closed here; it
   * also keeps the record alive while the handle is closed under it. */
  HandleHold *hold = Handle_acquire(handleOf(key), kSafHandleKey, nullptr);
  bool closed = hold != nullptr && Handle_close(handleOf(key));
  Handle_release(hold);
  return closed || Saf_fail(SAF_ERR_INVALID_HANDLE);
}

KeyHold::KeyHold(KEYHANDLE key) {
  void *value = nullptr;
  hold_ = Handle_acquire(handleOf(key), kSafHandleKey, &value);
  if (hold_ == nullptr) {
    LOG_LOG(LOG_ERROR, "get key handle fail");
    return;
  }
  const auto *record = static_cast<const uint8_t *>(value);
  key_ = std::span<const uint8_t>(record + 1, static_cast<size_t>(record[0]) + 1);
}

KeyHold::~KeyHold() { Handle_release(hold_); }

const uint8_t *KeyHold::sm4Key() const {
  if (key_.size() >= kSm4KeySize) return key_.data();
  LOG_LOG(LOG_ERROR, "sm4 key of %zu bytes, needs %u", key_.size(), kSm4KeySize);
  return nullptr;
}
