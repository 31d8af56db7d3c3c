// The session manager's key requests: session and group keys created or
// fetched by id under the session's token, and their release.
#include <cstring>

#include "WujManger/LocalServerMgr.h"

// The value-initialised record leaves every field but type and account zero. strnlen caps the copy
// at the field size, so a shorter account keeps a terminator from the zeroing, and one of the
// field's full size or longer fills the field with no terminator.
JwAppInfo CLocalServerMgr::peerRecord(const char *peer) {
  JwAppInfo record{};
  record.type = 2;
  std::memcpy(record.account, peer, strnlen(peer, sizeof record.account));
  return record;
}

// The peer record is built inside the call, so it is made only after the token check has passed
// and while the token lock is held.
SafResultCode CLocalServerMgr::createSessionKey(const char *peer, char *keyId, u32 keyIdLen, void **handle) {
  return tokenRequest({"【创建会话密钥】 未进行初始化应用鉴权", "【创建会话】获取Token句柄失败",
                       "【创建会话密钥】失败,", "申请会话密钥,执行异常: ", true},
                      [&](void *token) {
                        JwAppInfo record = peerRecord(peer);
                        return saf().jwCreateSessionKey(token, &record, keyId, keyIdLen, handle);
                      });
}

SafResultCode CLocalServerMgr::querySessionKey(const char *keyId, void **handle) {
  // All four key requests set reloginOnAsk. After a 0x0A000063 answer they log in again, but they
  // still return that code, so the caller has to repeat the request to use the new login.
  return tokenRequest({"【查询会话密钥】 未进行初始化应用鉴权", "【查询会话密钥】获取Token句柄失败",
                       "【查询会话密钥】,", "查询会话密钥,执行异常: ", true},
                      [&](void *token) { return saf().jwQuerySessionKey(token, keyId, handle); });
}

// authFlag reaches the SAF library as the integer 1 or 0.
SafResultCode CLocalServerMgr::createGroupKey(bool authFlag, char *keyId, u32 keyIdLen, const char *groupId,
                                              void **handle) {
  return tokenRequest(
      {"【创建组密钥】 未进行初始化应用鉴权", "【创建组密钥】获取Token句柄失败", "【创建组密钥】失败,",
       "创建组密钥,执行异常: ", true},
      [&](void *token) { return saf().jwCreateGroupKey(token, authFlag ? 1 : 0, keyId, keyIdLen, groupId, handle); });
}

SafResultCode CLocalServerMgr::queryGroupKey(const char *keyId, void **handle) {
  return tokenRequest({"【查询组密钥】 未进行初始化应用鉴权", "【查询组密钥】获取Token句柄失败", "【查询组密钥】,失败,",
                       "查询组密钥,执行异常: ", true},
                      [&](void *token) { return saf().jwQueryGroupKey(token, keyId, handle); });
}

// Only the session flag is checked here. The handle goes to the SAF library as given, and a
// failure is logged with the SAF text and returned unchanged.
SafResultCode CLocalServerMgr::destoryQMKey(void *handle) {
  try {
    if (!m_IsInit) {
      WUJ_LOG_ERROR << "【销毁密钥】 未进行初始化应用鉴权";
      return SAF_ERR_NOT_INITIALIZED;
    }
    // A key needs no token: no token lock, no re-login.
    const SafResultCode r = saf().jwDestoryKey(handle);
    if (r == SAF_OK) return SAF_OK;
    WUJ_LOG_ERROR << "【销毁密钥】失败," << saf().getError(static_cast<int>(r)) << ",ret= " << r;
    return r;
  } catch (...) {
    // A caught exception becomes kSafException, as in the token and data requests.
    logException("销毁密钥,执行异常: ", std::current_exception());
    return kSafException;
  }
}
