/* The device exports: which kind of token is plugged in (SAF_GetDevType),
 * the device-event callback (SAF_RegDevCallback), and on a copy of the
 * current device's context its serial, its one communication-info value,
 * random bytes, its applications, the key service's record of it and the
 * key source of its key address. The application handle they take first
 * is not used. */
#include <openssl/rand.h>

#include <cstring>

#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "mox/common/util/dl.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "saf_api.h"
#include "tool/active_ctx.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/dyn_info.h"
#include "tool/login_token.h"
#include "tool/qdns.h"
#include "tool/skf_binding.h"

namespace {

constexpr ULONG kProbeListSize = 1024;
constexpr uint32_t kCommHashLen = 16;
constexpr uint32_t kRandomLen = 16;
/* SAF_DeleteFile's record: 255 zero bytes, an empty record. */
constexpr ULONG kEmptiedRecordLen = 255;

/* Whether one of the kind's libraries lists a present device; each library
 * is released after its look. The failure is 0x0A000001, or the code of a
 * listing that failed. */
SafResultCode probe(uint32_t kind) {
  const char *const *names = nullptr;
  uint32_t count = Config_devLibNames(kind, &names);
  SafResultCode result = SAF_ERR_FAIL;
  for (uint32_t i = 0; i < count; ++i) {
    void *dl = openDl(names[i], nullptr);
    if (dl == nullptr) continue;
    char list[kProbeListSize] = {};
    ULONG size = sizeof list;
    ULONG rc = SKF_CALL(dl, EnumDev, kSkfPresentOnly, list, &size);
    closeDl(dl);
    if (rc == SAR_OK && list[0] != '\0') return SAF_OK;
    result = rc != SAR_OK ? rc : SAF_ERR_FAIL;
  }
  return result;
}

/* The dynamic-information key of the copy's serial; false when the serial
 * is shorter than 8 characters. */
bool commKey(const DevCtx *ctx, uint8_t key[kDynInfoKeyLen]) {
  if (DynamicInfo_key(ctx->serial, key)) return true;
  LOG_LOG(LOG_ERROR, "device serial too short");
  return false;
}

}  // namespace

SafResultCode SAF_GetDevType(int32_t *type) {
  if (type == nullptr) return SAF_ERR_INVALID_PARAM;
  *type = 0;
  static const uint32_t kKinds[] = {kSpmUsbKey, kSpmTfCard, kSpmSimKey};
  SafResultCode result = SAF_ERR_FAIL;
  for (uint32_t kind : kKinds) {
    result = probe(kind);
    if (result == SAF_OK) {
      *type = static_cast<int32_t>(kind);
      return SAF_OK;
    }
  }
  return result; /* the SIM key's probe, the last */
}

SafResultCode SAF_RegDevCallback(regEvcb callback) {
  Config_setRegEvcb(callback);
  return SAF_OK;
}

SafResultCode SAF_GetDevSN(void *, char *serial) {
  if (!Saf_requireInit()) return Saf_failure();
  if (serial == nullptr) return SAF_ERR_INVALID_PARAM;
  CtxCopy ctx;
  if (ctx->serial[0] == '\0') return SAF_ERR_NOT_INITIALIZED;
  size_t n = strnlen(ctx->serial, kDevNameSize - 1);
  std::memcpy(serial, ctx->serial, n);
  serial[n] = '\0';
  return SAF_OK;
}

SafResultCode SAF_SaveCommInfo(void *, const char *value, const uint8_t *bytes_hash, uint32_t hash_len) {
  if (!Saf_requireInit()) return Saf_failure();
  if (value == nullptr || bytes_hash == nullptr || hash_len != kCommHashLen) {
    LOG_LOG(LOG_ERROR, "input parameter can't be null, value is %p, bytes_hash is %p, hash_len is %d",
            static_cast<const void *>(value), static_cast<const void *>(bytes_hash), static_cast<int>(hash_len));
    return SAF_ERR_INVALID_PARAM;
  }
  CtxCopy ctx;
  if (ctx->dl == nullptr) return SAF_ERR_NOT_INITIALIZED;
  /* The value need not be terminated past the bound: nothing beyond it is
   * read, not even for the log. */
  size_t n = strnlen(value, kDynInfoTextMax + 1);
  if (n > kDynInfoTextMax) {
    LOG_LOG(LOG_ERROR, "comm info len: more than %u", static_cast<unsigned>(kDynInfoTextMax));
    return SAF_ERR_DATA_TOO_LONG;
  }
  uint8_t key[kDynInfoKeyLen];
  if (!DynamicInfo_key(ctx->serial, key)) {
    LOG_LOG(LOG_ERROR, "设备序列号长度过短：%s", ctx->serial);
    return SAF_ERR_FAIL;
  }

  DynamicInfoRecord record;
  if (DynamicInfo_read(ctx->dl, ctx->dev, key, &record)) {
    if (record.n != 0) {
      LOG_LOG(LOG_WARNING, "已存在通信信息，不可以再存储");
      return SAF_ERR_COMM_INFO_EXISTS;
    }
  } else if (Saf_lastError() != SAF_ERR_FAIL) {
    /* Only "nothing stored" (0x0A000001) counts as an empty slot. */
    LOG_LOG(LOG_ERROR, "skf get dynamic info failed:%x", Saf_lastError());
    return Saf_failure();
  }
  record.n = static_cast<uint8_t>(n);
  std::memcpy(record.text, value, n);
  if (!DynamicInfo_save(ctx->dl, ctx->dev, key, &record)) {
    LOG_LOG(LOG_ERROR, "保存通信信息动态失败:%x", Saf_lastError());
    return Saf_failure();
  }
  LOG_LOG(LOG_DEBUG, "存储通信信息完成");
  return SAF_OK;
}

SafResultCode SAF_GetCommInfo(void *, uint8_t *value) {
  if (!Saf_requireInit()) return Saf_failure();
  if (value == nullptr) return SAF_ERR_INVALID_PARAM;
  CtxCopy ctx;
  if (ctx->dl == nullptr) return SAF_ERR_NOT_INITIALIZED;
  uint8_t key[kDynInfoKeyLen];
  if (!commKey(ctx.get(), key)) return SAF_ERR_FAIL;
  DynamicInfoRecord record;
  if (!DynamicInfo_read(ctx->dl, ctx->dev, key, &record)) {
    LOG_LOG(LOG_ERROR, "skf get dynamic info failed:%x", Saf_lastError());
    return Saf_failure();
  }
  /* The text without a terminator: the caller's buffer holds 255 bytes. */
  std::memcpy(value, record.text, record.n);
  return SAF_OK;
}

SafResultCode SAF_DeleteFile(void *, const char *) {
  if (!Saf_requireInit()) return Saf_failure();
  CtxCopy ctx;
  if (ctx->dl == nullptr) return SAF_ERR_NOT_INITIALIZED;
  uint8_t key[kDynInfoKeyLen];
  if (!commKey(ctx.get(), key)) return SAF_ERR_FAIL;
  uint8_t zeros[kEmptiedRecordLen] = {};
  ULONG rc = SKF_CALL(ctx->dl, SaveDynamicInfo, ctx->dev, key, kDynInfoKeyLen, zeros, kEmptiedRecordLen);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "删除通信信息动态失败:%x", rc);
    return rc;
  }
  LOG_LOG(LOG_DEBUG, "删除通信信息完成");
  return SAF_OK;
}

SafResultCode SAF_GetRandom(void *, uint8_t *out, uint32_t *outLen) {
  if (out == nullptr || outLen == nullptr || *outLen < kRandomLen) return SAF_ERR_INVALID_PARAM;
  if (RAND_bytes(out, kRandomLen) != 1) {
    LOG_LOG(LOG_ERROR, "GenRandom failed");
    return SAF_ERR_FAIL;
  }
  return SAF_OK;
}

SafResultCode SAF_EnumApp(void *, char *names, uint32_t *size) {
  if (!Saf_requireInit()) return Saf_failure();
  if (size == nullptr) return SAF_ERR_INVALID_PARAM;
  CtxCopy ctx;
  if (ctx->dev == nullptr) return SAF_ERR_NOT_INITIALIZED;
  return SKF_CALL(ctx->dl, EnumApplication, ctx->dev, names, size);
}

SafResultCode SAF_GetSPMSourceInfo(LoginToken *token, SPM_SOURCE_INFO *info) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || info == nullptr) return SAF_ERR_INVALID_PARAM;
  TokenHold held(token);
  if (!held) return SAF_ERR_INVALID_HANDLE;
  CtxCopy ctx;
  SafResultCode rc = KMS_GetSPMSourceInfo(held->accessToken, KmsTarget(ctx.get()).get(), info);
  if (rc != SAF_OK) rejoinQdns(ctx->serial);
  return rc;
}

SafResultCode SAF_KeySource(int32_t *source) {
  if (!Saf_requireInit()) return Saf_failure();
  if (source == nullptr) return SAF_ERR_INVALID_PARAM;
  CtxCopy ctx;
  uint32_t value = 0;
  /* A failed lookup leaves `source` unwritten and returns its code. */
  if (!keySourceOf(ctx->serial, &value)) return Saf_failure();
  *source = static_cast<int32_t>(value);
  return SAF_OK;
}
