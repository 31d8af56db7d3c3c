// The session manager's start and end of a session, its login and the token
// handle it hands to the requests.
#include "WujManger/LocalServerMgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "CacheCenter.h"
#include "kelvo/field.h"
#include "kelvo/secret.h"
#include "WujSettings.h"

namespace {

CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }

constexpr u32 kAccessTextSize = 1024;
constexpr u32 kLoginType = 2;  // JwAppInfo type of a login
constexpr u32 kAuthType = 1;   // JwAuthInfo type of a login

// The fill-key counters into the device data.
void storeKeyCounters(const JwKeyInfo &info) {
  cache().updateUkeyData([&info](UKEY_DATA &d) {
    d.keyTotal = info.total;
    d.keyUsed = info.used;
  });
}

// The records of a login: the application's id and the account (64 bytes
// each, as they stand), the device application's name and PIN (at most 15
// characters each, zero-filled).
void fillLogin(JwAppInfo &app, JwAuthInfo &auth, const char *appId, const char *account, std::string_view appName,
               std::string_view pin) {
  app = JwAppInfo{};
  app.type = kLoginType;
  std::memcpy(app.appId, appId, sizeof app.appId);
  std::memcpy(app.account, account, sizeof app.account);
  auth = JwAuthInfo{};
  auth.type = kAuthType;
  kelvo::copyField(auth.appName, appName);
  kelvo::copyField(auth.pin, pin);
}

std::string fieldText(const char *field, size_t size) { return wuj::printable({field, strnlen(field, size)}); }

}  // namespace

void logException(const char *text, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception &e) {
      WUJ_LOG_ERROR << text << e.what();
    } catch (...) {
      WUJ_LOG_ERROR << text << "unknown exception";
    }
  } catch (...) {
    // Not even the record could be built; the caller still reports the code.
  }
}

SafResultCode CLocalServerMgr::initAuth(const APP_INFO *appInfo, int type, const char *url) {
  try {
    const SafResultCode started = saf().initialize(appInfo, type, url);
    if (started != SAF_OK) {
      WUJ_LOG_ERROR << "初始化SAF失败 ret:" << started;
      // No device found is not a failure of the start: the session goes on
      // without one.
      if (started != SAF_ERR_NO_DEVICE) return started;
    }

    if (type == static_cast<int>(SAF_SPM_SOFT_MODULE)) {
      const SafResultCode pulled = saf().pullScmKey(appInfo);
      if (pulled != SAF_OK) {
        WUJ_LOG_ERROR << "拉取密钥失败 ret:" << pulled << " msg:" << saf().getError(static_cast<int>(pulled));
        return pulled;
      }
    }

    const std::string serial = saf().getDevSN();
    if (serial.empty()) {
      WUJ_LOG_ERROR << "获取DevSN失败";
    } else {
      cache().updateUkeyData([&serial](UKEY_DATA &d) {
        std::memset(d.devSN, 0, sizeof d.devSN);
        memcpy_s(d.devSN, sizeof d.devSN - 1, serial.data(), static_cast<u32>(serial.size()));
        d.status = UKEY_STATUS_INSERTED;
      });
    }

    std::lock_guard lock(m_TokenMutex);
    const SafResultCode loggedIn = jwLoginLocked(appInfo);
    if (loggedIn != SAF_OK) {
      WUJ_LOG_ERROR << "登录密服平台失败";
      return loggedIn;
    }
    WUJ_LOG_INFO << "初始化成功";
    m_IsInit = true;
    m_AppName = WUJ_LOGIN_APP_NAME;
    m_NamesPresent = true;
    return SAF_OK;
  } catch (...) {
    logException("初始化鉴权,执行异常: ", std::current_exception());
    return kSafException;
  }
}

int CLocalServerMgr::unInitAuth() {
  {
    std::lock_guard lock(m_TokenMutex);
    try {
      // The same rule as every token use: a token about to expire is renewed
      // before it is logged out.
      void *token = tokenHandleLocked();
      if (token != nullptr) {
        saf().jwLogout(token);
        if (auto item = cache().getAppItem(m_LoginAppName)) item->token.clear();
      }
    } catch (...) {
      logException("反初始化退出登录,执行异常: ", std::current_exception());
    }
    cache().clearKeyMap();
    cache().clearAppCache();
    cache().clearIaspKeyItem();
    clearNamesLocked();
  }
  m_IsInit = false;
  WUJ_LOG_INFO << "反初始化清除标志位";
  return 0;
}

void CLocalServerMgr::clearInit() {
  std::lock_guard lock(m_TokenMutex);
  clearNamesLocked();
}

void CLocalServerMgr::clearNamesLocked() {
  m_NamesPresent = false;
  m_AppName.clear();
  m_LoginAppName.clear();
  WUJ_LOG_INFO << "清除缓存数据、标志位";
}

SafResultCode CLocalServerMgr::jwLogin(const APP_INFO *appInfo) {
  std::lock_guard lock(m_TokenMutex);
  return jwLoginLocked(appInfo);
}

SafResultCode CLocalServerMgr::jwLoginLocked(const APP_INFO *appInfo) {
  if (cache().getAppItem(WUJ_LOGIN_APP_NAME) == nullptr) WUJ_LOG_INFO << "jwAPP为空,应用名称：" << WUJ_LOGIN_APP_NAME;
  m_LoginAppName = WUJ_LOGIN_APP_NAME;

  JwAppInfo app;
  JwAuthInfo auth;
  kelvo::WipeOnExit wipe(auth);  // the PIN, however the login ends
  fillLogin(app, auth, appInfo->appID, appInfo->account, WUJ_LOGIN_APP_NAME,
            {appInfo->pin, strnlen(appInfo->pin, sizeof appInfo->pin)});

  // Cached only once the login has succeeded; until then the earlier item,
  // if any, stays.
  auto item = std::make_shared<JWAPP_ITEM>();
  std::memcpy(item->name, auth.appName, 16);
  const UKEY_DATA device = cache().getUkeyData();
  std::memcpy(item->devSN, device.devSN, sizeof item->devSN);
  std::memcpy(item->account, app.account, sizeof app.account);
  item->type = kLoginType;
  std::memcpy(item->appId, app.appId, sizeof item->appId);
  std::memcpy(item->pin, auth.pin, sizeof item->pin);

  const SafResultCode r = loginInto(*item, app, auth, "登录密服平台失败：");
  if (r == SAF_OK) cache().addAppItem(WUJ_LOGIN_APP_NAME, std::move(item));
  return r;
}

bool CLocalServerMgr::reJwLogin() {
  std::lock_guard lock(m_TokenMutex);
  return reJwLoginLocked();
}

bool CLocalServerMgr::reJwLoginLocked() {
  auto item = cache().getAppItem(m_LoginAppName);
  if (item == nullptr) {
    WUJ_LOG_ERROR << "【重新登录密服】失败，未找量子app应用";
    return false;
  }
  void *old = item->token.handle();
  if (old != nullptr && saf().jwTokenIsValid(old)) {
    WUJ_LOG_INFO << "退出上次登录";
    // Cleared before the logout, so the token never holds a handle that
    // has been logged out.
    if (item->token.clearIf(old)) saf().jwLogout(old);
  }

  // The same account and application as the session's first login.
  JwAppInfo app;
  JwAuthInfo auth;
  kelvo::WipeOnExit wipe(auth);  // the PIN, however the login ends
  fillLogin(app, auth, item->appId, item->account, m_LoginAppName, {item->pin, strnlen(item->pin, sizeof item->pin)});

  return loginInto(*item, app, auth, "重新登录密服平台失败：") == SAF_OK;
}

SafResultCode CLocalServerMgr::loginInto(JWAPP_ITEM &item, JwAppInfo &app, JwAuthInfo &auth, const char *failureText) {
  u32 len = kAccessTextSize;
  const SafResultCode r = saf().jwLogin(&app, &auth, item.token, &len);
  if (r != SAF_OK) {
    WUJ_LOG_ERROR << failureText << saf().getError(static_cast<int>(r));
    return r;
  }
  // The access text is never logged.
  const Token::State token = item.token.get();
  WUJ_LOG_INFO << "【登录密服平台成功】有效期=" << token.validity;
  readKeyCounters(token.handle);
  return SAF_OK;
}

void *CLocalServerMgr::getTokenHanle() {
  std::lock_guard lock(m_TokenMutex);
  return tokenHandleLocked();
}

void *CLocalServerMgr::tokenHandleLocked() {
  auto item = cache().getAppItem(m_AppName);
  if (item == nullptr) {
    WUJ_LOG_ERROR << "未找到量子app应用";
    return nullptr;
  }
  // A null handle (a re-login that failed after its logout) counts as not
  // valid without asking the SAF library.
  void *handle = item->token.handle();
  if (handle != nullptr && saf().jwTokenIsValid(handle)) return handle;
  WUJ_LOG_INFO << "重新入网刷新token";
  reJwLoginLocked();
  return item->token.handle();
}

void CLocalServerMgr::readKeyCounters(void *tokenHandle) {
  JwKeyInfo info{};
  const SafResultCode r = saf().jwSPMKeyInfo(tokenHandle, &info);
  if (r != SAF_OK) {
    WUJ_LOG_INFO << "获取密钥使用量信息失败：" << saf().getError(static_cast<int>(r));
    return;
  }
  storeKeyCounters(info);
  WUJ_LOG_INFO << "【充注密钥的总量】 =" << info.total << ",【已用充注密钥量】 =" << info.used;
}

SafResultCode CLocalServerMgr::getKeyStoreInfo(u32 *total, u32 *remaining) {
  JwKeyInfo info{};
  const SafResultCode r =
      tokenRequest({"【获取充注密钥信息】 未进行初始化应用鉴权", "【获取充注密钥信息】获取Token句柄失败",
                    "【获取充注密钥信息】,", "获取充注密钥信息,执行异常: ", false},
                   [&info](void *token) { return saf().jwSPMKeyInfo(token, &info); });
  if (r != SAF_OK) return r;
  WUJ_LOG_INFO << "【充注密钥信息】 密钥的块标识=" << fieldText(info.blockId, sizeof info.blockId);
  WUJ_LOG_INFO << "【充注密钥信息】 充注密钥来源=" << fieldText(info.source, sizeof info.source);
  WUJ_LOG_INFO << "【充注密钥信息】 充注密钥的总量=" << info.total;
  WUJ_LOG_INFO << "【充注密钥信息】 已用充注密钥量=" << info.used;
  storeKeyCounters(info);
  if (total != nullptr) *total = info.total;
  // A used count above the total leaves nothing, not a wrapped-around amount.
  if (remaining != nullptr) *remaining = info.used < info.total ? info.total - info.used : 0;
  return SAF_OK;
}
