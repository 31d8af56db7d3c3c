/* The login MAC. */
#include "tool/cal_mac.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "tool/iv_settings.h"
#include "tool/sm4_modes.h"

namespace {

/* The MAC over X and Y under the decrypted slice. */
bool macUnder(const uint8_t slice[kSm4BlockSize], const uint8_t x[16], const uint8_t y[16], uint8_t mac[16]) {
  uint8_t blocks[3 * kSm4BlockSize];
  std::memcpy(blocks, x, kSm4BlockSize);
  std::memcpy(blocks + kSm4BlockSize, y, kSm4BlockSize);
  // The third block is a full block of padding, sixteen 0x10 bytes, added here by hand.
  std::memset(blocks + 2 * kSm4BlockSize, 0x10, kSm4BlockSize);
  uint8_t cipher[sizeof blocks];
  // Succeeds only when all 48 bytes come out.
  bool ok = saf_sm4_cbc(slice, true, kSafCalMacIv.data(), blocks, sizeof blocks, cipher, false) ==
            static_cast<int64_t>(sizeof blocks);
  // The MAC is the second cipher block, the one that chains X into Y.
  if (ok) std::memcpy(mac, cipher + kSm4BlockSize, kSm4BlockSize);
  OPENSSL_cleanse(cipher, sizeof cipher);
  return ok;
}

}  // namespace

bool calMac(const DevCtx *ctx, uint32_t sn, const uint8_t x[16], const uint8_t y[16], uint8_t mac[16],
            uint8_t reverse[16]) {
  uint8_t slice[kSm4BlockSize];
  // Reads the 16 fill-key bytes at sn; a failure keeps expFk's error code.
  if (!expFk(ctx, sn, sizeof slice, slice)) return false;
  // The reverse MAC swaps X and Y under the same slice, so the fill key is read only once.
  bool ok = macUnder(slice, x, y, mac) && (reverse == nullptr || macUnder(slice, y, x, reverse));
  // Wiped on both paths, before the outcome is examined.
  OPENSSL_cleanse(slice, sizeof slice);
  if (ok) return true;
  LOG_LOG(LOG_ERROR, "calMac sm4 cbc failed");
  return Saf_fail(SAF_ERR_FAIL);
}
