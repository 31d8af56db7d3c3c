// Wuj_Init and Wuj_DeInit: the session's start and end, with the medium
// selection in between.
#include <cstring>
#include <string_view>

#include "CacheCenter.h"
#include "HomeDir.h"
#include "ResultCode.h"
#include "WujApiExport.h"
#include "WujSettings.h"

namespace {

CSafApiHelper &saf() { return Singleton<CSafApiHelper>::Instance(); }
CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }

constexpr size_t kPrefixField = 256;  // log and data folders of the SAF start record

// The application id names a folder: 1 to 63 bytes, terminated within its
// field, one path component that stays inside the tree.
bool isValidAppId(const char (&appId)[64]) {
  const std::string_view id(appId, strnlen(appId, sizeof appId));
  return !id.empty() && id.size() < sizeof appId && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

// There is a home folder, and the application's log and data folders fit
// the SAF start record ("/logs/" and "/data/" have one length).
bool hasUsableHome(const char *appId) {
  const auto folder = appFolder(appId);
  return folder && folder->size() + std::strlen("/logs/") < kPrefixField;
}

// Selects the medium once per session and records it in the device data.
int setLocalWujService(int type) {
  if (saf().getSetCall()) {
    WUJ_LOG_INFO << "无需再次设置本地盾,返回成功";
    return WUJ_OK;
  }
  const char *model = type == static_cast<int>(SAF_SPM_SOFT_MODULE) ? "DAX_SCM_V1.0.0"
                      : type == static_cast<int>(SAF_SPM_USB_KEY)   ? "DAX_UKEY_V1.0.0"
                                                                    : nullptr;
  if (model == nullptr) {
    WUJ_LOG_ERROR << "不支持的介质类型:" << type;
    return WUJ_ERR_NOT_SUPPORTED;
  }
  UKEY_DATA data{};
  strcpy_s(data.vendor, sizeof data.vendor, "Kelvo");
  strcpy_s(data.model, sizeof data.model, model);
  data.filled = 1;
  cache().setUkeyData(data);
  saf().SetCall(true);
  return WUJ_OK;
}

// Drops the medium selection and finalises the SAF library.
void clearLocalWujService() {
  cache().clearUkeyStatus();
  saf().SetCall(false);
  saf().finalize();
}

}  // namespace

extern "C" {

int Wuj_Init(void *, APP_INFO *appInfo, char *qdnsUrl, SpmType type) {
  return wuj::guarded("初始化鉴权失败，ret:", [&] {
    if (appInfo == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (appInfo->appID[0] == '\0') return wuj::refuse("appID不能为空", WUJ_ERR_INVALID_PARAM);
    // The application id becomes a folder name under HOME, and the log and
    // the SAF library's data go there: it must name one folder inside the
    // tree, and the folders must fit. Nothing has changed yet.
    if (!isValidAppId(appInfo->appID)) return wuj::refuse("appID格式错误", WUJ_ERR_INVALID_PARAM);
    if (!hasUsableHome(appInfo->appID)) return wuj::refuse("HOME目录无效", WUJ_ERR_INVALID_PARAM);

    CEasyLogMgr::Instance()->setAppId(appInfo->appID);
    WUJ_LOG_INFO << "版本号:" WUJ_VERSION_TEXT " 编译时间:" __DATE__ " " __TIME__;

    if (appInfo->account[0] == '\0') return wuj::refuse("账号不能为空", WUJ_ERR_INVALID_PARAM);

    const size_t pinLen = strnlen(appInfo->pin, sizeof appInfo->pin);
    if (type != static_cast<int>(SAF_SPM_SOFT_MODULE) && pinLen != 0) {
      if (pinLen < 8 || pinLen > 15) {
        WUJ_LOG_ERROR << "pin长度错误，规定长度为8-15字节，使用长度:" << pinLen;
        return WUJ_ERR_INVALID_PARAM;
      }
    } else {
      explicit_bzero(appInfo->pin, sizeof appInfo->pin);
      std::memcpy(appInfo->pin, WUJ_DEFAULT_PIN, sizeof WUJ_DEFAULT_PIN - 1);
      WUJ_LOG_INFO << "使用默认pin";
    }

    const size_t urlLen = qdnsUrl != nullptr ? strnlen(qdnsUrl, 129) : 0;
    if (urlLen == 0 || urlLen > 128) return wuj::refuse("qdnsUrl不能为空或大于128字节", WUJ_ERR_INVALID_PARAM);
    // The SAF library talks to the key-address service over https only.
    if (std::strncmp(qdnsUrl, "https://", 8) != 0 || !CheckIpAddress(qdnsUrl))
      return wuj::refuse("qdnsUrl格式错误", WUJ_ERR_INVALID_PARAM);

    const int selected = setLocalWujService(type);
    if (selected != WUJ_OK) {
      WUJ_LOG_ERROR << "设置本地盾失败，ret:" << std::hex << selected;
      return selected;
    }
    // Power events of hardware media need nothing on this platform.

    const int r = convertError(wuj::manager().initAuth(appInfo, type, qdnsUrl));
    if (r == WUJ_OK) return WUJ_OK;
    WUJ_LOG_ERROR << "初始化鉴权失败，进行清理工作";
    wuj::manager().unInitAuth();
    clearLocalWujService();
    WUJ_LOG_ERROR << "初始化鉴权失败，ret:" << std::hex << r;
    return r;
  });
}

int Wuj_DeInit(void) {
  return wuj::guarded("反初始化失败，ret:", [] {
    wuj::manager().unInitAuth();
    clearLocalWujService();
    return WUJ_OK;
  });
}

}  // extern "C"
