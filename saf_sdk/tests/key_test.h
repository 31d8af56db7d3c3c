/* What the white-box tests of key handles share: handles made directly
 * from keys the test knows (the key service issues none here), destroyed
 * with the test, and the settings' IVs as OpenSSL takes them. */
#ifndef KELVO_SAF_TESTS_KEY_TEST_H
#define KELVO_SAF_TESTS_KEY_TEST_H

#include <gtest/gtest.h>

#include <vector>

#include "kelvo_test/oracle.h"
#include "saf_api.h"
#include "saf_settings.h"
#include "tool/key_handle.h"

namespace saftest {

using oracle::Bytes;

/* The IV settings, read from their hex text here rather than through the
 * library's own conversion. */
inline Bytes fixedIv() { return oracle::fromHex(KELVO_SAF_FIXED_IV_HEX); }
inline Bytes calMacIv() { return oracle::fromHex(KELVO_CALMAC_IV_HEX); }

/* Key handles of the test, each destroyed at its end (a handle the test
 * destroyed itself is refused then, harmlessly). */
class KeyHandles {
 public:
  KeyHandles() = default;
  KeyHandles(const KeyHandles &) = delete;
  KeyHandles &operator=(const KeyHandles &) = delete;
  ~KeyHandles() {
    for (KEYHANDLE key : made_) SAF_JwDestoryKey(key);
  }

  KEYHANDLE make(const Bytes &key) {
    KEYHANDLE handle = KeyHandle_create(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_NE(handle, nullptr) << key.size() << "-byte key";
    made_.push_back(handle);
    return handle;
  }

 private:
  std::vector<KEYHANDLE> made_;
};

}  // namespace saftest

#endif
