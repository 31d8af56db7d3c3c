// The key exports: session and group keys created for a peer or group, or
// fetched by key id, and their release. The key stays in the SAF library;
// the caller gets its handle.
#include "WujApiExport.h"

using wuj::hasLength;
using wuj::kKeyIdCapacity;
using wuj::kKeyIdLimit;
using wuj::kNameLimit;

extern "C" {

// Creates a session key for the peer named by peerInfo and returns its handle; keyID is handed on
// with a capacity of kKeyIdCapacity, so the caller's buffer must hold 128 bytes.
int Wuj_CreateSessionKey(char *peerInfo, char *keyID, KEYHANDLE *keyHandle) {
  constexpr const char *failure = "【申请会话密钥】出错，ret:";
  return wuj::guarded(failure, [&] {
    // An empty peerInfo is refused here with the null-argument text, before hasLength would refuse
    // it as a wrong length.
    if (peerInfo == nullptr || keyID == nullptr || peerInfo[0] == '\0')
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(peerInfo, kNameLimit)) return wuj::refuse("peerInfo长度错误", WUJ_ERR_INVALID_PARAM);
    // A null handle pointer is the SAF library's to refuse.
    return wuj::translated(failure, wuj::manager().createSessionKey(peerInfo, keyID, kKeyIdCapacity, keyHandle));
  });
}

// Looks up a session key by id; only keyID is checked, and keyHandle goes straight to the manager.
int Wuj_QuerySessionKey(char *keyID, KEYHANDLE *keyHandle) {
  constexpr const char *failure = "查询会话密钥失败，ret:";
  return wuj::guarded(failure, [&] {
    if (keyID == nullptr) return wuj::refuse("KeyID不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(keyID, kKeyIdLimit)) return wuj::refuse("keyID长度错误", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().querySessionKey(keyID, keyHandle));
  });
}

int Wuj_CreateGroupKey(char *groupID, int authMode, char *keyID, KEYHANDLE *keyHandle) {
  constexpr const char *failure = "创建组密钥出错，ret:";
  return wuj::guarded(failure, [&] {
    if (groupID == nullptr || keyID == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(groupID, kNameLimit)) return wuj::refuse("groupID长度错误", WUJ_ERR_INVALID_PARAM);
    // The unsigned cast makes a negative mode huge, so only 0 and 1 pass: -1 becomes 0xFFFFFFFF,
    // which is above 1.
    if (static_cast<unsigned>(authMode) > 1) return wuj::refuse("认证模式参数错误", WUJ_ERR_INVALID_PARAM);
    // authMode 1 is passed as true, 0 as false.
    return wuj::translated(failure,
                           wuj::manager().createGroupKey(authMode != 0, keyID, kKeyIdCapacity, groupID, keyHandle));
  });
}

// The same checks as the session-key lookup, for a group key.
int Wuj_QueryGroupKey(char *keyID, KEYHANDLE *keyHandle) {
  constexpr const char *failure = "查询组密钥，ret:";
  return wuj::guarded(failure, [&] {
    if (keyID == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(keyID, kKeyIdLimit)) return wuj::refuse("keyID长度错误", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().queryGroupKey(keyID, keyHandle));
  });
}

// Null is refused here; any other handle goes to destoryQMKey, the same release the composite
// exports make after their one use.
int Wuj_DestroyKey(KEYHANDLE keyHandle) {
  constexpr const char *failure = "密钥句柄销毁密钥出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyHandle == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().destoryQMKey(keyHandle));
  });
}

}  // extern "C"
