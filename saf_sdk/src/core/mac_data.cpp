/*
 * MAC records under a one-time session key: SAF_GenMacData asks the key
 * service for a new session key shared with the peer and writes the key id
 * and the MAC of the data into the 144-byte record (tool/mac_record.h);
 * SAF_VerifyMacData asks for the key of the record's id and checks the MAC.
 * The key is held only for the computation: its handle is closed again.
 * Neither checks the reply's fill-key tag.
 */
#include <cstring>

#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "saf_api.h"
#include "tool/active_ctx.h"
#include "tool/dev_ctx.h"
#include "tool/fill_key_use.h"
#include "tool/key_handle.h"
#include "tool/key_import.h"
#include "tool/login_token.h"
#include "tool/mac_record.h"
#include "tool/qdns.h"

namespace {

/* A key handle closed when it goes. */
struct OneTimeKey {
  KEYHANDLE key = nullptr;
  ~OneTimeKey() {
    if (key != nullptr) KeyHandle_destroy(key);
  }
};

bool fillKeyLeft(DevCtx *ctx) {
  if (ensureDevFk(ctx)) return true;
  LOG_LOG(LOG_ERROR, "ensureDevFk failed");
  return Saf_fail(SAF_ERR_FAIL);
}

/* The slice recorded, the key imported behind `out`. */
bool importKey(DevCtx *ctx, const KmsKeyResp &resp, OneTimeKey *out) {
  updateKeyInfo(ctx, resp.decKeySn, kFillSlice);
  out->key = importSessKey(ctx, resp.decKeyAlg, resp.cipherLen, resp.decKeySn, resp.keyCipher, resp.keyHash);
  if (out->key != nullptr) return true;
  LOG_LOG(LOG_ERROR, "importSessKey failed");
  return Saf_fail(SAF_ERR_FAIL);
}

}  // namespace

SafResultCode SAF_GenMacData(LoginToken *token, JwAppInfo *peer, const uint8_t *data, uint32_t len,
                             uint8_t macData[144], int32_t *macDataLen) {
  if (!Saf_requireInit()) return Saf_failure();
  if (len == 0 || token == nullptr || peer == nullptr || data == nullptr || macData == nullptr || macDataLen == nullptr)
    return SAF_ERR_INVALID_PARAM;
  TokenHold held(token);
  if (!held) return SAF_ERR_INVALID_HANDLE;
  CtxCopy ctx;
  if (!fillKeyLeft(ctx.get())) return Saf_failure();
  char account[sizeof peer->account + 1] = {};
  std::memcpy(account, peer->account, sizeof peer->account);
  KmsKeyResp resp = {};
  if (!KMS_createKey(KmsTarget(ctx.get()).get(), held->accessToken, &held->app, account, kKmsSessionAuth,
                     kKmsSessionKey, &resp)) {
    rejoinQdns(ctx->serial);
    LOG_LOG(LOG_ERROR, "KMS_createKey failed");
    return SAF_ERR_FAIL;
  }
  OneTimeKey key;
  if (!MacRecord_idFits(resp.keyId) || !importKey(ctx.get(), resp, &key) ||
      !MacRecord_make(key.key, resp.keyId, data, len, macData))
    return Saf_failure();
  *macDataLen = static_cast<int32_t>(SAF_MAC_DATA_LEN);
  return SAF_OK;
}

SafResultCode SAF_VerifyMacData(LoginToken *token, const uint8_t *macData, uint32_t macDataLen, const uint8_t *data,
                                uint32_t len) {
  if (!Saf_requireInit()) return Saf_failure();
  if (len == 0 || macDataLen == 0 || token == nullptr || macData == nullptr || data == nullptr)
    return SAF_ERR_INVALID_PARAM;
  TokenHold held(token);
  if (!held) return SAF_ERR_INVALID_HANDLE;
  CtxCopy ctx;
  if (!fillKeyLeft(ctx.get())) return Saf_failure();
  if (macDataLen < SAF_MAC_DATA_LEN) {
    LOG_LOG(LOG_ERROR, "macData length needs to be greater than 144");
    return SAF_ERR_INVALID_PARAM;
  }
  char keyId[kMacRecordIdSize + 1];
  MacRecord_keyId(macData, keyId);
  KmsKeyResp resp = {};
  if (!KMS_queryKey(KmsTarget(ctx.get()).get(), held->accessToken, keyId, kKmsSessionKey, &resp)) {
    rejoinQdns(ctx->serial);
    LOG_LOG(LOG_ERROR, "KMS_queryKey failed");
    return SAF_ERR_FAIL;
  }
  OneTimeKey key;
  if (!importKey(ctx.get(), resp, &key) || !MacRecord_verify(key.key, macData, data, len)) return Saf_failure();
  return SAF_OK;
}
