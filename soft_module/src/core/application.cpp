// SKF applications: creating, listing, opening and deleting them, and the
// PIN functions with the login state they set (shared by every handle on one
// application object).
#include <openssl/crypto.h>

#include <cstring>

#include "core/application_pin.h"
#include "core/object.h"
#include "db/middleware.h"
#include "skf/skf.h"

using namespace skf;

namespace {

// Only one of the three single rights values passes; any other value, combined bits included,
// makes SKF_CreateApplication fail with SAR_INVALIDPARAMERR.
bool validRights(ULONG rights) { return rights == kRightsAdmin || rights == kRightsUser || rights == kRightsAnyone; }

// The login state a PIN of this type needs for the functions that act on it.
int neededLogin(ULONG pinType) { return pinType == kAdminPin ? kLoginAdmin : kLoginUser; }

}  // namespace

// Checks run in a fixed order: handle, name, admin PIN, user PIN, then rights and the out pointer.
// The first failure's code is stored and returned. A database lookup failure returns the code the
// database layer already left.
ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION *phApplication) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkAppName(szAppName);
  if (rc == SAR_OK) rc = checkAppPin(szAdminPin);
  if (rc == SAR_OK) rc = checkAppPin(szUserPin);
  if (rc != SAR_OK) return fail(rc);
  if (!validRights(dwCreateFileRights) || phApplication == nullptr) return fail(SAR_INVALIDPARAMERR);

  int id = 0;
  switch (db::findApp(dev->db, szAppName, &id)) {
    case db::Lookup::kFound: return fail(SAR_APPLICATION_EXISTS);
    case db::Lookup::kFailed: return lastError();
    case db::Lookup::kAbsent: break;
  }

  db::AppRecord record{szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights};
  if (!db::creatApp(dev->db, record)) return lastError();
  // creatApp does not hand back the new row's id, so the row is looked up again. A lookup that
  // does not yield SAR_OK ends the call with that code, leaving the row written.
  if (ULONG rc = db::mustExist(db::findApp(dev->db, szAppName, &id)); rc != SAR_OK) return rc;
  Handle h = appNew(*dev, id, szAppName);
  if (h == 0) {
    // No handle, no application: the row goes again.
    db::removeApp(dev->db, szAppName);
    return fail(SAR_MEMORYERR);
  }
  *phApplication = fromHandle(h);
  return SAR_OK;
}

// szAppName and the size in *pulSize are passed on unchecked; only db::enumApp reads and fills
// them.
ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pulSize == nullptr) return fail(SAR_INVALIDPARAMERR);
  return db::enumApp(dev->db, szAppName, pulSize) ? SAR_OK : lastError();
}

// A name that fails the format checks returns before any open object is closed.
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkAppName(szAppName);
  if (rc != SAR_OK) return fail(rc);
  // Its object goes first, with the containers opened through it.
  appCloseByName(*dev, szAppName);
  return db::removeApp(dev->db, szAppName) ? SAR_OK : lastError();
}

// An application already open on this device is reused through appRef, so every handle to one name
// shares one object and its login. A second open therefore starts with any PIN already verified.
// Only when none is open is the id read and a new object made.
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  SkfDev *dev = devOf(hDev);
  if (dev == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkAppName(szAppName);
  if (rc != SAR_OK) return fail(rc);
  if (phApplication == nullptr) return fail(SAR_INVALIDPARAMERR);
  Handle h = appRef(*dev, szAppName);
  if (h == 0) {
    int id = 0;
    if (ULONG rc = db::mustExist(db::findApp(dev->db, szAppName, &id)); rc != SAR_OK) return rc;
    h = appNew(*dev, id, szAppName);
    if (h == 0) return lastError();
  }
  *phApplication = fromHandle(h);
  return SAR_OK;
}

// No kind check is made here; closeAnyHandle gets the handle as given.
ULONG SKF_CloseApplication(HAPPLICATION hApplication) { return closeAnyHandle(hApplication); }

// A failed verification leaves the login as it was. For example, with a limit of 3 and one earlier
// failure, a wrong PIN counts a second failure, reports 1 try left and returns SAR_PIN_INCORRECT.
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (ulPINType > kUserPin || pulRetryCount == nullptr) return fail(SAR_INVALIDPARAMERR);
  ULONG rc = checkAppPin(szPIN);
  if (rc != SAR_OK) return fail(rc);
  if (!verifyAppPin(app->db, app->id, ulPINType, szPIN, pulRetryCount)) return lastError();
  // The last PIN verified sets the login, so verifying the user PIN after the admin PIN replaces
  // the admin login.
  app->login = ulPINType == kAdminPin ? kLoginAdmin : kLoginUser;
  return SAR_OK;
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (ulPINType > kUserPin || pulRetryCount == nullptr) return fail(SAR_INVALIDPARAMERR);
  ULONG rc = checkAppPin(szOldPin);
  if (rc == SAR_OK) rc = checkAppPin(szNewPin);
  if (rc != SAR_OK) return fail(rc);
  // Refused with SAR_FAIL before the database is touched, so no failure is counted. The old PIN is
  // still verified inside changeAppPin.
  if (app->login < neededLogin(ulPINType)) return fail(SAR_FAIL);
  return changeAppPin(app->db, app->id, ulPINType, szOldPin, szNewPin, pulRetryCount) ? SAR_OK : lastError();
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                     BOOL *pbDefaultPin) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (ulPINType > kUserPin || pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  if (app->login < neededLogin(ulPINType)) return fail(SAR_FAIL);
  db::PinInfo info{};
  if (!db::getAppPinInfo(app->db, app->id, ulPINType, &info)) {
    OPENSSL_cleanse(&info, sizeof info);
    return lastError();
  }
  *pulMaxRetryCount = static_cast<ULONG>(info.retryCount);
  *pulRemainRetryCount = info.retryCount > info.errorCount ? static_cast<ULONG>(info.retryCount - info.errorCount) : 0;
  *pbDefaultPin = std::strcmp(info.pin, db::kDefaultPin) == 0 ? 1 : 0;
  // The record holds the stored PIN, so it is zeroed on both the failure path and here.
  OPENSSL_cleanse(&info, sizeof info);
  return SAR_OK;
}

// No login is required: the admin PIN is verified inside unblockAppPin. The PIN formats are
// checked before pulRetryCount, so a bad PIN reports its own code even with a null pointer.
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkAppPin(szAdminPIN);
  if (rc == SAR_OK) rc = checkAppPin(szNewUserPIN);
  if (rc != SAR_OK) return fail(rc);
  if (pulRetryCount == nullptr) return fail(SAR_INVALIDPARAMERR);
  return unblockAppPin(app->db, app->id, szAdminPIN, szNewUserPIN, pulRetryCount) ? SAR_OK : lastError();
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  // No database access, and every handle sharing this object loses its login at once.
  app->login = kLoginNobody;
  return SAR_OK;
}
