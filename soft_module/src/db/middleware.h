/*
 * The device database: one SQLCipher file per device, "skfscm_<name>.db" in
 * the data prefix, and every statement the module issues on it.
 *
 * Error rule of this layer: every operation takes the database handle of a
 * connected device (a mox handle of kind kKindDatabase, its value a
 * Connection). On failure it stores a result code in the per-thread error
 * code and returns false, -1 or 0:
 *   SAR_INVALIDHANDLEERR  unknown database handle
 *   SAR_FAIL              a looked-up row is missing
 *   SAR_DB_ERR            a statement, bind or blob access failed
 * unless an operation's comment says otherwise; and whatever code an
 * operation gives for a failed statement or blob access, SAR_DB_DAMAGED
 * when that call found the database damaged (db/tool.h). A look-up whose row may
 * well be absent (find*) says so in its result (Lookup) instead; absent is
 * no failure there and sets no code. Callers never read the per-thread code
 * to learn what happened, only to return it.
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
#include <mutex>
#include <utility>

#include "base/skf_base.h"
#include "db/device_check.h"
#include "db/tool.h"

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
/* 1: the file starts with the plain SQLite header; 0: it does not (or is
 * shorter); -1: it cannot be opened or read (logged; counted as plain by
 * both callers). */
int checkDbUnencrypted(const char *path);
/* Creates and initialises a new device database: under a temporary name in
 * `prefix`, the whole schema and its rows in one transaction, then moved
 * into place whole (SAR_DEVICE_EXISTS when the file exists, or appears
 * meanwhile; the temporary is removed on any failure). Temporaries that
 * earlier creations left behind go first. */
bool creatDev(const char *prefix, const char *name);
/* The test seam of the creation: called after each of its steps with the
 * step's name ("begin", each table's name, "SerialNumber", "label", then
 * "closed" once the file is complete and closed, "moved" once it is in
 * place). The default ends the process with SIGKILL at the step that the
 * environment variable KELVO_SKF_STOP_CREATION names, and does nothing
 * when it names none. */
using CreationSeam = void (*)(const char *step);
extern CreationSeam creationSeam;
/* Opens a device database, reads its schema and enters the connection as a
 * database handle; 0 on failure (SAR_DEVICE_REMOVED no file, SAR_UNKNOWNERR
 * a file that cannot be opened or read). What is no device database is left
 * where it is, with a record that names it, says what it is and that moving
 * it away starts a new device: a plain SQLite database or a symbolic link to
 * nothing (SAR_UNKNOWNERR), a directory or a special file (SAR_DB_ERR). A
 * file whose first read fails is checked (db/device_check.h):
 * SAR_DB_DAMAGED when it is found damaged; otherwise the connection is made
 * as for any file, and its statements fail as before. A file that reads but
 * lacks a table or its "SerialNumber" row: SAR_DB_INCOMPLETE; one whose
 * pages read for that check are damaged: SAR_DB_DAMAGED, as for any call. */
Handle connectDev(const char *prefix, const char *name);
/* Device names: 1 to 31 ASCII letters or digits. */
bool isDevName(const char *name, size_t len);
/* Device names found in `prefix` as a name list (see writeNameList). */
bool enumDev(const char *prefix, char *list, ULONG *size);

/* An open device database, the value of its database handle. Every handle
 * on one device shares it, and so do the threads that hold them: SQLite's
 * serialized mode keeps their statements apart, and pinMutex keeps their
 * PIN operations apart (PinTransaction). It closes the database when the
 * last handle goes. */
struct Connection {
  Connection(Db opened, const char *path) : mark(path), owned_(std::move(opened)), db(owned_.get()) {}

  OpenMark mark; /* declared first: released after the database is closed */
  std::mutex pinMutex;

 private:
  Db owned_; /* closes db when the connection goes */

 public:
  sqlite3 *const db;
};

/* The connection behind a database handle; null with SAR_INVALIDHANDLEERR. */
Connection *connectionOf(Handle db);

/* What a look-up found: the row (its id stored), no such row, or a failure
 * (the per-thread code set). */
enum class Lookup { kFound, kAbsent, kFailed };

/* For a row that must be there: SAR_OK when found; an absent row is a
 * failure with SAR_FAIL, as everywhere in this layer; a failed look-up
 * gives the code it set. */
inline uint32_t mustExist(Lookup found) {
  if (found == Lookup::kFound) return SAR_OK;
  return found == Lookup::kAbsent ? fail(SAR_FAIL) : lastError();
}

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

/* The application's row id. */
Lookup findApp(Handle db, const char *name, int *id);
bool creatApp(Handle db, const AppRecord &record);
/* Deletes its containers, files and row (SAR_APPLICATION_NOT_EXISTS when none). */
bool removeApp(Handle db, const char *name);
bool enumApp(Handle db, char *list, ULONG *size);
/* pinType: kAdminPin (0) or kUserPin (1). */
bool getAppPinInfo(Handle db, int id, ULONG pinType, PinInfo *out);
/* Sets the role's PIN, retry count, error count and the lock bits. */
bool setAppPinInfo(Handle db, int id, ULONG pinType, const char *pin, int retryCount, int errorCount, int lock);

/* ---- PIN counting ----
 * What the PIN operations of core/application_pin store, each statement on
 * the one row of the application. They run inside a PinTransaction. */

/* The lock bit of a role in the `lock` column. */
constexpr int pinLockBit(ULONG pinType) { return pinType == kAdminPin ? 0x02 : 0x01; }

/* One PIN operation on a device database: the connection's PIN mutex (the
 * threads sharing the connection share any transaction, so it alone would
 * not keep them apart), then BEGIN IMMEDIATE (the file's write lock, so that
 * no other process counts in between). commit() ends it; a transaction left
 * open is committed by the destructor, since everything done inside is a
 * single atomic UPDATE that must be kept. */
class PinTransaction {
 public:
  /* open() is false, with SAR_INVALIDHANDLEERR or SAR_DB_ERR, when the
   * transaction could not begin. */
  explicit PinTransaction(Handle db);
  ~PinTransaction();
  PinTransaction(const PinTransaction &) = delete;
  PinTransaction &operator=(const PinTransaction &) = delete;

  bool open() const { return open_; }
  /* True when everything done inside is stored; a failed COMMIT is rolled
   * back (SAR_DB_ERR), leaving the connection out of a transaction. */
  bool commit();

 private:
  Connection *conn_;
  std::unique_lock<std::mutex> guard_;
  bool open_ = false;
};

/* Counts one failure of the role's PIN and, when the count reaches the
 * retry limit, sets its lock bit, in one statement; the limit and the new
 * count are read back. */
bool countPinFailure(Handle db, int id, ULONG pinType, int *limit, int *errors);
/* The role's error count back to 0 and its lock bit cleared. */
bool resetPinErrors(Handle db, int id, ULONG pinType);
/* The role's PIN (8 characters), error count 0, lock bit cleared. */
bool setPin(Handle db, int id, ULONG pinType, const char *pin);
/* The user PIN (8 characters) with a new retry limit, error count 0, lock
 * bit cleared. */
bool unblockUserPin(Handle db, int id, const char *pin, int retryLimit);
/* create_file_rights (SAR_APPLICATION_NOT_EXISTS when no row). */
bool getAppPerm(Handle db, int id, ULONG *rights);

/* ---- Containers ---- */

/* Option bits of the key and certificate columns: bit 0 encryption pair
 * (clear: signing), bit 1 public key (clear: private), bit 2 certificate. */
constexpr int _makeKeyOpt(bool encrypt, bool isPublic) { return (isPublic ? 2 : 0) | (encrypt ? 1 : 0); }
constexpr int _makeCertOpt(bool encrypt) { return (encrypt ? 1 : 0) | 6; }

Lookup findCon(Handle db, const char *name, int appId, int *id);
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

Lookup findFile(Handle db, const char *name, int appId, int *id);
/* file_data is a zero-filled blob of `size` bytes. */
bool creatFile(Handle db, const char *name, int appId, ULONG size, ULONG readRights, ULONG writeRights);
bool removeFile(Handle db, int appId, const char *name);
bool enumFile(Handle db, int appId, char *list, ULONG *size);
/* A file's row: its id, size and rights, in one look-up. */
struct FileRow {
  int id;
  ULONG size;
  ULONG readRights;
  ULONG writeRights;
};
Lookup fileRow(Handle db, int appId, const char *name, FileRow *row);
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
