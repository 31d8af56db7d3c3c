/*
 * Session and group keys and their handles: SAF_JwCreateSessionKey,
 * SAF_JwQuerySessionKey, SAF_JwCreateGroupKey, SAF_JwQueryGroupKey and
 * SAF_JwDestoryKey.
 *
 * One key request: a copy of the device context, fill key left
 * (ensureDevFk), the request with the token's access text, for the soft
 * module the reply's fill-key tag checked against the device's (its kept
 * head; a refill when they differ), the slice recorded as used
 * (updateKeyInfo), and the key unwrapped with it behind a new handle
 * (importSessKey). When the key service finds the soft module's fill used
 * up while the local count still shows room, the device is refilled and
 * the request sent once more.
 */
#include <cstring>

#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "saf_api.h"
#include "tool/active_ctx.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/fill_key_use.h"
#include "tool/key_handle.h"
#include "tool/key_import.h"
#include "tool/login_token.h"
#include "tool/qdns.h"
#include "tool/scm_fill.h"

namespace {

/* What one request asks for; a create has `account`, a query `keyId`. */
struct KeyRequest {
  uint32_t keyType;
  const char *account = nullptr;
  int32_t auth = kKmsSessionAuth;
  const char *keyId = nullptr;
  char *keyIdOut = nullptr;
  uint32_t keyIdSize = 0;
};

/* The new key's id into the caller's buffer, when it fits. */
bool copyKeyId(const KmsKeyResp &resp, const KeyRequest &request) {
  size_t length = std::strlen(resp.keyId);
  if (length >= request.keyIdSize) {
    LOG_LOG(LOG_ERROR, "key id buffer len too small");
    return Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(request.keyIdOut, resp.keyId, length + 1);
  return true;
}

/* The soft module's check of the reply's tag, against the head kept in the
 * context while they agree; the context is taken anew when the full check
 * refilled the device. */
bool checkTag(CtxCopy &ctx, uint32_t tag) {
  if (saf_cfg.spm_type != kSpmSoftModule || fillTagMatches(ctx.get(), tag)) return true;
  bool refilled = false;
  if (!ScmFill_UpdateKeyBySign(tag, &refilled)) {
    LOG_LOG(LOG_ERROR, "ScmFill_UpdateKeyBySign failed");
    return Saf_fail(SAF_ERR_KEY_TAG);
  }
  if (refilled) ctx.refresh();
  return true;
}

/* The request itself, to the key service of the device of `ctx`. */
bool sendKeyRequest(const DevCtx *ctx, const TokenRecord &held, const KeyRequest &request, KmsKeyResp *resp) {
  KmsTarget target(ctx);
  if (request.account != nullptr)
    return KMS_createKey(target.get(), held.accessToken, &held.app, request.account, request.auth, request.keyType,
                         resp);
  return KMS_queryKey(target.get(), held.accessToken, request.keyId, request.keyType, resp);
}

/* The key service found the soft module's fill used up while the local
 * count still shows room: the refill a login makes on a run-out, forced,
 * and the context taken anew. A refill onto another device fails the
 * request (0x0A000062), as the low-fill check does. */
bool refillForTheService(CtxCopy &ctx) {
  LOG_LOG(LOG_INFO, "the key service has no fill left for the device: refill, then ask once more");
  char serial[sizeof ctx->serial];
  std::memcpy(serial, ctx->serial, sizeof serial);
  bool refilled = false;
  if (!ScmFill_UpdateKeyForRunOut(&refilled)) {
    LOG_LOG(LOG_ERROR, "ScmFill_UpdateKeyForRunOut failed");
    return false;
  }
  ctx.refresh();
  if (std::strncmp(serial, ctx->serial, sizeof serial) == 0) return true;
  LOG_LOG(LOG_ERROR, "the refill replaced the device");
  return Saf_fail(SAF_ERR_DEVICE_CHANGED);
}

KEYHANDLE runKeyRequest(LoginToken *token, const KeyRequest &request) {
  TokenHold held(token);
  if (!held) return nullptr;
  CtxCopy ctx;
  if (!ensureDevFk(ctx.get())) return nullptr;
  KmsKeyResp resp = {};
  bool create = request.account != nullptr;
  bool sent = sendKeyRequest(ctx.get(), *held.get(), request, &resp);
  /* Sent once more after the refill; a second "used up" fails the call. */
  if (!sent && saf_cfg.spm_type == kSpmSoftModule && Saf_lastError() == SAF_ERR_FILL_KEY_EXHAUSTED)
    sent = refillForTheService(ctx) && sendKeyRequest(ctx.get(), *held.get(), request, &resp);
  if (!sent) rejoinQdns(ctx->serial);
  if (!sent || !checkTag(ctx, resp.tag)) return nullptr;
  /* A session key's id is handed out before the slice is recorded, a group
   * key's after it. */
  bool sessionCreate = create && request.keyType == kKmsSessionKey;
  if (sessionCreate && !copyKeyId(resp, request)) return nullptr;
  updateKeyInfo(ctx.get(), resp.decKeySn, kFillSlice);
  if (create && !sessionCreate && !copyKeyId(resp, request)) return nullptr;
  return importSessKey(ctx.get(), resp.decKeyAlg, resp.cipherLen, resp.decKeySn, resp.keyCipher, resp.keyHash);
}

/* The export's result: the handle into `keyOut`, or the failing step's
 * code. */
SafResultCode keyResult(KEYHANDLE key, KEYHANDLE *keyOut) {
  if (key == nullptr) return Saf_failure();
  *keyOut = key;
  return SAF_OK;
}

bool isEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

SafResultCode SAF_JwCreateSessionKey(LoginToken *token, JwAppInfo *peer, uint32_t, char *keyIdOut, uint32_t keyIdSize,
                                     KEYHANDLE *keyOut) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || peer == nullptr || keyIdOut == nullptr || keyOut == nullptr) return SAF_ERR_INVALID_PARAM;
  *keyOut = nullptr;
  char account[sizeof peer->account + 1] = {};
  std::memcpy(account, peer->account, sizeof peer->account);
  KeyRequest request{.keyType = kKmsSessionKey, .account = account, .keyIdOut = keyIdOut, .keyIdSize = keyIdSize};
  return keyResult(runKeyRequest(token, request), keyOut);
}

SafResultCode SAF_JwQuerySessionKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || isEmpty(keyId) || keyOut == nullptr) return SAF_ERR_INVALID_PARAM;
  *keyOut = nullptr;
  KeyRequest request{.keyType = kKmsSessionKey, .keyId = keyId};
  return keyResult(runKeyRequest(token, request), keyOut);
}

SafResultCode SAF_JwCreateGroupKey(LoginToken *token, int32_t auth, uint32_t, char *keyIdOut, uint32_t keyIdSize,
                                   const char *groupId, KEYHANDLE *keyOut) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || isEmpty(groupId) || keyIdOut == nullptr || keyIdSize == 0 || keyOut == nullptr)
    return SAF_ERR_INVALID_PARAM;
  *keyOut = nullptr;
  KeyRequest request{
      .keyType = kKmsGroupKey, .account = groupId, .auth = auth, .keyIdOut = keyIdOut, .keyIdSize = keyIdSize};
  return keyResult(runKeyRequest(token, request), keyOut);
}

SafResultCode SAF_JwQueryGroupKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || isEmpty(keyId) || keyOut == nullptr) return SAF_ERR_INVALID_PARAM;
  /* Left as it was when the query fails. */
  KeyRequest request{.keyType = kKmsGroupKey, .keyId = keyId};
  return keyResult(runKeyRequest(token, request), keyOut);
}

SafResultCode SAF_JwDestoryKey(KEYHANDLE key) {
  if (key == nullptr || !KeyHandle_destroy(key)) return SAF_ERR_INVALID_HANDLE;
  return SAF_OK;
}
