/*
 * The device database: one SQLCipher file per device, "skfscm_<name>.db" in
 * the data prefix, and every statement the module issues on it.
 *
 * All operations take the database handle of a connected device (a mox
 * handle of kind kKindDatabase). On failure they store a result code in the
 * per-thread error code and return false, -1 or 0:
 *   SAR_INVALIDHANDLEERR  unknown database handle
 *   SAR_FAIL              a looked-up row is missing
 *   SAR_DB_ERR            a statement, bind or blob access failed
 * unless an operation's comment says otherwise.
 *
 * Schema (tables created in this order):
 *   application (id, app_name, admin_pin, admin_pin_retry_count,
 *                admin_pin_error_count, user_pin, user_pin_retry_count,
 *                user_pin_error_count, create_file_rights, lock, reserve1, reserve2)
 *     lock: bit 0x01 user PIN locked, bit 0x02 administrator PIN locked
 *   container (id, app_id, container_name, container_type, sign_private_key,
 *              sign_public_key, sign_cert, encrypt_private_key,
 *              encrypt_public_key, encrypt_cert, reserve1, reserve2)
 *     container_type: 0 empty, 1 once a signing key pair exists
 *     keys as DER: public SubjectPublicKeyInfo, private ECPrivateKey
 *   file (id, app_id, file_name, file_size, read_rights, write_rights, file_data)
 *     file_data always holds exactly file_size bytes
 *   sysparam (id, name UNIQUE, value)
 *     "SerialNumber" = device name, "label", and dynamic information under
 *     the lowercase hex text of a caller's key
 */
#ifndef KELVO_SKF_DB_MIDDLEWARE_H
#define KELVO_SKF_DB_MIDDLEWARE_H

#include <cstddef>
#include <cstdint>

#include "mox/common/util/handle_table.h"
#include "skf/skf_types.h"

struct sqlite3;

namespace skf::db {

/* The default PIN of new applications (the DEFAULT of both PIN columns). */
extern const char *const kDefaultPin;
constexpr size_t kPinLength = 8;
/* A path buffer and the longest file name of a device database. */
constexpr size_t kPathSize = 4096;
constexpr size_t kDbFileNameMax = 255;

/* ---- Device files and connections ---- */

/* The database path of device `name` in `prefix`; SAR_INVALIDPARAMERR when the
 * prefix is missing, SAR_FAIL when the path does not fit. */
bool makeDbPath(const char *prefix, const char *name, char *out, size_t size);
/* 1: the file starts with the plain SQLite header; 0: it does not; -1: it
 * cannot be read (counted as plain by both callers). */
int checkDbUnencrypted(const char *path);
/* Creates and initialises a new device database (SAR_DEVICE_EXISTS when the
 * file exists; the file is removed again on any later failure). */
bool creatDev(const char *prefix, const char *name);
/* Opens a device database and enters the connection as a database handle;
 * 0 on failure (SAR_DEVICE_REMOVED no file, SAR_UNKNOWNERR plain file). */
Handle connectDev(const char *prefix, const char *name);
/* Device names: 1 to 31 ASCII letters or digits. */
bool isDevName(const char *name, size_t len);
/* Device names found in `prefix` as a name list (see writeNameList). */
bool enumDev(const char *prefix, char *list, ULONG *size);

/* The connection behind a database handle; null with SAR_INVALIDHANDLEERR. */
sqlite3 *connectionOf(Handle db);

/* ---- Name lists (GM/T 0016 multi-strings) ----
 * Names each ended by NUL, the whole ended by one more NUL; an empty list is
 * two NUL bytes. Capacity = the low 16 bits of *size. Without a list only
 * *size is set. A capacity below what must be written: SAR_BUFFER_TOO_SMALL. */
class NameList {
 public:
  NameList(char *list, ULONG *size) : list_(list), size_(size), cap_(*size & 0xFFFF) {}
  /* Appends one name; false with SAR_BUFFER_TOO_SMALL when it does not fit. */
  bool add(const char *name, size_t len);
  /* Writes the final NUL(s) and *size; false with SAR_BUFFER_TOO_SMALL. */
  bool finish();

 private:
  char *list_;
  ULONG *size_;
  uint32_t cap_;
  uint32_t pos_ = 0;
};

/* ---- Applications ---- */

struct AppRecord {
  const char *name;
  const char *adminPin;
  ULONG adminRetry;
  const char *userPin;
  ULONG userRetry;
  ULONG createFileRights;
};

/* A PIN row of one role; `pin` NUL-terminated. */
struct PinInfo {
  char pin[kPinLength + 1];
  int retryCount;
  int errorCount;
  int lock;
};

/* Row id of the application, -1 on failure (SAR_FAIL when none). */
int findApp(Handle db, const char *name);
bool creatApp(Handle db, const AppRecord &record);
/* Deletes its containers, files and row (SAR_APPLICATION_NOT_EXISTS when none). */
bool removeApp(Handle db, const char *name);
bool enumApp(Handle db, char *list, ULONG *size);
/* pinType: kAdminPin (0) or kUserPin (1). */
bool getAppPinInfo(Handle db, int id, ULONG pinType, PinInfo *out);
/* Sets the role's PIN, retry count, error count and the lock bits. */
bool setAppPinInfo(Handle db, int id, ULONG pinType, const char *pin, int retryCount, int errorCount, int lock);
/* create_file_rights (SAR_APPLICATION_NOT_EXISTS when no row). */
bool getAppPerm(Handle db, int id, ULONG *rights);

/* ---- Containers ---- */

/* Option bits of the key and certificate columns: bit 0 encryption pair
 * (clear: signing), bit 1 public key (clear: private), bit 2 certificate. */
constexpr int _makeKeyOpt(bool encrypt, bool isPublic) { return (isPublic ? 2 : 0) | (encrypt ? 1 : 0); }
constexpr int _makeCertOpt(bool encrypt) { return (encrypt ? 1 : 0) | 6; }

int findCon(Handle db, const char *name, int appId);
bool creatCon(Handle db, const char *name, int appId);
bool removeCon(Handle db, int appId, const char *name);
bool enumCon(Handle db, int appId, char *list, ULONG *size);
bool setConType(Handle db, int id, int type);
/* container_type, -1 on failure. */
int getConType(Handle db, int id);
bool importConData(Handle db, int id, int option, const void *data, size_t length);
/* Copies the column whole; *length is the capacity in and the size out.
 * Empty column: SAR_FAIL; larger than the capacity: SAR_BUFFER_TOO_SMALL. */
bool exportConData(Handle db, int id, int option, void *buffer, ULONG *length);

/* ---- Files ---- */

int findFile(Handle db, const char *name, int appId);
/* file_data is a zero-filled blob of `size` bytes. */
bool creatFile(Handle db, const char *name, int appId, ULONG size, ULONG readRights, ULONG writeRights);
bool removeFile(Handle db, int appId, const char *name);
bool enumFile(Handle db, int appId, char *list, ULONG *size);
/* SAR_FAIL when there is no such file. */
bool getFileInfo(Handle db, int appId, const char *name, FILEATTRIBUTE *attribute);
/* Bytes read, min(size - offset, length); -1 on failure (an offset beyond
 * the size: SAR_INVALIDPARAMERR). */
int64_t readFile(Handle db, int id, ULONG offset, void *buffer, ULONG length);
/* Writes inside the file only (beyond its size: SAR_INVALIDPARAMERR). */
bool writeFile(Handle db, int id, ULONG offset, const void *data, ULONG length);

/* ---- Device parameters (sysparam) ---- */

/* The value stored under `name`; *length the capacity in and size out.
 * Missing: SAR_FAIL; larger than the capacity: SAR_BUFFER_TOO_SMALL. */
bool getSysParam(Handle db, const char *name, void *buffer, size_t *length);
/* Inserts or replaces the value (one row per name). */
bool setSysParam(Handle db, const char *name, const void *value, size_t length);

}  // namespace skf::db

#endif
