// The session manager's device side: device events from the SAF library's
// monitor thread, where the medium's fill keys are registered, and the
// device queries no caller of this system reaches.
#include <cstring>

#include "CacheCenter.h"
#include "WujManger/LocalServerMgr.h"

namespace {

CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }

}  // namespace

// Both handlers hold the token lock, so a request that holds a token runs
// to its end before the login it uses is dropped. The SAF library calls back
// without its own device lock held, and Wuj_DeInit finalises the library
// (which joins the monitor threads) only after it has let the token lock go.
SafResultCode CLocalServerMgr::deviceRemoved() {
  std::lock_guard lock(m_TokenMutex);
  return deviceRemovedLocked();
}

SafResultCode CLocalServerMgr::deviceInserted() {
  std::lock_guard lock(m_TokenMutex);
  deviceRemovedLocked();
  return saf().devPlugDispose();
}

SafResultCode CLocalServerMgr::deviceRemovedLocked() {
  const SafResultCode r = saf().devUnplugDispose();
  clearNamesLocked();
  return r;
}

SafResultCode CLocalServerMgr::getSPMSourceInfo(LOCATION_INFO *info) {
  SPM_SOURCE_INFO source{};
  const SafResultCode r =
      tokenRequest({"【获取充注密钥归属信息】 未进行初始化应用鉴权", "【获取充注密钥归属信息】获取Token句柄失败",
                    "【获取充注密钥归属信息】,", "获取充注密钥归属信息,执行异常: ", false},
                   [&](void *token) { return saf().getSPMSourceInfo(token, &source); });
  if (r != SAF_OK) return r;
  // Bytes 64..127 of the caller's record are not written.
  std::memcpy(info->kmsId, source.kmsId, sizeof info->kmsId);
  std::memcpy(info->kmsName, source.kmsName, sizeof info->kmsName);
  std::memcpy(info->regionCode, source.regionCode, sizeof info->regionCode);
  return SAF_OK;
}

SafResultCode CLocalServerMgr::checkDevState(int *type) {
  try {
    int found = 0;
    const SafResultCode r = saf().checkDevState(&found);
    if (type != nullptr) *type = found;
    if (r == SAF_OK && (found == 2 || found == 3)) return SAF_OK;
    WUJ_LOG_ERROR << "检查设备状态失败，" << saf().getError(static_cast<int>(r)) << " 介质类型：" << found;
    return r;
  } catch (...) {
    logException("获取设备状态信息,执行异常: ", std::current_exception());
    return kSafException;
  }
}

SafResultCode CLocalServerMgr::getDevId(char *buf, int *len) {
  try {
    if (!m_IsInit) {
      WUJ_LOG_ERROR << "【获取设备ID】失败， 未进行初始化应用鉴权";
      return SAF_ERR_NOT_INITIALIZED;
    }
    const UKEY_DATA device = cache().getUkeyData();
    const size_t n = strnlen(device.devSN, sizeof device.devSN);
    if (n == 0) return SAF_ERR_NO_DEVICE;
    if (len == nullptr) return SAF_ERR_BUFFER_TOO_SMALL;
    if (*len < 0 || static_cast<size_t>(*len) < n) {
      WUJ_LOG_ERROR << "入参长度大小不符,传入:" << *len << ",传出:" << n;
      return SAF_ERR_BUFFER_TOO_SMALL;
    }
    if (buf == nullptr) return SAF_ERR_INVALID_PARAM;
    std::memcpy(buf, device.devSN, n);
    *len = static_cast<int>(n);
    return SAF_OK;
  } catch (...) {
    logException("获取设备ID,执行异常: ", std::current_exception());
    return kSafException;
  }
}

SafResultCode CLocalServerMgr::resumeSystemWillWake() {
  WUJ_LOG_INFO << "<<<<<<<<<系统休眠恢复>>>>>>>>";
  const SafResultCode r = saf().systemWillWake();
  if (r != SAF_OK) WUJ_LOG_ERROR << "系统休眠恢复，U盾处理失败";
  return r;
}
