// SKF files of an application: named byte arrays of a size fixed at creation,
// with read and write rights. A rights value allows an action when it is at
// least the level the application's login state reaches (nobody 0xFF, user
// 0x10, administrator 0x01); an administrator reads and writes any file.
// Files never grow or shrink: a write past the end is refused whole, a read
// is cut at the end.
#include <cstring>

#include "core/container.h"
#include "core/object.h"
#include "db/middleware.h"
#include "skf/skf.h"

using namespace skf;

namespace {

constexpr size_t kFileNameMax = 31;
constexpr ULONG kReadFailed = 0xFFFFFFFF;

ULONG checkFileName(const char *name) { return checkPrintableName(name, kFileNameMax); }

bool validRights(ULONG rights) { return rights == kRightsAdmin || rights == kRightsUser || rights == kRightsAnyone; }

// The application's create-file rights must reach the login state's level.
bool verifyCreatFile(const SkfApp &app) {
  ULONG rights = 0;
  if (!db::getAppPerm(app.db, app.id, &rights)) return false;
  if (rights < loginLevel(app.login)) {
    fail(SAR_FILEERR);
    return false;
  }
  return true;
}

// The file's row id once its read (or write) rights allow the access;
// -1 with the code set otherwise. An administrator skips the rights.
int accessibleFile(const SkfApp &app, const char *name, bool write) {
  int login = app.login;  // one reading decides
  db::FileRow row{};
  if (db::mustExist(db::fileRow(app.db, app.id, name, &row)) != SAR_OK) return -1;
  ULONG rights = write ? row.writeRights : row.readRights;
  if (login != kLoginAdmin && rights < loginLevel(login)) {
    fail(write ? SAR_WRITEFILEERR : SAR_READFILEERR);
    return -1;
  }
  return row.id;
}

}  // namespace

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkFileName(szFileName);
  if (rc != SAR_OK) return fail(rc);
  if (ulFileSize == 0 || !validRights(ulReadRights) || !validRights(ulWriteRights)) return fail(SAR_INVALIDPARAMERR);
  int id = 0;
  switch (db::findFile(app->db, szFileName, app->id, &id)) {
    case db::Lookup::kFound: return fail(SAR_FILE_ALREADY_EXIST);
    case db::Lookup::kFailed: return lastError();
    case db::Lookup::kAbsent: break;
  }
  if (!verifyCreatFile(*app)) return lastError();
  if (!db::creatFile(app->db, szFileName, app->id, ulFileSize, ulReadRights, ulWriteRights)) return lastError();
  return SAR_OK;
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkFileName(szFileName);
  if (rc != SAR_OK) return fail(rc);
  if (!verifyCreatFile(*app)) return lastError();
  return db::removeFile(app->db, app->id, szFileName) ? SAR_OK : lastError();
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (szFileList == nullptr || pulSize == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  return db::enumFile(app->db, app->id, szFileList, pulSize) ? SAR_OK : lastError();
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkFileName(szFileName);
  if (rc != SAR_OK) return fail(rc);
  if (pFileInfo == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (app->login == kLoginNobody) return fail(SAR_FAIL);
  return db::getFileInfo(app->db, app->id, szFileName, pFileInfo) ? SAR_OK : lastError();
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                   ULONG *pulOutLen) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkFileName(szFileName);
  if (rc != SAR_OK) return fail(rc);
  if (pbOutData == nullptr || pulOutLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (ulSize == 0) {
    *pulOutLen = 0;
    return SAR_OK;
  }
  int id = accessibleFile(*app, szFileName, false);
  if (id < 0) return lastError();
  int64_t n = db::readFile(app->db, id, ulOffset, pbOutData, ulSize);
  if (n < 0) {
    // A failed read is a failure, reported both ways: by the code and by the
    // length output the callers of this function have always checked.
    *pulOutLen = kReadFailed;
    return lastError();
  }
  *pulOutLen = static_cast<ULONG>(n);
  return SAR_OK;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
  SkfApp *app = appOf(hApplication);
  if (app == nullptr) return fail(SAR_INVALIDHANDLEERR);
  ULONG rc = checkFileName(szFileName);
  if (rc != SAR_OK) return fail(rc);
  if (pbData == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (ulSize == 0) return SAR_OK;
  int id = accessibleFile(*app, szFileName, true);
  if (id < 0) return lastError();
  return db::writeFile(app->db, id, ulOffset, pbData, ulSize) ? SAR_OK : lastError();
}
