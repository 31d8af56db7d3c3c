/* The library's start and end, its options and its version:
 * SAF_Initialize, SAF_Finalize, SAF_JwCustom, SAF_SetProxyServer and
 * SAF_GetVersion. */
#include "core/saf_frame.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <cstring>
#include <ctime>

#include "core/saf_error.h"
#include "mox/common/io/path.h"
#include "mox/common/util/log_manager.h"
#include "network/net.h"
#include "saf_api.h"
#include "tool/config.h"
#include "tool/pm.h"
#include "tool/qdns.h"
#include "tool/scm.h"
#include "tool/store.h"

namespace {

constexpr int kDirMode = 0700;
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 3;
constexpr int kVersionPatch = 0;
constexpr char kVersionSuffix[] = "beta";
constexpr char kReleaseName[] = "saf_murn_202507";
constexpr char kBannerRule[] = "**************************************"; /* 38 */
static_assert(sizeof kBannerRule == 39, "the banner rule is 38 characters");

/* No lock: SAF_Initialize, SAF_Finalize and SAF_JwCustom are called by one
 * thread at a time (the client API serialises them). */
bool initialized;
/* Whether this library holds a reference on libcurl's global state: only
 * its own successful curl_global_init is ever cleaned up, so that other
 * libcurl users of the process keep theirs. */
bool curlStarted;
/* The application handle SAF_Initialize hands out; never dereferenced. */
unsigned char appHandleArea[16];

/* Clears saf_cfg; the PIN in it is a secret. */
void clearConfig(bool keepCallback) {
  ::regEvcb callback = Config_regEvcb();
  OPENSSL_cleanse(&saf_cfg, sizeof saf_cfg);
  if (keepCallback) Config_setRegEvcb(callback);
}

void stopCurl() {
  if (!curlStarted) return;
  curl_global_cleanup();
  curlStarted = false;
}

void logBanner() {
  struct utsname os = {};
  const char *sysname = uname(&os) == 0 ? os.sysname : "unknown";
  char when[64] = "";
  time_t now = std::time(nullptr);
  if (ctime_r(&now, when) != nullptr) when[std::strcspn(when, "\n")] = '\0';
  LOG_LOG(LOG_INFO, "%s", kBannerRule);
  LOG_LOG(LOG_INFO, "SDK version:v%d.%d.%d%s", kVersionMajor, kVersionMinor, kVersionPatch, kVersionSuffix);
  LOG_LOG(LOG_INFO, "last compilation date is %s, time is %s", __DATE__, __TIME__);
  LOG_LOG(LOG_INFO, "OS:%s", sysname);
  LOG_LOG(LOG_INFO, "Release version:%s", kReleaseName);
  LOG_LOG(LOG_INFO, "SDK initialization time:%s", when);
  LOG_LOG(LOG_INFO, "%s", kBannerRule);
  LOG_LOG(LOG_INFO, "skf type %d", static_cast<int>(saf_cfg.spm_type));
}

/* The configuration, libcurl and the log: the library is still
 * uninitialised when one fails. */
bool configure(SafInitConfig *config) {
  if (!Config_set(config)) {
    LOG_LOG(LOG_ERROR, "Set configinfo failed");
    return Saf_fail(SAF_ERR_CONFIG);
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    LOG_LOG(LOG_ERROR, "curl global init failed");
    return Saf_fail(SAF_ERR_NETWORK);
  }
  curlStarted = true;
  if (!configLog()) {
    LOG_LOG(LOG_ERROR, "configure log failed");
    LOG_PRINT(LOG_ERROR, "configure log failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  return true;
}

/* The device of the medium type. */
bool openDevice() {
  if (saf_cfg.spm_type == kSpmSoftModule) {
    /* Its result is not used (a first run has no device yet), but for a
     * fill lock that stayed held for the whole wait: the open would wait as
     * long again, and a start waits one bound. */
    if (!Scm_init() && Saf_lastError() == SAF_ERR_NETWORK_TIMEOUT) return false;
    return Scm_open();
  }
  return PM_init() && PM_open();
}

/* value + "/" + tail into a saf_cfg path; empty when it does not fit. */
bool setPath(char (&field)[kSafPathSize], const char *value, const char *tail) {
  size_t n = std::strlen(value);
  size_t m = std::strlen(tail);
  field[0] = '\0';
  if (n + 1 + m >= kSafPathSize) return false;
  std::memcpy(field, value, n);
  field[n] = '/';
  std::memcpy(field + n + 1, tail, m + 1);
  return true;
}

bool setFlag(uint8_t *flag, const char *value) {
  if (std::strcmp(value, "true") == 0) {
    *flag = 1;
  } else if (std::strcmp(value, "false") == 0) {
    *flag = 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool Saf_isInitialized() { return initialized; }

bool Saf_requireInit() { return initialized || Saf_fail(SAF_ERR_NOT_INITIALIZED); }

SafResultCode SAF_Initialize(void **appHandle, uint32_t spmType, SafInitConfig *config) {
  if (spmType < kSpmSimKey || spmType > kSpmSoftModule) {
    LOG_PRINT(LOG_ERROR, "spm_type %d error", static_cast<int>(spmType));
    return SAF_ERR_INVALID_PARAM;
  }
  if (appHandle == nullptr) return SAF_ERR_INVALID_PARAM;
  *appHandle = appHandleArea;
  if (initialized) return SAF_OK;

  saf_cfg.spm_type = spmType;
  if (!configure(config)) {
    stopCurl();
    clearConfig(true);
    return Saf_failure();
  }
  if (saf_cfg.data_prefix[0] != '\0') {
    if (!Path_mkdirs(false, saf_cfg.data_prefix, kDirMode)) LOG_LOG(LOG_ERROR, "create saf data prefix failed");
  } else {
    LOG_LOG(LOG_ERROR, "data prefix is null");
  }
  Store_open(saf_cfg.data_prefix);
  initialized = true;
  logBanner();
  /* A device that cannot be opened leaves the library initialised: a first
   * run of the soft module has none until SAF_PullKey fills one. */
  return openDevice() ? SAF_OK : Saf_failure();
}

SafResultCode SAF_Finalize(void *) {
  LOG_LOG(LOG_INFO, "will finalize saf sdk");
  if (initialized) {
    if (saf_cfg.spm_type == kSpmSoftModule) {
      Scm_cleanup();
    } else {
      PM_NotifyFinsh();
      /* Medium 1 too: it has no monitor, but its mutex and context. */
      PM_cleanup();
    }
    freeQdnsMap();
  }
  stopCurl();
  std::memset(appHandleArea, 0, sizeof appHandleArea);
  clearConfig(false);
  Store_forget();
  initialized = false;
  LOG_LOG(LOG_INFO, "finalize saf sdk succ");
  return SAF_OK;
}

SafResultCode SAF_GetVersion(uint32_t *version) {
  if (version != nullptr) *version = SAF_VERSION;
  return SAF_OK;
}

SafResultCode SAF_JwCustom(const char *option, const char *value) {
  if (option == nullptr || value == nullptr || option[0] == '\0') return SAF_ERR_INVALID_PARAM;
  bool ok;
  if (std::strcmp(option, "log_prefix") == 0) {
    ok = setPath(saf_cfg.log_prefix, value, "log") && configLog();
    if (!ok) saf_cfg.log_prefix[0] = '\0';
  } else if (std::strcmp(option, "data_prefix") == 0) {
    ok = setPath(saf_cfg.data_prefix, value, "scm");
  } else if (std::strcmp(option, "del_used_key") == 0) {
    ok = setFlag(&saf_cfg.del_used_key, value);
  } else if (std::strcmp(option, "autoChooseSPM") == 0) {
    ok = setFlag(&saf_cfg.autoChooseSPM, value);
  } else {
    return SAF_ERR_INVALID_PARAM;
  }
  if (ok) return SAF_OK;
  LOG_LOG(LOG_ERROR, "SAF_JwCustom fail");
  return SAF_ERR_FAIL;
}

SafResultCode SAF_SetProxyServer(const char *proxyUrl, const char *user, const char *userAndPassword) {
  if (proxyUrl == nullptr || user == nullptr || userAndPassword == nullptr) return SAF_ERR_INVALID_PARAM;
  return Net_setProxy(proxyUrl, user, userAndPassword) ? SAF_OK : SAF_ERR_INVALID_PARAM;
}
