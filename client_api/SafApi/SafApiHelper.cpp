/*
 * Implements the adapter between the client API and the SAF library. Initialize keeps the
 * application handle that later handle-based calls pass back. Methods that touch the library's
 * shared state take m_Mutex for the SAF call, build their records on the stack, and return the SAF
 * code unchanged. The data operations, the token check and the device handlers call straight
 * through. The device handlers record their results in the cache centre.
 */
#include "SafApi/SafApiHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "CacheCenter.h"
#include "HomeDir.h"
#include "kelvo/field.h"
#include "Log.h"
#include "Singleton.h"

namespace {

// The cache centre singleton, used only by the two device handlers.
CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }

// Token handles arrive as the LoginToken pointers that SAF_JwLogin produced; this only casts them
// and checks nothing.
LoginToken *asToken(void *handle) { return static_cast<LoginToken *>(handle); }

// Cap on the access-text buffer of jwLogin; the serial buffer below bounds readDevSN.
constexpr u32 kAccessTextSize = 1024;
constexpr size_t kSerialSize = 128;

}  // namespace

SafResultCode CSafApiHelper::initialize(const APP_INFO *info, int spmType, const char *url) {
  std::lock_guard lock(m_Mutex);
  // Returning before the record is touched keeps m_InitConfig as the library was started with,
  // even if a later call names another appID.
  if (m_Started) return SAF_OK;

  // appID may fill all 64 bytes without a terminator, so strnlen stops at the field's end.
  const auto folder = appFolder(std::string_view(info->appID, strnlen(info->appID, sizeof(info->appID))));
  if (!folder) return SAF_ERR_INVALID_PARAM;
  m_SpmType = static_cast<u32>(spmType);
  // A failed copy below leaves a partly filled record, but m_Started stays false, so the next call
  // zeroes and rebuilds it.
  std::memset(&m_InitConfig, 0, sizeof(m_InitConfig));
  if (!kelvo::copyField(m_InitConfig.log_prefix, *folder + "/logs/") ||
      !kelvo::copyField(m_InitConfig.data_prefix, *folder + "/data/") ||
      !kelvo::copyField(m_InitConfig.server_url, std::string(url, strnlen(url, sizeof(m_InitConfig.server_url)))))
    return SAF_ERR_INVALID_PARAM;

  void *handle = nullptr;
  const SafResultCode r = SAF_Initialize(&handle, m_SpmType, &m_InitConfig);
  // The handle is stored whatever the result, so finalize passes whatever the last SAF_Initialize
  // wrote.
  m_AppHandle = handle;
  if (r == SAF_OK) m_Started = true;
  return r;
}

SafResultCode CSafApiHelper::pullScmKey(const APP_INFO *info) {
  PullKeyInfo pull{};
  pull.keyLen = 0;  // the SAF library's default fill length
  std::memcpy(pull.account, info->account, sizeof(pull.account));
  std::memcpy(pull.appId, info->appID, sizeof(pull.appId));
  std::memcpy(pull.authCode, info->authCode, sizeof(pull.authCode));
  // The record is built before the lock, which is held only for the SAF call.
  std::lock_guard lock(m_Mutex);
  return SAF_PullKey(&pull);
}

SafResultCode CSafApiHelper::finalize() {
  WUJ_LOG_INFO << "finalize start";
  std::lock_guard lock(m_Mutex);
  const SafResultCode r = SAF_Finalize(m_AppHandle);
  // Cleared regardless of r, so the next initialize rebuilds the record and starts the library
  // again.
  m_Started = false;
  return r;
}

SafResultCode CSafApiHelper::jwLogin(JwAppInfo *app, JwAuthInfo *auth, Token &token, u32 *tokenLen) {
  std::lock_guard lock(m_Mutex);
  LoginToken *handle = nullptr;
  i32 validity = 0;
  char text[kAccessTextSize] = {};
  // The SAF library writes at most this many bytes, whatever the caller said.
  u32 len = tokenLen != nullptr ? std::min(*tokenLen, kAccessTextSize) : kAccessTextSize;
  const SafResultCode r = SAF_JwLogin(m_AppHandle, app, auth, &handle, &validity, text, &len);
  // The access text is wiped at once; only its length goes back to the caller, and it does so even
  // on failure.
  explicit_bzero(text, sizeof(text));
  if (tokenLen != nullptr) *tokenLen = len;
  // On failure the caller's Token is left as it was.
  if (r == SAF_OK) token.set(handle, validity);
  return r;
}

SafResultCode CSafApiHelper::jwLogout(void *tokenHandle) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwLogout(asToken(tokenHandle));
}

SafResultCode CSafApiHelper::jwSPMKeyInfo(void *tokenHandle, JwKeyInfo *info) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwSPMKeyInfo(asToken(tokenHandle), info);
}

bool CSafApiHelper::jwTokenIsValid(void *tokenHandle) {
  i32 secondsLeft = 0;
  // For example, 601 seconds left gives true and 600 gives false.
  return SAF_JwTokenExpire(asToken(tokenHandle), &secondsLeft) == SAF_OK && static_cast<u32>(secondsLeft) > 600;
}

SafResultCode CSafApiHelper::jwCreateSessionKey(void *tokenHandle, JwAppInfo *peer, char *keyId, u32 keyIdLen,
                                                void **keyHandle) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwCreateSessionKey(asToken(tokenHandle), peer, 0, keyId, keyIdLen, keyHandle);
}

SafResultCode CSafApiHelper::jwQuerySessionKey(void *tokenHandle, const char *keyId, void **keyHandle) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwQuerySessionKey(asToken(tokenHandle), keyId, keyHandle);
}

SafResultCode CSafApiHelper::jwCreateGroupKey(void *tokenHandle, int authFlag, char *keyId, u32 keyIdLen,
                                              const char *groupId, void **keyHandle) {
  std::lock_guard lock(m_Mutex);
  // Any non-zero authFlag is sent as 1; for example, 5 becomes 1.
  return SAF_JwCreateGroupKey(asToken(tokenHandle), authFlag != 0 ? 1 : 0, 0, keyId, keyIdLen, groupId, keyHandle);
}

SafResultCode CSafApiHelper::jwQueryGroupKey(void *tokenHandle, const char *keyId, void **keyHandle) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwQueryGroupKey(asToken(tokenHandle), keyId, keyHandle);
}

SafResultCode CSafApiHelper::jwDestoryKey(void *keyHandle) {
  std::lock_guard lock(m_Mutex);
  return SAF_JwDestoryKey(keyHandle);
}

SafResultCode CSafApiHelper::jwGenMacData(void *tokenHandle, JwAppInfo *peer, const u8 *data, u32 dataLen, u8 *macData,
                                          u32 *macLen) {
  // The SAF library takes the length as a signed value.
  i32 len = static_cast<i32>(std::min<u32>(*macLen, INT32_MAX));
  // The lock covers only the SAF call; the clamp above and the write-back below run outside it.
  // For example, a capacity of 0x80000000 is sent as INT32_MAX.
  SafResultCode r;
  {
    std::lock_guard lock(m_Mutex);
    r = SAF_GenMacData(asToken(tokenHandle), peer, data, dataLen, macData, &len);
  }
  // If the library writes back a negative length, *macLen keeps its old value.
  if (len >= 0) *macLen = static_cast<u32>(len);
  return r;
}

SafResultCode CSafApiHelper::jwVerifyMacData(void *tokenHandle, const u8 *macData, u32 macLen, const u8 *data,
                                             u32 dataLen) {
  std::lock_guard lock(m_Mutex);
  return SAF_VerifyMacData(asToken(tokenHandle), macData, macLen, data, dataLen);
}

SafResultCode CSafApiHelper::getSPMSourceInfo(void *tokenHandle, SPM_SOURCE_INFO *info) {
  std::lock_guard lock(m_Mutex);
  return SAF_GetSPMSourceInfo(asToken(tokenHandle), info);
}

SafResultCode CSafApiHelper::jwEncrypt(void *keyHandle, u32 algId, u32 paddingMode, const u8 *iv, u32 ivLen,
                                       const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  // No adapter lock here, so data operations on different keys can run at once.
  return SAF_JwEncrypt(keyHandle, algId, paddingMode, iv, ivLen, in, inLen, out, outLen);
}

SafResultCode CSafApiHelper::jwDecrypt(void *keyHandle, u32 algId, u32 paddingMode, const u8 *iv, u32 ivLen,
                                       const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return SAF_JwDecrypt(keyHandle, algId, paddingMode, iv, ivLen, in, inLen, out, outLen);
}

SafResultCode CSafApiHelper::jwDoEncrypt(void *keyHandle, const u8 *factor, u8 mode, const u8 *in, u32 inLen, u8 *out,
                                         u32 *outLen) {
  return SAF_DoEncrypt(keyHandle, factor, mode, in, inLen, out, outLen);
}

SafResultCode CSafApiHelper::jwDoDecrypt(void *keyHandle, const u8 *factor, u8 mode, const u8 *in, u32 inLen, u8 *out,
                                         u32 *outLen) {
  return SAF_DoDecrypt(keyHandle, factor, mode, in, inLen, out, outLen);
}

SafResultCode CSafApiHelper::readDevSN(std::string &serial) const {
  char buf[kSerialSize] = {};
  const SafResultCode r = SAF_GetDevSN(m_AppHandle, buf);
  // At most 127 bytes are kept, even when the library fills all 128 bytes without a terminator.
  serial.assign(buf, strnlen(buf, sizeof(buf) - 1));
  // On failure, whatever the library wrote is dropped.
  if (r != SAF_OK) serial.clear();
  return r;
}

std::string CSafApiHelper::getDevSN() {
  std::string serial;
  // readDevSN does not lock itself, which lets devPlugDispose call it without the adapter lock.
  std::lock_guard lock(m_Mutex);
  readDevSN(serial);
  return serial;
}

SafResultCode CSafApiHelper::checkDevState(int *devType) {
  std::lock_guard lock(m_Mutex);
  return SAF_GetDevType(devType);
}

SafResultCode CSafApiHelper::devPlugDispose() {
  WUJ_LOG_INFO << "devPlugDispose start";
  // The status is set before the read, so readers see the device as inserted even if its serial
  // cannot be read.
  cache().setUkeyStatus(UKEY_STATUS_INSERTED);
  std::string serial;
  const SafResultCode r = readDevSN(serial);
  // An empty serial clears devSN but leaves filled as it was.
  if (serial.empty()) {
    cache().updateUkeyData([](UKEY_DATA &d) { std::memset(d.devSN, 0, sizeof(d.devSN)); });
    WUJ_LOG_ERROR << "获取DevSN失败";
  } else {
    cache().updateUkeyData([&serial](UKEY_DATA &d) {
      d.filled = 1;
      std::memset(d.devSN, 0, sizeof(d.devSN));
      // The last byte of devSN stays zero; a serial that does not fit leaves devSN all zero while
      // filled is 1.
      memcpy_s(d.devSN, sizeof(d.devSN) - 1, serial.data(), static_cast<u32>(serial.size()));
    });
    // Control characters in the serial are escaped, so it cannot start a forged log record.
    WUJ_LOG_INFO << "连接本地安全设备成功 DevSN:" << wuj::printable(serial);
  }
  WUJ_LOG_INFO << "devPlugDispose end";
  return r;
}

SafResultCode CSafApiHelper::devUnplugDispose() {
  WUJ_LOG_INFO << "devUnplugDispose start";
  // One write, so that no reader sees the zeroed record without its status.
  cache().updateUkeyData([](UKEY_DATA &d) {
    d = UKEY_DATA{};
    d.status = UKEY_STATUS_REMOVED;
  });
  cache().clearAppCache();
  cache().clearIaspKeyItem();
  return SAF_OK;
}

std::string CSafApiHelper::getError(int code) const {
  const char *text = sar_error(code);
  // A null text from the library becomes "".
  return text != nullptr ? text : "";
}
