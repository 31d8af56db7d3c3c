/* The fill key's use. */
#include "tool/fill_key_use.h"

#include <openssl/crypto.h>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "tool/config.h"
#include "tool/scm.h"
#include "tool/store.h"

bool ensureDevFk(DevCtx *ctx) {
  if (saf_cfg.spm_type != kSpmSoftModule) {
    if (store.key_remainder > 0) return true;
    LOG_LOG(LOG_ERROR, "fill key used up");
    return Saf_fail(SAF_ERR_FILL_KEY_EXHAUSTED);
  }
  // A remainder of exactly 1024 does not pass here and goes to the refill check.
  if (store.key_remainder > kFillKeyLow) return true;
  if (!Scm_checkFk()) return false;
  // The old PIN is wiped before the whole context is overwritten by the soft module's refreshed
  // one.
  OPENSSL_cleanse(ctx->pin, sizeof ctx->pin);
  *ctx = *Scm_ctx();
  return true;
}

void noteKeyUse(DevCtx *ctx, uint32_t sn, uint32_t length) {
  // The sum is formed in 64 bits so that sn + length cannot wrap. For example, total 4096, sn 0
  // and length 16 give position 16 and remainder 4080.
  int64_t position = static_cast<int64_t>(sn) + length;
  int64_t remainder = static_cast<int64_t>(ctx->total) - position;
  ctx->position = static_cast<int32_t>(position);
  ctx->remainder = static_cast<uint32_t>(remainder);
  store.key_position = position;
  store.key_remainder = remainder;
}

bool updateKeyInfo(DevCtx *ctx, uint32_t sn, uint32_t length) {
  noteKeyUse(ctx, sn, length);
  // Returns true even when the write fails, because the position and remainder are already updated
  // in memory.
  if (!Store_write(ctx->serial, ctx->appName)) LOG_LOG(LOG_ERROR, "write user data failed");
  return true;
}

bool fillTagMatches(const DevCtx *ctx, uint32_t tag) {
  // A tag of 0 never matches, even when the reply's tag is also 0, so those cases go to the full
  // check.
  return ctx->headRead && ctx->head.tag != 0 && ctx->head.tag == tag;
}
