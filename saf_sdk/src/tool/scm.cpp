/* The soft-module binding. */
#include "tool/scm.h"

#include <cstring>

#include "core/saf_error.h"
#include "kelvo/field.h"
#include "mox/common/io/path.h"
#include "mox/common/util/dl.h"
#include "mox/common/util/log_manager.h"
#include "tool/config.h"
#include "tool/fill_key_file.h"
#include "tool/scm_fill.h"
#include "tool/skf_binding.h"
#include "tool/store.h"

namespace {

/* A fill key with more than this left needs no filling. */
constexpr int64_t kLowFillKey = 1024;

DevCtx scm;

const ScmFillEvents kScmEvents = {Scm_onChargingStart, Scm_onFetchKey, Scm_onChargingComplete, Scm_onChargingFailed,
                                  Scm_onDeviceReplaced};

/* Connects the first device; a device the module finds damaged is set aside
 * and counts as absent (0x0A000061), and so does one it finds incomplete (a
 * creation cut short), which is left as a device never filled is. */
bool connectFirst() {
  if (!enumDev(&scm, scm.dl)) return false;
  if (connectDev(&scm)) return true;
  if (Saf_lastError() == SAR_DB_INCOMPLETE) {
    LOG_LOG(LOG_ERROR, "soft device %s was never made whole: no device until the next pull", scm.name);
    cleanCtx(&scm);
    return Saf_fail(SAF_ERR_NO_DEVICE);
  }
  if (Saf_lastError() != SAR_DB_DAMAGED) return false;
  bool aside = ScmFill_setAside(scm.name);
  cleanCtx(&scm);
  return aside && Saf_fail(SAF_ERR_NO_DEVICE);
}

/* The start's test of a device just connected, opening its application on
 * the way: a device never filled (a fill cut short) counts as absent, and
 * is left as it is for the next pull to reset and refill. A call that fails
 * fails the open with its code. */
bool filledOrAbsent() {
  ScmFillJudgement judged = ScmFill_judgeDevice(scm.dl, scm.dev, saf_cfg.scm_app_name);
  if (judged == ScmFillJudgement::kFilled) {
    if (!openApp(&scm, saf_cfg.scm_app_name, saf_cfg.scm_pin)) return false;
    judged = ScmFill_judgeApplication(scm.dl, scm.app);
  }
  if (judged == ScmFillJudgement::kUnknown) return false;
  if (judged == ScmFillJudgement::kFilled) return true;
  LOG_LOG(LOG_ERROR, "soft device %s was never filled: no device until the next pull", scm.name);
  cleanCtx(&scm);
  return Saf_fail(SAF_ERR_NO_DEVICE);
}

}  // namespace

ULONG Scm_damagedAnswer(void *dl, const char *symbol) {
  /* The connect's answer is judged where the device is connected
   * (connectFirst, ScmFill_connect), and the code is the soft module's own:
   * another library's 0x0A000034 keeps its own meaning. */
  if (dl == nullptr || (dl != scm.dl && dl != scm_fill_ctx.dl) || std::strcmp(symbol, "SKF_ConnectDev") == 0)
    return SAR_DB_DAMAGED;
  /* Setting the device aside closes handles, which reads nothing. */
  static thread_local bool settingAside = false;
  if (settingAside) return SAR_DB_DAMAGED;
  settingAside = true;
  LOG_LOG(LOG_ERROR, "%s found the soft device's database damaged", symbol);
  char name[sizeof scm.name] = {};
  kelvo::copyField(name, scm_fill_ctx.dev != nullptr ? scm_fill_ctx.dev_name : scm.name);
  ScmFill_setAsideOpenDevice(name);
  settingAside = false;
  return Saf_failure();
}

DevCtx *Scm_ctx() { return &scm; }

void *Scm_dl() {
  if (scm.dl == nullptr) scm.dl = openDl(kScmLibraryName, nullptr);
  return scm.dl;
}

bool Scm_init() {
  if (saf_cfg.kms_addr_url[0] == '\0' || saf_cfg.scm_app_name[0] == '\0' || saf_cfg.scm_pin[0] == '\0' ||
      saf_cfg.data_prefix[0] == '\0' || !Path_exists(saf_cfg.data_prefix)) {
    return Saf_fail(SAF_ERR_INVALID_PARAM);
  }
  const ScmFillConfig config = {saf_cfg.timeout,     saf_cfg.scm_app_name, saf_cfg.scm_pin,
                                saf_cfg.data_prefix, Scm_emptyFk,          &kScmEvents};
  return ScmFill_init(&config);
}

bool Scm_open() {
  ScmFillHold hold;
  if (!hold) return false;
  if (scm.dev == nullptr) {
    if (Scm_dl() == nullptr) {
      LOG_LOG(LOG_ERROR, "open dl failed");
      return Saf_fail(SAF_ERR_FAIL);
    }
    if (!connectFirst()) return false;
  }
  if (scm.app == nullptr && !filledOrAbsent()) return false;
  if (!openApp(&scm, saf_cfg.scm_app_name, saf_cfg.scm_pin) || !openCon(&scm)) return false;
  return scm.serverUrl[0] != '\0' || readChargeServ(scm.dl, scm.app, scm.appName, scm.serverUrl, sizeof scm.serverUrl);
}

void Scm_cleanup() {
  cleanCtx(&scm);
  ScmFill_destroy();
}

bool Scm_authApp(const char *name, const char *pin) {
  if (std::strcmp(name, saf_cfg.scm_app_name) != 0 || std::strcmp(pin, saf_cfg.scm_pin) != 0) {
    LOG_LOG(LOG_ERROR, "scm auth app info not match");
    return Saf_fail(SAF_ERR_INVALID_PARAM);
  }
  return openApp(&scm, name, pin) && openCon(&scm) && initFkInfo(&scm) && (scm.ka != nullptr || Scm_exportKa());
}

bool Scm_exportKa() {
  if (scm.ka != nullptr) {
    LOG_LOG(LOG_DEBUG, "ecc ka handle:%p", scm.ka);
    return true;
  }
  if (Scm_dl() == nullptr) {
    LOG_LOG(LOG_ERROR, "open dl failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  EccKaBlob blob;
  if (!readEccKa(&scm, &blob)) return false;
  HANDLE ka = nullptr;
  ULONG rc = SKF_CALL(scm.dl, ImportSessionKey, scm.con, SGD_SM4_ECB, blob.bytes, kFkKaBlobSize, &ka);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "export ecc ka handle failed:%x", rc);
    return Saf_fail(rc);
  }
  scm.ka = ka;
  return true;
}

bool Scm_emptyFk(const char *serial, const char *app) {
  Store_load(serial, app);
  LOG_LOG(LOG_DEBUG, "key_remainder is %lu", static_cast<unsigned long>(store.key_remainder));
  return store.key_remainder <= kLowFillKey;
}

bool Scm_checkFk() {
  char serial[sizeof scm.serial];
  std::memcpy(serial, scm.serial, sizeof serial);
  int result = ScmFill_auto(saf_cfg.fill_passes);
  if (result < 0) return Saf_fail(Saf_failure());
  if (result > 0 && std::strcmp(serial, scm.serial) != 0) return Saf_fail(SAF_ERR_DEVICE_CHANGED);
  return true;
}

void Scm_onChargingStart() {
  if (scm.ka == nullptr) return;
  SKF_CALL(Scm_dl(), CloseHandle, scm.ka);
  LOG_LOG(LOG_INFO, "close ka");
  scm.ka = nullptr;
}

void Scm_onFetchKey(uint64_t, uint32_t) {}

void Scm_onChargingComplete() {
  if (!Scm_open()) {
    LOG_LOG(LOG_ERROR, "scm open failed");
    return;
  }
  /* The head the fill wrote, read again even when the application stayed
   * open: ka and the counters come from it, and so does every later slice
   * read and tag check. */
  if (!readFkHead(&scm)) return;
  if (!Scm_exportKa()) {
    LOG_LOG(LOG_ERROR, "scm exportKa failed");
    return;
  }
  /* The counters start at the capacity the head holds: what the next
   * login's initFkInfo reads too. */
  const FkHead &head = scm.head;
  scm.total = static_cast<int32_t>(head.capacity);
  scm.remainder = head.capacity;
  scm.position = 0;
  store.key_remainder = head.capacity;
  store.key_position = 0;
  Store_write(scm.serial, scm.appName);
  LOG_LOG(LOG_INFO, "scm charging complete");
}

void Scm_onDeviceReplaced() {
  cleanCtx(&scm);
  Store_unload();
}

void Scm_onChargingFailed() {
  LOG_LOG(LOG_ERROR, "scm charging failed");
  cleanCtx(&scm);
  store.key_remainder = 0;
  store.key_position = 0;
  Store_write(scm.serial, scm.appName);
}
