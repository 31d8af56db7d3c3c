/*
 * Key handles: the record behind a KEYHANDLE and its life.
 *
 * A key record is one byte holding the key length minus 1, then the 1 to
 * 256 key bytes. It is allocated with the system allocator, owned by the
 * handle table under the kind kSafHandleKey, and cleansed before it is
 * freed. The KEYHANDLE is the handle's value; callers never dereference it.
 *
 * Every operation on a key holds it for the whole operation (KeyHold): the
 * operations run outside the client API's adapter lock, so another thread
 * may call SAF_JwDestoryKey meanwhile. The handle is then closed at once,
 * but the record goes only with the last hold.
 */
#ifndef KELVO_SAF_TOOL_KEY_HANDLE_H
#define KELVO_SAF_TOOL_KEY_HANDLE_H

#include <cstdint>
#include <span>

#include "saf_api.h"
#include "tool/handle_kinds.h"
#include "tool/private_handle.h"

/* The handles of key records (tool/private_handle.h). */
using KeyRecordHandle = PrivateHandle<KEYHANDLE, uint8_t, kSafHandleKey>;

/* Longest key a record holds. */
inline constexpr uint32_t kKeyMaxLength = 256;

/* A new key handle holding a copy of the n key bytes. Null with the
 * per-thread code set (and logged): 0x0A000006 for n of 0 or above 256,
 * 0x0A00000E when memory runs out, 0x0A000001 when the table refuses it. */
KEYHANDLE KeyHandle_create(const uint8_t *key, uint32_t n);

/* Closes a key handle; the record goes once no operation holds it. False
 * with 0x0A000005 when `key` names no open key handle (null, never made,
 * destroyed already, or a handle of another kind). */
bool KeyHandle_destroy(KEYHANDLE key);

/* A key held for the length of one operation: while it lives the key bytes
 * stay valid, whoever destroys the handle. Empty (false) when `key` names
 * no open key handle; the caller then logs and returns its own code. */
class KeyHold {
 public:
  explicit KeyHold(KEYHANDLE key);

  explicit operator bool() const { return static_cast<bool>(hold_); }
  /* The key bytes; empty when nothing is held. */
  std::span<const uint8_t> bytes() const { return key_; }
  /* The SM4 key: the first 16 key bytes. Null (logged) for a shorter key,
   * whose record holds no 16 bytes to read. */
  const uint8_t *sm4Key() const;

 private:
  KeyRecordHandle::Hold hold_;
  std::span<const uint8_t> key_;
};

#endif
