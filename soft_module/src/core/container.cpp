// SKF containers of an application: creating, listing, opening and deleting
// them. The key and certificate functions on a container are in
// container_keys.cpp.
#include <cstring>

#include "core/container.h"
#include "core/object.h"
#include "db/middleware.h"
#include "skf/skf.h"

namespace skf {

// strnlen reads at most max+1 bytes, so an unterminated or overlong name is never scanned past
// that bound. With max 4, "abcde" stops at 5, and 5 > 4 gives SAR_NAMELENERR.
ULONG checkPrintableName(const char *name, size_t max) {
  if (name == nullptr) return SAR_INVALIDPARAMERR;
  size_t len = strnlen(name, max + 1);
  if (len == 0 || len > max) return SAR_NAMELENERR;
  for (size_t i = 0; i < len; ++i)
    if (name[i] < 0x20 || name[i] > 0x7E) return SAR_INVALIDPARAMERR;
  return SAR_OK;
}

bool checkConType(const SkfCon &con, int expected) {
  int type = db::getConType(con.db, con.id);
  // A negative type means the read itself failed. No fail() is called here, so the code the lookup
  // left stays in place for the caller's lastError().
  if (type < 0) return false;
  if (type != expected) {
    fail(SAR_FAIL);
    return false;
  }
  return true;
}

}  // namespace skf

using namespace skf;

namespace {

// Common checks of the functions on an application handle: the handle, the
// name, and a login (any PIN) on the application.
SkfApp *appForContainer(HAPPLICATION hApplication, const char *name, ULONG *rc) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) {
    *rc = fail(SAR_INVALIDHANDLEERR);
    return nullptr;
  }
  *rc = checkConName(name);
  if (*rc != SAR_OK) {
    fail(*rc);
    return nullptr;
  }
  return app;
}

}  // namespace

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  ULONG rc = SAR_OK;
  SkfApp *app = appForContainer(hApplication, szContainerName, &rc);
  if (app == nullptr) return rc;
  if (phContainer == nullptr) return fail(SAR_INVALIDPARAMERR);
  // The login test comes after the handle, name and output checks, so a bad handle or name is
  // reported before a missing login.
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  int id = 0;
  // kFailed returns the database's own code. Only kAbsent lets creation go on.
  switch (db::findCon(app->db, szContainerName, app->id, &id)) {
    case db::Lookup::kFound: return fail(SAR_FAIL);  // exists already
    case db::Lookup::kFailed: return lastError();
    case db::Lookup::kAbsent: break;
  }
  if (!db::creatCon(app->db, szContainerName, app->id)) return lastError();
  // creatCon gives no id, so the new row is looked up again. mustExist turns an absent or failed
  // lookup into a non-OK code.
  if (ULONG rc = db::mustExist(db::findCon(app->db, szContainerName, app->id, &id)); rc != SAR_OK) return rc;
  Handle h = conNew(*app, id, szContainerName);
  if (h == 0) {
    // No handle, no container: the row goes again.
    db::removeCon(app->db, app->id, szContainerName);
    return fail(SAR_MEMORYERR);
  }
  *phContainer = fromHandle(h);
  return SAR_OK;
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  ULONG rc = SAR_OK;
  SkfApp *app = appForContainer(hApplication, szContainerName, &rc);
  if (app == nullptr) return rc;
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  // Its object goes first; then the row with its keys and certificates.
  conCloseByName(*app, szContainerName);
  return db::removeCon(app->db, app->id, szContainerName) ? SAR_OK : lastError();
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  ULONG rc = SAR_OK;
  SkfApp *app = appForContainer(hApplication, szContainerName, &rc);
  if (app == nullptr) return rc;
  if (phContainer == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  // A non-zero handle from conRef is returned as it is. Only when it is 0 is the row looked up and
  // a new object made.
  Handle h = conRef(*app, szContainerName);
  if (h == 0) {
    int id = 0;
    if (ULONG rc = db::mustExist(db::findCon(app->db, szContainerName, app->id, &id)); rc != SAR_OK) return rc;
    h = conNew(*app, id, szContainerName);
    if (h == 0) return lastError();
  }
  *phContainer = fromHandle(h);
  return SAR_OK;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pulSize == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  // szContainerName is not checked here and goes to enumCon as it is, together with pulSize.
  return db::enumCon(app->db, app->id, szContainerName, pulSize) ? SAR_OK : lastError();
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) { return closeAnyHandle(hContainer); }

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pulContainerType == nullptr) return fail(SAR_INVALIDPARAMERR);
  // The type is read from the database on each call, not held in the container object.
  int type = db::getConType(con->db, con->id);
  if (type < 0) return lastError();
  *pulContainerType = static_cast<ULONG>(type);
  return SAR_OK;
}
