/* Devices: listing, creating and connecting device databases, the device
 * information record, the label, dynamic information and random bytes. */
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/object.h"
#include "db/middleware.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "skf/skf.h"
#include "util/cipher_suite.h"

using namespace skf;

namespace {

/* Dynamic information: keys of 1 to 255 bytes, values of at most 256 bytes
 * (SKF_GetDynamicInfo has no capacity argument; callers read into 256). */
constexpr ULONG kDynKeyMax = 255;
constexpr ULONG kDynValueMax = 256;
constexpr size_t kLabelMax = sizeof(DEVINFO::Label);

/* checkSerial: 32 characters or more SAR_NAMELENERR, a character other than
 * an ASCII letter or digit SAR_INVALIDPARAMERR. */
uint32_t checkSerial(const char *name) {
  size_t len = strnlen(name, kDevNameMax + 1);
  if (len > kDevNameMax) return SAR_NAMELENERR;
  return db::isDevName(name, len) ? SAR_OK : SAR_INVALIDPARAMERR;
}

/* Lowercase hex name of a dynamic-information key. */
void keyName(const BYTE *key, ULONG len, char out[2 * kDynKeyMax + 1]) {
  byte2hex(key, len, out);
  out[2 * len] = '\0';
}

/* Closes one connection of the device: a shared reference first, the
 * device's own database handle with the last. */
void dropConnection(SkfDev &dev) {
  if (!dev.dbRefs.empty()) {
    Handle_close(dev.dbRefs.back());
    dev.dbRefs.pop_back();
  } else {
    Handle_close(dev.db);
  }
}

}  // namespace

SKF_EXPORT ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG *pulSize) {
  if (pulSize == nullptr) return fail(SAR_INVALIDPARAMERR);
  const char *prefix = dataPrefix();
  if (prefix == nullptr) {
    LOG_PRINT(LOG_ERROR, "skf data prefix not exists");
    return fail(SAR_FAIL);
  }
  return db::enumDev(prefix, szNameList, pulSize) ? SAR_OK : lastError();
}

SKF_EXPORT ULONG SKF_CreateDev(LPSTR szName) {
  if (szName == nullptr || szName[0] == '\0') return fail(SAR_INVALIDPARAMERR);
  if (uint32_t rc = checkSerial(szName); rc != SAR_OK) return fail(rc);
  const char *prefix = dataPrefix();
  if (prefix == nullptr) {
    LOG_PRINT(LOG_ERROR, "skf data prefix not exists");
    return fail(SAR_FAIL);
  }
  return db::creatDev(prefix, szName) ? SAR_OK : lastError();
}

SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
  if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (uint32_t rc = checkSerial(szName); rc != SAR_OK) return fail(rc);
  const char *prefix = dataPrefix();
  if (prefix == nullptr) {
    LOG_PRINT(LOG_ERROR, "invalid skf data prefix");
    return fail(SAR_FAIL);
  }

  /* Connected already: share the device object and its connection. */
  if (Handle_hasName(szName)) {
    Handle h = Handle_refName(szName);
    auto *dev = h ? static_cast<SkfDev *>(Handle_value(h, kKindDevice)) : nullptr;
    Handle ref = dev ? Handle_ref(dev->db) : 0;
    if (ref == 0) {
      if (h != 0) Handle_close(h);
      return fail(SAR_FAIL);
    }
    dev->dbRefs.push_back(ref);
    *phDev = fromHandle(h);
    return SAR_OK;
  }

  Handle db = db::connectDev(prefix, szName);
  if (db == 0) return lastError();
  auto dev = std::make_unique<SkfDev>();
  dev->db = db;
  std::strcpy(dev->name, szName);
  Handle h = Handle_new(dev.get(), freeDev, szName, kKindDevice);
  if (h == 0) {
    Handle_close(db);
    return fail(SAR_FAIL);
  }
  (void)dev.release(); /* owned by the handle table now */
  *phDev = fromHandle(h);
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  dropConnection(*dev);
  Handle_close(toHandle(hDev));
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
  if (szDevName == nullptr || pulDevState == nullptr || szDevName[0] == '\0') return fail(SAR_INVALIDPARAMERR);
  if (uint32_t rc = checkSerial(szDevName); rc != SAR_OK) return fail(rc);
  const char *prefix = dataPrefix();
  if (prefix == nullptr) return fail(SAR_INVALIDPARAMERR);
  char path[db::kPathSize];
  if (!db::makeDbPath(prefix, szDevName, path, sizeof path)) return lastError();
  *pulDevState = Path_exists(path) ? 1 : 0;
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pDevInfo == nullptr) return fail(SAR_INVALIDPARAMERR);
  DEVINFO &info = *pDevInfo;
  info.Version = {1, 0};
  std::memcpy(info.Manufacturer, "kelvo", 6);
  std::memcpy(info.Issuer, "kelvo", 6);
  std::memset(info.Label, 0, sizeof info.Label);
  size_t len = sizeof info.Label;
  if (!db::getSysParam(dev->db, "label", info.Label, &len)) return lastError();
  std::memset(info.SerialNumber, 0, sizeof info.SerialNumber);
  len = sizeof info.SerialNumber - 1;
  if (!db::getSysParam(dev->db, "SerialNumber", info.SerialNumber, &len)) return lastError();
  info.HWVersion = {0, 0};
  info.FirmwareVersion = {4, 0};
  info.AlgSymCap = SGD_SM4_ECB;
  info.AlgAsymCap = SGD_SM2_1;
  info.AlgHashCap = SGD_SM3;
  info.DevAuthAlgId = SGD_SM4_ECB;
  info.TotalSpace = 0xFFFFFFFF;
  info.FreeSpace = 0xFFFFFFFF;
  std::memset(info.Reserved, 0, sizeof info.Reserved);
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  if (szLabel == nullptr || szLabel[0] == '\0') return fail(SAR_INVALIDPARAMERR);
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  /* The Label field of DEVINFO holds 32 bytes; a longer label is refused. */
  size_t len = strnlen(szLabel, kLabelMax + 1);
  if (len > kLabelMax) return fail(SAR_INVALIDPARAMERR);
  return db::setSysParam(dev->db, "label", szLabel, len) ? SAR_OK : lastError();
}

SKF_EXPORT ULONG SKF_SaveDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData, ULONG ulDataLen) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbKey == nullptr || ulKeyLen == 0 || pbData == nullptr || ulDataLen == 0) return fail(SAR_INVALIDPARAMERR);
  if (ulKeyLen > kDynKeyMax || ulDataLen > kDynValueMax) return fail(SAR_INVALIDPARAMERR);
  char name[2 * kDynKeyMax + 1];
  keyName(pbKey, ulKeyLen, name);
  return db::setSysParam(dev->db, name, pbData, ulDataLen) ? SAR_OK : lastError();
}

SKF_EXPORT ULONG SKF_GetDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbKey == nullptr || ulKeyLen == 0 || pbData == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (ulKeyLen > kDynKeyMax) return fail(SAR_INVALIDPARAMERR);
  char name[2 * kDynKeyMax + 1];
  keyName(pbKey, ulKeyLen, name);
  /* Read through a buffer of the largest value, so that nothing longer than
   * the caller's 256 bytes is ever written to it. */
  BYTE value[kDynValueMax];
  size_t len = sizeof value;
  if (!db::getSysParam(dev->db, name, value, &len)) return lastError();
  std::memcpy(pbData, value, len);
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbRandom == nullptr || ulRandomLen == 0) return fail(SAR_INVALIDPARAMERR);
  return _makeRandBytes(pbRandom, ulRandomLen) ? SAR_OK : fail(SAR_FAIL);
}

/* Not supported by a soft device; no argument is examined. */
SKF_EXPORT ULONG SKF_LockDev(DEVHANDLE, ULONG) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_UnlockDev(DEVHANDLE) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_Transmit(DEVHANDLE, BYTE *, ULONG, BYTE *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_WaitForDevEvent(LPSTR, ULONG *, ULONG *) { return SAR_NOTSUPPORTYETERR; }
SKF_EXPORT ULONG SKF_CancelWaitForDevEvent(void) { return SAR_NOTSUPPORTYETERR; }

/* The soft device has no device authentication key and nothing depends on
 * device authentication: both succeed without doing anything. */
SKF_EXPORT ULONG SKF_DevAuth(DEVHANDLE, BYTE *, ULONG) { return SAR_OK; }
SKF_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE, BYTE *, ULONG) { return SAR_OK; }
