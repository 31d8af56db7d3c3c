/* The device's dynamic-information record. */
#include "tool/dyn_info.h"

#include <cstring>

#include "core/saf_error.h"
#include "tool/skf_binding.h"

namespace {

/* Room for whatever a device may write: far more than any record. */
constexpr size_t kReadBuffer = 4096;

}  // namespace

// Copies the serial's last 8 bytes with no NUL, so "AB1234567890" (12 characters) gives the key
// bytes "34567890", taken from index 12 - 8 = 4.
bool DynamicInfo_key(const char *serial, uint8_t key[kDynInfoKeyLen]) {
  size_t n = std::strlen(serial);
  if (n < kDynInfoKeyLen) return false;
  std::memcpy(key, serial + n - kDynInfoKeyLen, kDynInfoKeyLen);
  return true;
}

bool DynamicInfo_read(void *dl, DEVHANDLE dev, const uint8_t key[kDynInfoKeyLen], DynamicInfoRecord *out) {
  uint8_t buffer[kReadBuffer] = {};
  uint8_t keyCopy[kDynInfoKeyLen];
  std::memcpy(keyCopy, key, sizeof keyCopy);
  *out = {};
  ULONG rc = SKF_CALL(dl, GetDynamicInfo, dev, keyCopy, kDynInfoKeyLen, buffer);
  // On failure `*out` stays as zeroed above, so its n reads 0, the same as an empty record.
  if (rc != SAR_OK) return Saf_fail(rc);
  // The length byte is a uint8_t, so n is at most 255: the copy from buffer + 1 stays inside the
  // 4096 bytes, and the NUL at text[n] is at most text[255], inside text[256].
  out->n = buffer[0];
  std::memcpy(out->text, buffer + 1, out->n);
  out->text[out->n] = '\0';
  return true;
}

// The 256-byte buffer fits any record, since n is at most 255. The device gets n + 1 bytes: a
// record with n = 5 sends 6 bytes, the length byte first.
bool DynamicInfo_save(void *dl, DEVHANDLE dev, const uint8_t key[kDynInfoKeyLen], const DynamicInfoRecord *record) {
  uint8_t bytes[1 + kDynInfoTextMax];
  uint8_t keyCopy[kDynInfoKeyLen];
  std::memcpy(keyCopy, key, sizeof keyCopy);
  bytes[0] = record->n;
  std::memcpy(bytes + 1, record->text, record->n);
  ULONG rc = SKF_CALL(dl, SaveDynamicInfo, dev, keyCopy, kDynInfoKeyLen, bytes, static_cast<ULONG>(record->n) + 1);
  return rc == SAR_OK || Saf_fail(rc);
}
