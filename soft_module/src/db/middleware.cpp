/* The device database: files, passphrase, schema and every statement. */
#include "db/middleware.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/skf_base.h"
#include "db/tool.h"
#include "kelvo/held_file.h"
#include "mox/common/io/path.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "sqlite3.h"
#include "util/cipher_suite.h"

namespace skf::db {

/* The default PIN of new applications: 8 decimal digits. It is written,
 * unquoted, into the DEFAULT clauses of the application table. */
const char *const kDefaultPin = "40962753";

namespace {

constexpr size_t kPassphraseLength = 32;
constexpr size_t kNameBufSize = 1024; /* one name of a name list */

/* The 32-character passphrase of a device database: SM3 of the device name,
 * its two halves XORed, as lowercase hex. Never stored, never logged. */
struct Passphrase {
  char text[kPassphraseLength + 1] = {};
  ~Passphrase() { OPENSSL_cleanse(text, sizeof text); }
};

bool genDbPasswd(const char *name, Passphrase *out) {
  BYTE digest[kSm3Size];
  if (!_sm3(name, static_cast<int>(std::strlen(name)), digest)) {
    OPENSSL_cleanse(digest, sizeof digest);
    LOG_LOG(LOG_ERROR, "make device serial sm3 digest failed");
    fail(SAR_FAIL);
    return false;
  }
  BYTE folded[kSm3Size / 2];
  for (size_t i = 0; i < sizeof folded; ++i) folded[i] = digest[i] ^ digest[i + sizeof folded];
  byte2hex(folded, sizeof folded, out->text);
  OPENSSL_cleanse(folded, sizeof folded);
  OPENSSL_cleanse(digest, sizeof digest);
  return true;
}

/* A failed statement or blob access: `code` (SAR_DB_ERR unless the
 * operation names another), or SAR_DB_DAMAGED when the call that failed
 * found the database damaged (db/tool.h). */
bool dbFail(uint32_t code = SAR_DB_ERR) {
  fail(lastCallFoundDamage() ? SAR_DB_DAMAGED : code);
  return false;
}

/* An integer from a one-row query: found, no row, or failed (SAR_DB_ERR). */
Lookup queryInt(sqlite3 *db, const char *sql, Binds binds, int *out) {
  int32_t v = 0;
  int rc = execAndGet(db, sql, kColInt32, &v, sizeof v, nullptr, binds);
  if (rc == 1) {
    *out = v;
    return Lookup::kFound;
  }
  if (rc == 0) return Lookup::kAbsent;
  dbFail();
  return Lookup::kFailed;
}

/* An integer that must be there: -1 with `missingCode` when the row is
 * missing, or with SAR_DB_ERR. */
int requiredInt(sqlite3 *db, const char *sql, Binds binds, uint32_t missingCode) {
  int v = -1;
  Lookup found = queryInt(db, sql, binds, &v);
  if (found == Lookup::kFound) return v;
  if (found == Lookup::kAbsent) fail(missingCode);
  return -1;
}

/* The statement texts of one PIN role; the role picks a text, never a
 * pasted word. */
struct RoleSql {
  const char *countFailure; /* count one failure, lock at the limit, in one statement */
  const char *resetErrors;
  const char *setPin;
};

const RoleSql kAdminSql = {
    "UPDATE application SET admin_pin_error_count = admin_pin_error_count + 1, "
    "lock = CASE WHEN admin_pin_error_count + 1 = admin_pin_retry_count THEN lock | 2 ELSE lock END "
    "WHERE id = ? RETURNING admin_pin_retry_count, admin_pin_error_count",
    "UPDATE application SET admin_pin_error_count = 0, lock = lock & ~2 WHERE id = ?",
    "UPDATE application SET admin_pin = ?, admin_pin_error_count = 0, lock = lock & ~2 WHERE id = ?",
};
const RoleSql kUserSql = {
    "UPDATE application SET user_pin_error_count = user_pin_error_count + 1, "
    "lock = CASE WHEN user_pin_error_count + 1 = user_pin_retry_count THEN lock | 1 ELSE lock END "
    "WHERE id = ? RETURNING user_pin_retry_count, user_pin_error_count",
    "UPDATE application SET user_pin_error_count = 0, lock = lock & ~1 WHERE id = ?",
    "UPDATE application SET user_pin = ?, user_pin_error_count = 0, lock = lock & ~1 WHERE id = ?",
};

const RoleSql &roleSql(ULONG pinType) { return pinType == kAdminPin ? kAdminSql : kUserSql; }

bool tableExists(sqlite3 *db, const char *name, bool *exists) {
  int32_t count = 0;
  int rc = execAndGet(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", kColInt32, &count,
                      sizeof count, nullptr, {Bind::text(name)});
  if (rc < 0) return false;
  *exists = rc == 1 && count > 0;
  return true;
}

bool _creatTable(sqlite3 *db, const char *name, const char *sql) {
  bool exists = false;
  if (!tableExists(db, name, &exists)) return false;
  if (exists) return true;
  // The statement itself is not logged: the application table's column
  // defaults hold the default PINs.
  LOG_LOG(LOG_DEBUG, "create table %s", name);
  return execSql(db, sql);
}

std::string applicationTableSql() {
  std::string pin = kDefaultPin;
  return "CREATE TABLE application (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,app_name text NOT NULL,"
         "admin_pin text DEFAULT " +
         pin +
         ",admin_pin_retry_count integer DEFAULT 16,admin_pin_error_count integer DEFAULT 0,"
         "user_pin text DEFAULT " +
         pin +
         ",user_pin_retry_count integer DEFAULT 16,user_pin_error_count integer DEFAULT 0,"
         "create_file_rights integer DEFAULT 0,lock integer NOT NULL DEFAULT 0,reserve1 text,reserve2 blob);";
}

const char *const kContainerTableSql =
    "CREATE TABLE container (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,app_id INTEGER NOT NULL,"
    "container_name text NOT NULL,container_type INTEGER NOT NULL,sign_private_key blob DEFAULT '',"
    "sign_public_key blob DEFAULT '',sign_cert blob DEFAULT '',encrypt_private_key blob DEFAULT '',"
    "encrypt_public_key blob DEFAULT '',encrypt_cert blob DEFAULT '',reserve1 text DEFAULT '',"
    "reserve2 blob DEFAULT '');";
const char *const kFileTableSql =
    "CREATE TABLE file (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,app_id integer NOT NULL,"
    "file_name text NOT NULL,file_size integer NOT NULL,read_rights integer NOT NULL,"
    "write_rights integer NOT NULL,file_data blob DEFAULT '');";
const char *const kSysparamTableSql =
    "CREATE TABLE sysparam (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,name text NOT NULL,"
    "value blob DEFAULT '',CONSTRAINT name UNIQUE (name COLLATE BINARY ASC));";

/* The tables of a device, in the order they are made. */
constexpr const char *kTables[] = {"application", "container", "file", "sysparam"};

bool createSchema(sqlite3 *db) {
  std::string app = applicationTableSql();
  const char *const sql[] = {app.c_str(), kContainerTableSql, kFileTableSql, kSysparamTableSql};
  for (size_t i = 0; i < std::size(kTables); ++i) {
    if (!_creatTable(db, kTables[i], sql[i])) return false;
    creationSeam(kTables[i]);
  }
  return true;
}

bool setParam(sqlite3 *db, const char *name, const void *value, size_t length) {
  int32_t count = 0;
  int rc = execAndGet(db, "SELECT count(*) FROM sysparam WHERE name = ?", kColInt32, &count, sizeof count, nullptr,
                      {Bind::text(name)});
  if (rc < 0) return false;
  if (rc == 1 && count > 0)
    return execSql(db, "UPDATE sysparam SET value = ? WHERE name = ?", {Bind::blob(value, length), Bind::text(name)});
  return execSql(db, "INSERT INTO sysparam (name,value) VALUES (?,?)", {Bind::text(name), Bind::blob(value, length)});
}

/* Rows of column 0 as a name list. SAR_BUFFER_TOO_SMALL only when the
 * caller's list has no room; a failed statement answers as any other. */
bool _execSqlAndEnum(sqlite3 *db, const char *sql, Binds binds, char *list, ULONG *size) {
  Stmt stmt = openStmt(db, sql, binds);
  if (stmt == nullptr) return dbFail();
  NameList names(list, size);
  int rc;
  while ((rc = execNext(stmt.get(), sql)) == 1) {
    char name[kNameBufSize] = {};
    size_t len = 0;
    /* The module stores no name this long: the row is the database's fault. */
    if (!getColumnVal(stmt.get(), 0, kColString, name, sizeof name - 1, &len)) return dbFail();
    if (!names.add(name, len)) return false;
  }
  if (rc < 0) return dbFail();
  return names.finish();
}

/* Container key and certificate columns by option bits. */
const char *conColumn(int option) {
  static const char *const cols[] = {"sign_private_key",   "encrypt_private_key", "sign_public_key",
                                     "encrypt_public_key", "sign_cert",           "encrypt_cert"};
  bool encrypt = option & 1;
  if (option & 4) return cols[4 + encrypt];
  return cols[((option & 2) ? 2 : 0) + encrypt];
}

const char *conUpdateSql(int option) {
  static const char *const sql[] = {
      "UPDATE container SET sign_private_key = ? WHERE id = ?",
      "UPDATE container SET encrypt_private_key = ? WHERE id = ?",
      "UPDATE container SET sign_public_key = ? WHERE id = ?",
      "UPDATE container SET encrypt_public_key = ? WHERE id = ?",
      "UPDATE container SET sign_cert = ? WHERE id = ?",
      "UPDATE container SET encrypt_cert = ? WHERE id = ?",
  };
  bool encrypt = option & 1;
  if (option & 4) return sql[4 + encrypt];
  return sql[((option & 2) ? 2 : 0) + encrypt];
}

/* A write inside an existing blob only. */
bool _writeTableBlob(sqlite3 *db, const char *table, int64_t row, const char *column, ULONG offset, const void *data,
                     ULONG length) {
  Blob blob = openBlob(db, table, column, row, BlobAccess::kWrite);
  if (blob == nullptr) return dbFail();
  uint64_t size = static_cast<uint64_t>(getBlobSize(blob.get()));
  if (offset > size || uint64_t{offset} + length > size) {
    LOG_LOG(LOG_ERROR, "off is %d, blob_size is %d, len is %d", static_cast<int>(offset), static_cast<int>(size),
            static_cast<int>(length));
    LOG_LOG(LOG_ERROR, "table_name is %s, column_name is %s", table, column);
    fail(SAR_INVALIDPARAMERR);
    return false;
  }
  bool ok = writeBlob(blob.get(), data, static_cast<int>(offset), static_cast<int>(length));
  return ok || dbFail();
}

/* A keyed connection to an existing device database; null with SAR_DB_ERR
 * (open) or SAR_FAIL (key). */
std::unique_ptr<Connection> openConnection(const char *path, const Passphrase &pass) {
  Db db = openDb(path, false);
  if (db == nullptr) {
    fail(SAR_DB_ERR);
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(std::move(db), path);
  if (!setDbKey(conn->db, pass.text, static_cast<int>(kPassphraseLength))) {
    fail(SAR_FAIL);
    return nullptr;
  }
  return conn;
}

/* ---- Devices in the making ----
 * A device is made under a temporary name in its folder and appears under
 * its own name only when it is complete. The temporary's name,
 * ".skfscm_<name>.creating-XXXXXX", begins with a dot, so that it matches
 * none of the names read as a device, its journal or a device set aside
 * ("skfscm_" first). It is a kelvo::HeldFile (kelvo/held_file.h): its maker
 * holds it locked for the file's whole life, and a temporary that nobody
 * holds is left over from a maker that was stopped, and goes (then its
 * journal) at the next creation. */

constexpr char kTempHead[] = ".skfscm_";
constexpr char kTempMark[] = ".creating-";
constexpr char kJournal[] = "-journal";

/* A temporary's name: the head, a device name, the mark, the six
 * characters of mkstemp. */
bool isTempName(std::string_view name) {
  constexpr size_t kHeadLen = sizeof kTempHead - 1;
  size_t mark = name.rfind(kTempMark);
  if (name.rfind(kTempHead, 0) != 0 || mark == std::string_view::npos) return false;
  std::string_view device = name.substr(kHeadLen, mark - kHeadLen); /* the head ends before any mark */
  return isDevName(device.data(), device.size()) &&
         kelvo::isTemporaryOf(name, name.substr(0, mark + sizeof kTempMark - 1));
}

/* Removes the temporary at `path`, then its journal, under the lock held. */
void removeTemp(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    LOG_LOG(LOG_WARNING, "remove %s failed: %s", path.c_str(), std::strerror(errno));
  std::string journal = path + kJournal;
  if (unlink(journal.c_str()) != 0 && errno != ENOENT)
    LOG_LOG(LOG_WARNING, "remove %s failed: %s", journal.c_str(), std::strerror(errno));
}

/* Removes the temporaries in `prefix` that no maker holds. */
void removeLeftoverTemps(const char *prefix) {
  kelvo::removeUnheldFiles(prefix, isTempName, [](const std::string &path) {
    LOG_LOG(LOG_WARNING, "remove %s, left over by a creation that was stopped", path.c_str());
    removeTemp(path);
  });
}

/* A device's temporary: made and held by make(), removed with its journal
 * by the destructor unless it was moved into place. */
class TempDevice {
 public:
  TempDevice() = default;
  ~TempDevice() {
    if (file_.fd() < 0 || moved_) return;
    /* Both names go while the file is still held, the temporary first as a
     * remover takes them; the holder then has no name left to remove, and
     * only unlocks. */
    removeTemp(file_.path());
    file_.placed();
  }
  TempDevice(const TempDevice &) = delete;
  TempDevice &operator=(const TempDevice &) = delete;

  bool make(const char *prefix, const char *name) {
    std::string file = std::string(kTempHead) + name + kTempMark + "XXXXXX";
    char path[kPathSize];
    if (Path_join(path, sizeof path, prefix, file.c_str(), nullptr) == nullptr) return false;
    if (file_.make(path)) return true;
    LOG_LOG(LOG_ERROR, "create %s failed: %s", path, std::strerror(errno));
    return false;
  }

  /* Moves the temporary to `path` unless a file is there; SAR_DEVICE_EXISTS
   * or SAR_DB_ERR. */
  bool moveTo(const char *path) {
    const char *from = file_.path().c_str();
    int rc = renameat2(AT_FDCWD, from, AT_FDCWD, path, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      /* The file system cannot rename without replacing: link then unlink
       * does the same, the temporary's name left until the unlink. */
      rc = link(from, path);
      if (rc == 0) {
        placed();
        if (unlink(from) != 0) LOG_LOG(LOG_WARNING, "remove %s failed: %s", from, std::strerror(errno));
        return true;
      }
    }
    if (rc == 0) {
      placed();
      return true;
    }
    if (errno == EEXIST) {
      LOG_LOG(LOG_ERROR, "device database %s appeared while it was made", path);
      fail(SAR_DEVICE_EXISTS);
    } else {
      LOG_LOG(LOG_ERROR, "move %s to %s failed: %s", from, path, std::strerror(errno));
      fail(SAR_DB_ERR);
    }
    return false;
  }

  const char *path() const { return file_.path().c_str(); }

 private:
  void placed() {
    moved_ = true;
    file_.placed();
  }

  kelvo::HeldFile file_;
  bool moved_ = false;
};

/* Whether a device database that reads lacks one of its tables or its
 * "SerialNumber" row, as an older build's creation stopped part way left
 * it. False when a look-up fails: that says nothing about the device. */
bool isIncomplete(sqlite3 *db, const char *path) {
  int32_t tables = 0;
  int rc = execAndGet(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?,?,?,?)", kColInt32,
                      &tables, sizeof tables, nullptr,
                      {Bind::text(kTables[0]), Bind::text(kTables[1]), Bind::text(kTables[2]), Bind::text(kTables[3])});
  if (rc != 1) return false;
  if (tables < static_cast<int32_t>(std::size(kTables))) {
    LOG_LOG(LOG_ERROR, "device database %s is incomplete: %d of its %d tables", path, static_cast<int>(tables),
            static_cast<int>(std::size(kTables)));
    return true;
  }
  int32_t rows = 0;
  rc = execAndGet(db, "SELECT count(*) FROM sysparam WHERE name = ?", kColInt32, &rows, sizeof rows, nullptr,
                  {Bind::text("SerialNumber")});
  if (rc != 1 || rows > 0) return false;
  LOG_LOG(LOG_ERROR, "device database %s is incomplete: it has no SerialNumber", path);
  return true;
}

/* What is at a device's path (lstat finds it) when no database can be
 * there, in the words of the connect's record, with the code that the
 * connect has always answered for it: a link to nothing cannot be opened
 * (SAR_UNKNOWNERR), SQLite refuses to open a directory (SAR_DB_ERR). A
 * special file is answered as a directory, before a FIFO's open waits for a
 * writer. No `what` for a regular file or a link to one. */
struct NoFile {
  const char *what = nullptr;
  uint32_t code = SAR_OK;
};

NoFile noFileAt(const char *path) {
  struct stat st = {};
  if (lstat(path, &st) != 0) return {}; /* gone meanwhile: the open says so */
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    if (errno == ENOENT || errno == ELOOP) return {"a symbolic link to nothing", SAR_UNKNOWNERR};
    return {};
  }
  if (S_ISDIR(st.st_mode)) return {"a directory", SAR_DB_ERR};
  if (!S_ISREG(st.st_mode)) return {"a special file", SAR_DB_ERR};
  return {};
}

/* The creation's stop points in the process's environment, read once. */
void stopCreationAt(const char *step) {
  static const char *const wanted = std::getenv("KELVO_SKF_STOP_CREATION");
  if (wanted != nullptr && std::strcmp(wanted, step) == 0) raise(SIGKILL);
}

}  // namespace

CreationSeam creationSeam = stopCreationAt;

/* ---- Name lists ---- */

bool NameList::add(const char *name, size_t len) {
  if (list_ != nullptr) {
    if (uint64_t{pos_} + len + 2 > cap_) {
      fail(SAR_BUFFER_TOO_SMALL);
      return false;
    }
    std::memcpy(list_ + pos_, name, len);
    list_[pos_ + len] = '\0';
  }
  if (len > 0xFFFF) {
    fail(SAR_BUFFER_TOO_SMALL);
    return false;
  }
  pos_ += static_cast<uint32_t>(len) + 1;
  return true;
}

bool NameList::finish() {
  uint32_t total = pos_ == 0 ? 2 : pos_ + 1;
  if (list_ != nullptr) {
    /* add() left room for the final NUL; an empty list still needs two bytes. */
    if (total > cap_) {
      fail(SAR_BUFFER_TOO_SMALL);
      return false;
    }
    if (pos_ == 0)
      list_[1] = '\0', list_[0] = '\0';
    else
      list_[pos_] = '\0';
  }
  *size_ = total;
  return true;
}

/* ---- Files and connections ---- */

Connection *connectionOf(Handle db) {
  auto *conn = static_cast<Connection *>(Handle_value(db, kKindDatabase));
  if (conn == nullptr) fail(SAR_INVALIDHANDLEERR);
  return conn;
}

bool makeDbPath(const char *prefix, const char *name, char *out, size_t size) {
  if (prefix == nullptr || prefix[0] == '\0' || !Path_exists(prefix)) {
    fail(SAR_INVALIDPARAMERR);
    return false;
  }
  char file[kDbFileNameMax + 1];
  int n = std::snprintf(file, sizeof file, "skfscm_%s.db", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof file || Path_join(out, size, prefix, file, nullptr) == nullptr) {
    fail(SAR_FAIL);
    return false;
  }
  return true;
}

int checkDbUnencrypted(const char *path) {
  static const char header[16] = "SQLite format 3"; /* and its NUL */
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_LOG(LOG_ERROR, "open db file %s failed: %d", path, errno);
    return -1;
  }
  char head[16];
  ssize_t n = read(fd, head, sizeof head);
  int error = errno;
  close(fd);
  if (n < 0) {
    LOG_LOG(LOG_ERROR, "read db file %s failed: %d", path, error);
    return -1;
  }
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, header, sizeof head) == 0 ? 1 : 0;
}

bool creatDev(const char *prefix, const char *name) {
  char path[kPathSize];
  if (!makeDbPath(prefix, name, path, sizeof path)) return false;
  if (Path_exists(path)) {
    fail(SAR_DEVICE_EXISTS);
    return false;
  }
  LOG_LOG(LOG_DEBUG, "creat scm device %s -> %s", name, path);
  removeLeftoverTemps(prefix);

  Passphrase pass;
  if (!genDbPasswd(name, &pass)) return false;
  OpenMark mark(path);
  TempDevice temp;
  if (!temp.make(prefix, name)) {
    fail(SAR_DB_ERR);
    return false;
  }
  Db db = openDb(temp.path(), true);
  if (db == nullptr) {
    fail(SAR_DB_ERR);
    return false;
  }
  /* The whole device in one transaction, for speed alone: one journal and
   * one commit, 4 fsyncs, where a commit per statement makes six of each
   * and 24 fsyncs (70 to 100 ms more on a disk whose fsync takes 4 ms, a
   * quarter of a creation). What keeps a device in part out of sight is the
   * temporary: a stop anywhere leaves one that the next creation removes. */
  auto step = [](bool done, const char *what) {
    if (done) creationSeam(what);
    return done;
  };
  bool ok = setDbKey(db.get(), pass.text, static_cast<int>(kPassphraseLength)) &&
            step(execSql(db.get(), "BEGIN IMMEDIATE"), "begin") && createSchema(db.get()) &&
            step(setParam(db.get(), "SerialNumber", name, std::strlen(name)), "SerialNumber") &&
            step(setParam(db.get(), "label", "", 0), "label") && execSql(db.get(), "COMMIT");
  db.reset(); /* closed before the file is checked or moved; an open transaction rolls back */
  if (!ok) {
    fail(SAR_DB_ERR);
    return false;
  }
  creationSeam("closed");
  /* A file that reads as plain (or cannot be read) is refused. */
  if (checkDbUnencrypted(temp.path()) != 0) {
    fail(SAR_UNKNOWNERR);
    return false;
  }
  if (!temp.moveTo(path)) return false;
  creationSeam("moved");
  return true;
}

Handle connectDev(const char *prefix, const char *name) {
  char path[kPathSize];
  if (!makeDbPath(prefix, name, path, sizeof path)) {
    fail(SAR_FAIL);
    return 0;
  }
  if (!Path_exists(path)) {
    fail(SAR_DEVICE_REMOVED);
    return 0;
  }
  NoFile none = noFileAt(path);
  int plain = none.what == nullptr ? checkDbUnencrypted(path) : 0;
  if (plain == 1) none = {"a plain SQLite database", SAR_UNKNOWNERR};
  if (none.what != nullptr) {
    LOG_LOG(LOG_ERROR,
            "device database %s is %s, no device database. It stays where it is; moving it away starts a new device",
            path, none.what);
    fail(none.code);
    return 0;
  }
  if (plain != 0) { /* it cannot be opened or read: logged */
    fail(SAR_UNKNOWNERR);
    return 0;
  }
  LOG_LOG(LOG_DEBUG, "connecting database %s -> %s", name, path);
  Passphrase pass;
  if (!genDbPasswd(name, &pass)) return 0;
  std::unique_ptr<Connection> conn = openConnection(path, pass);
  if (conn == nullptr) return 0;
  int code = SQLITE_OK;
  FirstRead read = firstRead(conn->db, &code);
  if (read != FirstRead::kRead)
    LOG_LOG(LOG_ERROR, "first read of device database %s failed: %s", path,
            code == SQLITE_OK ? "shorter than one page" : _dbErrMsg(code));
  if (read == FirstRead::kSuspect) {
    /* The check wants this process's connections to the file closed. A file
     * it does not find damaged is connected as before. */
    conn.reset();
    if (checkDevice(path, pass.text, static_cast<int>(kPassphraseLength)) == DeviceState::kDamaged) {
      fail(SAR_DB_DAMAGED);
      return 0;
    }
    conn = openConnection(path, pass);
    if (conn == nullptr) return 0;
  }
  if (read == FirstRead::kRead && isIncomplete(conn->db, path)) {
    fail(SAR_DB_INCOMPLETE);
    return 0;
  }
  /* The look-ups of that check read the schema's and sysparam's pages: one
   * that met a damaged page answers as any later call would. */
  if (read == FirstRead::kRead && lastCallFoundDamage()) {
    fail(SAR_DB_DAMAGED);
    return 0;
  }
  Handle h = Handle_new(
      conn.get(), [](void *c) { std::unique_ptr<Connection>(static_cast<Connection *>(c)); }, nullptr, kKindDatabase);
  if (h == 0) {
    fail(SAR_FAIL);
    return 0;
  }
  (void)conn.release(); /* owned by the handle table now */
  return h;
}

bool enumDev(const char *prefix, char *list, ULONG *size) {
  PathIter *it = Path_iter(prefix);
  if (it == nullptr) {
    fail(SAR_FAIL);
    return false;
  }
  NameList names(list, size);
  static const char kHead[] = "skfscm_";
  constexpr size_t kHeadLen = sizeof kHead - 1;
  bool ok = true;
  while (const char *entry = PathIter_next(it)) {
    /* The part from the first "." on must be exactly ".db". */
    const char *dot = std::strchr(entry, '.');
    if (dot == nullptr || std::strcmp(dot, ".db") != 0 || std::strncmp(entry, kHead, kHeadLen) != 0) continue;
    const char *dev = entry + kHeadLen;
    size_t len = static_cast<size_t>(dot - dev);
    if (!isDevName(dev, len)) continue;
    if (!names.add(dev, len)) {
      ok = false;
      break;
    }
  }
  PathIter_close(it);
  return ok && names.finish();
}

/* Device names: 1 to 31 ASCII letters or digits. */
bool isDevName(const char *name, size_t len) {
  if (len == 0 || len > 31) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

/* ---- Applications ---- */

Lookup findApp(Handle db, const char *name, int *id) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return Lookup::kFailed;
  return queryInt(c->db, "SELECT id FROM application WHERE app_name = ?", {Bind::text(name)}, id);
}

bool creatApp(Handle db, const AppRecord &r) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  return execSql(c->db,
                 "INSERT INTO application (app_name,admin_pin,admin_pin_retry_count,admin_pin_error_count,user_pin,"
                 "user_pin_retry_count,user_pin_error_count,create_file_rights,lock) VALUES (?,?,?,?,?,?,?,?,?)",
                 {Bind::text(r.name), Bind::text(r.adminPin), Bind::integer(r.adminRetry), Bind::integer(0),
                  Bind::text(r.userPin), Bind::integer(r.userRetry), Bind::integer(0),
                  Bind::integer(r.createFileRights), Bind::integer(0)}) ||
         dbFail();
}

bool removeApp(Handle db, const char *name) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  int id = requiredInt(c->db, "SELECT id FROM application WHERE app_name = ?", {Bind::text(name)},
                       SAR_APPLICATION_NOT_EXISTS);
  if (id < 0) return false;
  /* Containers and files first; their results do not stop the removal. */
  execSql(c->db, "DELETE FROM container WHERE app_id = ?", {Bind::integer(id)});
  execSql(c->db, "DELETE FROM file WHERE app_id = ?", {Bind::integer(id)});
  return execSql(c->db, "DELETE FROM application WHERE id = ?", {Bind::integer(id)}) || dbFail();
}

bool enumApp(Handle db, char *list, ULONG *size) {
  Connection *c = connectionOf(db);
  return c && _execSqlAndEnum(c->db, "SELECT app_name FROM application", {}, list, size);
}

bool getAppPinInfo(Handle db, int id, ULONG pinType, PinInfo *out) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  const char *sql =
      pinType == kAdminPin
          ? "SELECT admin_pin,admin_pin_retry_count,admin_pin_error_count,lock FROM application WHERE id = ?"
          : "SELECT user_pin,user_pin_retry_count,user_pin_error_count,lock FROM application WHERE id = ?";
  std::memset(out, 0, sizeof *out);
  Stmt stmt = openStmt(c->db, sql, {Bind::integer(id)});
  if (stmt == nullptr) return dbFail();
  int rc = execNext(stmt.get(), sql);
  bool ok = rc == 1 && getColumnVal(stmt.get(), 0, kColString, out->pin, kPinLength, nullptr) &&
            getColumnVal(stmt.get(), 1, kColInt32, &out->retryCount, sizeof out->retryCount, nullptr) &&
            getColumnVal(stmt.get(), 2, kColInt32, &out->errorCount, sizeof out->errorCount, nullptr) &&
            getColumnVal(stmt.get(), 3, kColInt32, &out->lock, sizeof out->lock, nullptr);
  if (!ok) {
    OPENSSL_cleanse(out->pin, sizeof out->pin);
    if (rc == 0)
      fail(SAR_APPLICATION_NOT_EXISTS);
    else
      dbFail();
  }
  return ok;
}

bool setAppPinInfo(Handle db, int id, ULONG pinType, const char *pin, int retryCount, int errorCount, int lock) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  const char *sql = pinType == kAdminPin
                        ? "UPDATE application SET admin_pin = ?,admin_pin_retry_count = ?,admin_pin_error_count = ?,"
                          "lock = ? WHERE id = ?"
                        : "UPDATE application SET user_pin = ?,user_pin_retry_count = ?,user_pin_error_count = ?,"
                          "lock = ? WHERE id = ?";
  return execSql(c->db, sql,
                 {Bind::text(pin), Bind::integer(retryCount), Bind::integer(errorCount), Bind::integer(lock),
                  Bind::integer(id)}) ||
         dbFail();
}

/* ---- PIN counting ---- */

PinTransaction::PinTransaction(Handle db) : conn_(connectionOf(db)) {
  if (conn_ == nullptr) return;
  guard_ = std::unique_lock<std::mutex>(conn_->pinMutex);
  open_ = execSql(conn_->db, "BEGIN IMMEDIATE");
  if (!open_) dbFail();
}

PinTransaction::~PinTransaction() { commit(); }

bool PinTransaction::commit() {
  if (!open_) return false;
  open_ = false;
  if (execSql(conn_->db, "COMMIT")) return true;
  dbFail(); /* the COMMIT's code, before the ROLLBACK's call */
  execSql(conn_->db, "ROLLBACK");
  return false;
}

bool countPinFailure(Handle db, int id, ULONG pinType, int *limit, int *errors) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  const char *sql = roleSql(pinType).countFailure;
  Stmt stmt = openStmt(c->db, sql, {Bind::integer(id)});
  if (stmt == nullptr) return dbFail();
  bool ok = execNext(stmt.get(), sql) == 1 && getColumnVal(stmt.get(), 0, kColInt32, limit, sizeof *limit, nullptr) &&
            getColumnVal(stmt.get(), 1, kColInt32, errors, sizeof *errors, nullptr);
  /* Run the statement to its end so that its change is complete. */
  while (ok && execNext(stmt.get(), sql) == 1) {
  }
  return ok || dbFail();
}

bool resetPinErrors(Handle db, int id, ULONG pinType) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, roleSql(pinType).resetErrors, {Bind::integer(id)}) || dbFail());
}

bool setPin(Handle db, int id, ULONG pinType, const char *pin) {
  Connection *c = connectionOf(db);
  return c &&
         (execSql(c->db, roleSql(pinType).setPin, {Bind::text(std::string_view(pin, kPinLength)), Bind::integer(id)}) ||
          dbFail());
}

bool unblockUserPin(Handle db, int id, const char *pin, int retryLimit) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db,
                       "UPDATE application SET user_pin = ?, user_pin_retry_count = ?, user_pin_error_count = 0, "
                       "lock = lock & ~1 WHERE id = ?",
                       {Bind::text(std::string_view(pin, kPinLength)), Bind::integer(retryLimit), Bind::integer(id)}) ||
               dbFail());
}

bool getAppPerm(Handle db, int id, ULONG *rights) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  int v = requiredInt(c->db, "SELECT create_file_rights FROM application WHERE id = ?", {Bind::integer(id)},
                      SAR_APPLICATION_NOT_EXISTS);
  if (v < 0) return false;
  *rights = static_cast<ULONG>(v);
  return true;
}

/* ---- Containers ---- */

Lookup findCon(Handle db, const char *name, int appId, int *id) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return Lookup::kFailed;
  return queryInt(c->db, "SELECT id FROM container WHERE container_name = ? AND app_id = ?",
                  {Bind::text(name), Bind::integer(appId)}, id);
}

bool creatCon(Handle db, const char *name, int appId) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, "INSERT INTO container (app_id,container_name,container_type) VALUES (?,?,0)",
                       {Bind::integer(appId), Bind::text(name)}) ||
               dbFail());
}

bool removeCon(Handle db, int appId, const char *name) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, "DELETE FROM container WHERE container_name = ? AND app_id = ?",
                       {Bind::text(name), Bind::integer(appId)}) ||
               dbFail());
}

bool enumCon(Handle db, int appId, char *list, ULONG *size) {
  Connection *c = connectionOf(db);
  return c && _execSqlAndEnum(c->db, "SELECT container_name FROM container WHERE app_id = ?", {Bind::integer(appId)},
                              list, size);
}

bool setConType(Handle db, int id, int type) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, "UPDATE container SET container_type = ? WHERE id = ?",
                       {Bind::integer(type), Bind::integer(id)}) ||
               dbFail());
}

int getConType(Handle db, int id) {
  Connection *c = connectionOf(db);
  return c ? requiredInt(c->db, "SELECT container_type FROM container WHERE id = ?", {Bind::integer(id)}, SAR_FAIL)
           : -1;
}

bool importConData(Handle db, int id, int option, const void *data, size_t length) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, conUpdateSql(option), {Bind::blob(data, length), Bind::integer(id)}) || dbFail());
}

bool exportConData(Handle db, int id, int option, void *buffer, ULONG *length) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  Blob blob = openBlob(c->db, "container", conColumn(option), id, BlobAccess::kRead);
  if (blob == nullptr) return dbFail();
  int size = getBlobSize(blob.get());
  bool ok = false;
  if (size <= 0) {
    fail(SAR_FAIL);
  } else if (static_cast<ULONG>(size) > *length) {
    fail(SAR_BUFFER_TOO_SMALL);
  } else if (readBlob(blob.get(), buffer, 0, size) != size) {
    dbFail();
  } else {
    *length = static_cast<ULONG>(size);
    ok = true;
  }
  return ok;
}

/* ---- Files ---- */

Lookup findFile(Handle db, const char *name, int appId, int *id) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return Lookup::kFailed;
  return queryInt(c->db, "SELECT id FROM file WHERE file_name = ? AND app_id = ?",
                  {Bind::text(name), Bind::integer(appId)}, id);
}

bool creatFile(Handle db, const char *name, int appId, ULONG size, ULONG readRights, ULONG writeRights) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db,
                       "INSERT INTO file (app_id,file_name,file_size,read_rights,write_rights,file_data) "
                       "VALUES (?,?,?,?,?,zeroblob(?))",
                       {Bind::integer(appId), Bind::text(name), Bind::integer(size), Bind::integer(readRights),
                        Bind::integer(writeRights), Bind::integer(size)}) ||
               dbFail());
}

bool removeFile(Handle db, int appId, const char *name) {
  Connection *c = connectionOf(db);
  return c && (execSql(c->db, "DELETE FROM file WHERE file_name = ? AND app_id = ?",
                       {Bind::text(name), Bind::integer(appId)}) ||
               dbFail());
}

bool enumFile(Handle db, int appId, char *list, ULONG *size) {
  Connection *c = connectionOf(db);
  return c && _execSqlAndEnum(c->db, "SELECT file_name FROM file WHERE app_id = ?", {Bind::integer(appId)}, list, size);
}

Lookup fileRow(Handle db, int appId, const char *name, FileRow *row) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return Lookup::kFailed;
  const char *sql = "SELECT id,file_size,read_rights,write_rights FROM file WHERE app_id = ? AND file_name = ?";
  Stmt stmt = openStmt(c->db, sql, {Bind::integer(appId), Bind::text(name)});
  if (stmt == nullptr) {
    dbFail();
    return Lookup::kFailed;
  }
  int rc = execNext(stmt.get(), sql);
  int32_t v[4] = {};
  bool ok = rc == 1;
  for (int i = 0; ok && i < 4; ++i) ok = getColumnVal(stmt.get(), i, kColInt32, &v[i], sizeof v[i], nullptr);
  if (rc == 0) return Lookup::kAbsent;
  if (!ok) {
    dbFail();
    return Lookup::kFailed;
  }
  row->id = v[0];
  row->size = static_cast<ULONG>(v[1]);
  row->readRights = static_cast<ULONG>(v[2]);
  row->writeRights = static_cast<ULONG>(v[3]);
  return Lookup::kFound;
}

bool getFileInfo(Handle db, int appId, const char *name, FILEATTRIBUTE *attribute) {
  FileRow row = {};
  if (mustExist(fileRow(db, appId, name, &row)) != SAR_OK) return false;
  std::memset(attribute->FileName, 0, sizeof attribute->FileName);
  std::strncpy(reinterpret_cast<char *>(attribute->FileName), name, sizeof attribute->FileName - 1);
  attribute->FileSize = row.size;
  attribute->ReadRights = row.readRights;
  attribute->WriteRights = row.writeRights;
  return true;
}

int64_t readFile(Handle db, int id, ULONG offset, void *buffer, ULONG length) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return -1;
  Blob blob = openBlob(c->db, "file", "file_data", id, BlobAccess::kRead);
  if (blob == nullptr) {
    dbFail();
    return -1;
  }
  uint64_t size = static_cast<uint64_t>(getBlobSize(blob.get()));
  int64_t result;
  if (offset > size) {
    fail(SAR_INVALIDPARAMERR);
    result = -1;
  } else {
    uint64_t n = std::min<uint64_t>(size - offset, length);
    result = readBlob(blob.get(), buffer, static_cast<int>(offset), static_cast<int>(n));
    if (result < 0) dbFail();
  }
  return result;
}

bool writeFile(Handle db, int id, ULONG offset, const void *data, ULONG length) {
  Connection *c = connectionOf(db);
  return c && _writeTableBlob(c->db, "file", id, "file_data", offset, data, length);
}

/* ---- Device parameters ---- */

bool getSysParam(Handle db, const char *name, void *buffer, size_t *length) {
  Connection *c = connectionOf(db);
  if (c == nullptr) return false;
  int rc = execAndGet(c->db, "SELECT value FROM sysparam WHERE name = ?", kColBlob, buffer, *length, length,
                      {Bind::text(name)});
  if (rc == 1) return true;
  if (rc == -1) return dbFail();
  fail(rc == 0 ? SAR_FAIL : SAR_BUFFER_TOO_SMALL);
  return false;
}

bool setSysParam(Handle db, const char *name, const void *value, size_t length) {
  Connection *c = connectionOf(db);
  return c && (setParam(c->db, name, value, length) || dbFail());
}

}  // namespace skf::db
