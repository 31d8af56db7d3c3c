/* The presence manager: PM_init, PM_open, PM_available, PM_get, PM_set,
 * PM_authApp, PM_onEvent, PM_NotifyFinsh, PM_cleanup. */
#include "tool/pm.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "kelvo/field.h"
#include "mox/common/lang/thread.h"
#include "mox/common/util/dl.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"
#include "tool/config.h"
#include "tool/dev_monitor.h"
#include "tool/skf_binding.h"

namespace {

constexpr ULONG kListSize = 128;
constexpr ULONG kDevPresent = 1;

/* The mutex is recursive: PM_open reads the context while holding it, and
 * PM_onEvent asks PM_available. The monitors are touched only by PM_init
 * and PM_cleanup, on the application's thread. */
struct PresenceManager {
  Mutex *mut;
  DevCtx ctx;
  bool finishing;
  Monitor **monitors;
  uint32_t monitor_count;
};

PresenceManager pm;

/* The names of a device list, logged; stops after the first with
 * autoChooseSPM set. The count logged. */
uint32_t logDevs(const char *list, size_t size) {
  uint32_t n = 0;
  for (const char *name = list; name < list + size && *name != '\0'; name += std::strlen(name) + 1) {
    LOG_LOG(LOG_DEBUG, "enum skf device -> %s", name);
    ++n;
    if (saf_cfg.autoChooseSPM) break;
  }
  return n;
}

/* The device of one library into the context, connected. Under the mutex. */
bool takeDevice(void *dl, const char *name) {
  pm.ctx.dl = dl;
  kelvo::copyField(pm.ctx.name, name);
  if (connectDev(&pm.ctx)) return true;
  /* A device that cannot be connected is not the current one. */
  pm.ctx.dl = nullptr;
  std::memset(pm.ctx.name, 0, sizeof pm.ctx.name);
  return false;
}

/* PM_open's search, under the mutex. */
bool PM_select() {
  if (PM_available()) return true;
  cleanCtx(&pm.ctx);
  for (uint32_t i = 0; i < saf_cfg.dev_lib_count; ++i) {
    const char *library = saf_cfg.dev_libs[i];
    void *dl = openDl(library, nullptr);
    if (dl == nullptr) {
      LOG_LOG(LOG_ERROR, "open device lib %s failed", library);
      continue;
    }
    LOG_LOG(LOG_INFO, "open skf dl: %p", dl);
    LOG_LOG(LOG_INFO, "open skf dl name: %s", library);
    char list[kListSize] = {};
    ULONG size = sizeof list;
    ULONG rc = SKF_CALL(dl, EnumDev, kSkfPresentOnly, list, &size);
    list[sizeof list - 1] = '\0'; /* whatever the library wrote, the walk ends inside the list */
    if (rc != SAR_OK) {
      LOG_LOG(LOG_ERROR, "%s enum device error: %x", library, rc);
    } else if (logDevs(list, sizeof list) == 0) {
      LOG_LOG(LOG_WARNING, "no device found for %s", library);
    } else {
      return takeDevice(dl, list);
    }
    closeDl(dl);
  }
  return Saf_fail(SAF_ERR_NO_DEVICE);
}

/* ka of the copy, imported from the head of "fillkey.bin". */
bool PM_openKa(DevCtx *ctx) {
  EccKaBlob blob;
  if (!readEccKa(ctx, &blob)) return false;
  HANDLE ka = nullptr;
  ULONG rc = SKF_CALL(ctx->dl, ImportSessionKey, ctx->con, SGD_SM4_ECB, blob.bytes, kFkKaBlobSize, &ka);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "export ecc ka handle failed:%x", rc);
    return Saf_fail(rc);
  }
  ctx->ka = ka;
  return true;
}

/* Passes an event to the application's callback, outside the mutex. */
void notifyDevEvent(const char *name, uint32_t event) {
  ::regEvcb callback = Config_regEvcb();
  if (callback == nullptr) {
    LOG_LOG(LOG_WARNING, "regEvcb is null");
    return;
  }
  char copy[kDevNameSize];
  kelvo::copyField(copy, name);
  callback(copy, event);
}

}  // namespace

bool PM_init() {
  pm.mut = Mutex_new();
  if (pm.mut == nullptr) return Saf_fail(SAF_ERR_MEMORY);
  if (saf_cfg.spm_type == kSpmSimKey) return true; /* a SIM key has no monitor */
  uint32_t started = 0;
  if (saf_cfg.dev_lib_count > 0) {
    pm.monitors = static_cast<Monitor **>(pcalloc(saf_cfg.dev_lib_count, sizeof(Monitor *)));
    if (pm.monitors == nullptr) return Saf_fail(SAF_ERR_MEMORY);
  }
  for (uint32_t i = 0; i < saf_cfg.dev_lib_count; ++i) {
    Monitor *m = newMonitor(saf_cfg.dev_libs[i], PM_onEvent);
    if (m == nullptr) continue;
    pm.monitors[pm.monitor_count++] = m;
    if (startMonitor(m)) ++started;
  }
  if (started > 0) return true;
  LOG_LOG(LOG_ERROR, "no device found");
  return Saf_fail(SAF_ERR_NO_DEVICE);
}

bool PM_open() {
  MutexGuard guard(pm.mut);
  return PM_select();
}

bool PM_available() {
  MutexGuard guard(pm.mut);
  const DevCtx &c = pm.ctx;
  if (c.name[0] == '\0' || c.dev == nullptr) return false;
  ULONG state = 0;
  if (SKF_CALL(c.dl, GetDevState, const_cast<char *>(c.name), &state) != SAR_OK || state != kDevPresent) return false;
  char apps[kListSize];
  ULONG size = sizeof apps;
  return SKF_CALL(c.dl, EnumApplication, c.dev, apps, &size) == SAR_OK;
}

DevCtx PM_get() {
  MutexGuard guard(pm.mut);
  return pm.ctx;
}

bool PM_set(const DevCtx *copy) {
  MutexGuard guard(pm.mut);
  if (copy->count != pm.ctx.count || std::strncmp(copy->serial, pm.ctx.serial, kDevNameSize) != 0 ||
      std::strncmp(copy->name, pm.ctx.name, kDevNameSize) != 0)
    return Saf_fail(SAF_ERR_DEVICE_CHANGED);
  if (copy != &pm.ctx) pm.ctx = *copy;
  return true;
}

bool PM_authApp(const char *name, const char *pin) {
  DevCtxCopy copy(PM_get);
  if (copy->app != nullptr) return true;
  if (copy->name[0] == '\0' || copy->dev == nullptr) {
    if (!PM_open()) return false;
    copy.refresh();
  }
  bool ok = openApp(copy.get(), name, pin) && openCon(copy.get()) && initFkInfo(copy.get()) &&
            (copy->ka != nullptr || PM_openKa(copy.get())) && PM_set(copy.get());
  if (ok) return true;
  uint32_t code = Saf_lastError();
  clearAuth(copy.get());
  return Saf_fail(code);
}

void PM_onEvent(const char *name, uint32_t event, void *dl) {
  {
    MutexGuard guard(pm.mut);
    if (pm.finishing) {
      LOG_LOG(LOG_DEBUG, "ignore device event when finshing");
      return;
    }
    bool current = pm.ctx.name[0] != '\0';
    bool same = current && std::strncmp(pm.ctx.name, name, kDevNameSize) == 0;
    if ((!current && event == DEV_EVENT_REMOVED) || (current && !same)) {
      LOG_LOG(LOG_DEBUG, "ignore device event %s -> %u", name, event);
    } else if (event == DEV_EVENT_REMOVED) {
      cleanCtx(&pm.ctx);
      LOG_LOG(LOG_DEBUG, "poll out device %s", name);
    } else if (PM_available()) {
      LOG_LOG(LOG_DEBUG, "ukey available and update, ignore");
    } else {
      cleanCtx(&pm.ctx);
      if (takeDevice(dl, name)) {
        LOG_LOG(LOG_DEBUG, "insert device [%s := %s]", pm.ctx.name, pm.ctx.serial);
      } else {
        LOG_LOG(LOG_DEBUG, "connectDev failed");
      }
    }
  }
  notifyDevEvent(name, event);
}

void PM_NotifyFinsh() {
  MutexGuard guard(pm.mut);
  pm.finishing = true;
}

void PM_cleanup() {
  /* Not under the mutex: a monitor thread inside PM_onEvent holds its own
   * monitor's mutex, which freeMonitor waits for. */
  for (uint32_t i = 0; i < pm.monitor_count; ++i) {
    LOG_LOG(LOG_INFO, "PM_cleanup monitor [%d]", static_cast<int>(i));
    freeMonitor(pm.monitors[i]);
  }
  if (pm.monitors != nullptr) pfree(pm.monitors);
  cleanCtx(&pm.ctx);
  LOG_LOG(LOG_INFO, "Mutex_delete pm.mut: %p", static_cast<void *>(pm.mut));
  if (pm.mut != nullptr) Mutex_delete(pm.mut);
  Config_setRegEvcb(nullptr);
  OPENSSL_cleanse(&pm, sizeof pm);
  LOG_LOG(LOG_INFO, "PM_cleanup succ");
}
