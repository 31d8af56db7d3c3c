// The exports about the security medium rather than keys: device events of
// hardware media, and where the medium's fill keys are registered.
#include <atomic>
#include <ios>
#include <string>

#include "CacheCenter.h"
#include "WujApiExport.h"

namespace {

// The caller's callback; a later registration replaces it, nothing clears
// it. Read on the SAF library's monitor thread.
std::atomic<DevEventCallback> g_callback{nullptr};

// Called by the SAF library on its device-monitor thread: brings the session
// in line with the event, then tells the caller. Nothing may leave it.
void monitorCallback(char *name, uint32_t event) {
  try {
    const std::string device = wuj::printable(name != nullptr ? name : "");
    WUJ_LOG_INFO << "【触发插拔事件】 当前设备:" << device;
    const char *kind = "未知事件";
    if (event == 2) {
      kind = "拔出";
      const SafResultCode r = wuj::manager().deviceRemoved();
      WUJ_LOG_INFO << "设备拔出，状态信息 retCode:" << std::hex << r;
    } else if (event == 1) {
      kind = "插入";
      const SafResultCode r = wuj::manager().deviceInserted();
      WUJ_LOG_INFO << "设备插入，状态信息 retCode:" << std::hex << r;
    }
    // No lock of this library is held while the caller's code runs.
    if (const DevEventCallback callback = g_callback.load()) {
      WUJ_LOG_INFO << "触发插拔回调";
      callback(static_cast<int>(Singleton<CCacheCenter>::Instance().getUkeyStatus()), name);
    }
    WUJ_LOG_INFO << "【触发插拔事件】 设备名称:" << device << " 事件状态码:" << event << " 事件类型:" << kind;
  } catch (...) {
    logException("插拔事件处理,执行异常: ", std::current_exception());
  }
}

}  // namespace

extern "C" {

int32_t Wuj_SetDeviceWaitEvent(DevEventCallback callback) {
  constexpr const char *failure = "设置设备插拔回调失败，ret:";
  return wuj::guarded(failure, [&] {
    if (callback == nullptr) return wuj::refuse("回调函数不可为空", WUJ_ERR_INVALID_PARAM);
    g_callback = callback;
    return wuj::translated(failure, SAF_RegDevCallback(monitorCallback));
  });
}

int Wuj_GetSpmRegistLocation(LOCATION_INFO *info) {
  constexpr const char *failure = "获取充注密钥归属信息出错，ret:";
  return wuj::guarded(failure, [&] {
    if (info == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().getSPMSourceInfo(info));
  });
}

}  // extern "C"
