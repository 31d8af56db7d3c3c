/* SAF_PullKey: the explicit filling of the soft module at session start. */
#include <cstring>

#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "saf_api.h"
#include "tool/config.h"
#include "tool/scm_fill.h"
#include "tool/scm_fill_reply.h"

namespace {

constexpr uint32_t kDefaultFill = 1048576;

/* A caller's text field read up to its size: false when it fills the field
 * without a terminator (the library's own fields hold one less). */
template <size_t N>
bool fieldFits(const char (&field)[N], size_t *length) {
  *length = strnlen(field, N);
  return *length < N;
}

}  // namespace

SafResultCode SAF_PullKey(const PullKeyInfo *info) {
  if (!Saf_requireInit()) return Saf_failure();
  if (saf_cfg.spm_type != kSpmSoftModule) {
    LOG_LOG(LOG_ERROR, "Only support scm");
    return SAF_ERR_NOT_SUPPORTED;
  }
  size_t account = 0, appId = 0;
  if (info == nullptr || !fieldFits(info->account, &account) || !fieldFits(info->appId, &appId)) {
    return SAF_ERR_INVALID_PARAM;
  }
  uint32_t length = info->keyLen == 0 ? kDefaultFill : info->keyLen;
  if (!ScmFill_isFillLength(length)) {
    LOG_LOG(LOG_ERROR, "keylen %d error", static_cast<int>(info->keyLen));
    return SAF_ERR_FAIL;
  }

  std::memset(saf_cfg.pull_account, 0, sizeof saf_cfg.pull_account);
  std::memcpy(saf_cfg.pull_account, info->account, account);
  std::memset(saf_cfg.pull_app_id, 0, sizeof saf_cfg.pull_app_id);
  std::memcpy(saf_cfg.pull_app_id, info->appId, appId);
  /* The service's Kyber public key; a text that is no base64 leaves none,
   * which a fill then refuses. */
  size_t code = strnlen(info->authCode, sizeof info->authCode);
  saf_cfg.pull_data_len = static_cast<uint32_t>(base64_decode(info->authCode, code, saf_cfg.pull_data));
  saf_cfg.pull_key_len = length;
  return ScmFill_UpdateFillingKey(length, saf_cfg.pull_account, saf_cfg.pull_app_id, saf_cfg.pull_data,
                                  saf_cfg.pull_data_len);
}
