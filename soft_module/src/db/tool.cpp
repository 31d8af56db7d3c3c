/* The SQLite wrapper: connections, bound statements, columns and blobs. */
#include "db/tool.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "db/page_cipher.h"
#include "mox/common/util/log_manager.h"
#include "sqlite3.h"

namespace skf::db {

// Maps an SQLite primary result code to a fixed message. Codes are matched exactly and not masked
// to their low byte, so an extended code such as SQLITE_IOERR_READ falls to the default "unknown
// db error"; 100 and 101 are the ROW and DONE results of sqlite3_step.
const char *_dbErrMsg(int code) {
  switch (code) {
    case 1: return "Generic error";
    case 2: return "Internal logic error in SQLite";
    case 3: return "Access permission denied";
    case 4: return "Callback routine requested an abort";
    case 5: return "The database file is locked";
    case 6: return "A table in the database is locked";
    case 7: return "A malloc() failed";
    case 8: return "Attempt to write a readonly database";
    case 9: return "Operation terminated by sqlite3_interrupt()";
    case 10: return "Some kind of disk I/O error occurred";
    case 11: return "The database disk image is malformed";
    case 12: return "Unknown opcode in sqlite3_file_control()";
    case 13: return "Insertion failed because database is full";
    case 14: return "Unable to open the database file";
    case 15: return "Database lock protocol error";
    case 16: return "Internal use only";
    case 17: return "The database schema changed";
    case 18: return "String or BLOB exceeds handle_size limit";
    case 19: return "Abort due to constraint violation";
    case 20: return "Data type mismatch";
    case 21: return "Library used incorrectly";
    case 22: return "Uses OS features not supported on host";
    case 23: return "Authorization denied";
    case 24: return "Not used";
    case 25: return "2nd parameter to sqlite3_bind out of range";
    case 26: return "File opened that is not a database file";
    case 27: return "Notifications from sqlite3_log()";
    case 28: return "Warnings from sqlite3_log()";
    case 100: return "sqlite3_step() has another row ready";
    case 101: return "sqlite3_step() has finished executing";
    default: return "unknown db error";
  }
}

namespace {

// Each connection retries a locked database file for up to 3000 ms before a call returns
// SQLITE_BUSY, so a short write lock held by another process or connection does not fail a
// statement at once.
constexpr int kBusyTimeoutMs = 3000;

/* See lastCallFoundDamage. */
thread_local bool t_damage = false;

/* Notes what one SQLite call found: its result `rc`, with the provider's
 * count of failures taken right before the call. */
int noted(int rc, uint64_t failuresBefore, sqlite3 *db) {
  // Damage means SQLITE_CORRUPT in the low byte (so extended CORRUPT codes count too) while the
  // provider's failure count did not move during the call; a CORRUPT caused by a failed allocation
  // or OpenSSL call is not damage. Every noted call overwrites the flag, so it describes only the
  // latest call on this thread.
  t_damage = (rc & 0xFF) == SQLITE_CORRUPT && providerFailures() == failuresBefore;
  if (!t_damage) return rc;
  // Blob reads and writes pass no connection, so their damage is logged without the file's path.
  const char *path = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  if (path != nullptr)
    LOG_LOG(LOG_ERROR, "device database %s is damaged: a page read from it is not as it was written", path);
  else
    LOG_LOG(LOG_ERROR, "a device database is damaged: a page read from it is not as it was written");
  return rc;
}

const char *typeName(ColumnType t) {
  static const char *const names[] = {"int32", "int64", "string", "unicode string", "double", "float", "blob"};
  // The table is indexed by the ColumnType value, so its order must follow the enum up to
  // kColBlob; anything outside gives "unknown".
  return t >= 0 && t <= kColBlob ? names[t] : "unknown";
}

const char *storageName(int cls) {
  switch (cls) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

/* Logs a mismatch between the column's storage class and the requested type;
 * the value is still read with SQLite's conversion. */
void _assertColumnType(sqlite3_stmt *stmt, int col, ColumnType type) {
  int cls = sqlite3_column_type(stmt, col);
  // Integer and float widths are not told apart, only storage classes; a NULL column never fits,
  // so reading a NULL logs a mismatch for any requested type.
  bool fits = (cls == SQLITE_INTEGER && (type == kColInt32 || type == kColInt64)) ||
              (cls == SQLITE_FLOAT && (type == kColDouble || type == kColFloat)) ||
              (cls == SQLITE_TEXT && (type == kColString || type == kColUnicode)) ||
              (cls == SQLITE_BLOB && type == kColBlob);
  if (!fits) {
    const char *decl = sqlite3_column_decltype(stmt, col);
    const char *name = sqlite3_column_name(stmt, col);
    LOG_LOG(LOG_ERROR, "column type %s != %s, decltype: %s, column name: %s", storageName(cls), typeName(type),
            decl ? decl : "null", name ? name : "null");
  }
}

bool bindAll(sqlite3_stmt *stmt, Binds binds) {
  // The check is against kMaxBinds; a list over it binds nothing and fails the statement.
  if (!LOG_ASSERT(binds.size() <= kMaxBinds, "too many bound blobs: %d", static_cast<int>(binds.size()))) return false;
  // SQLite numbers parameters from 1, so the counter is incremented before each bind: the first
  // Bind goes to ?1.
  int i = 0;
  for (const Bind &b : binds) {
    ++i;
    int rc;
    switch (b.kind) {
      case Bind::kText:
        // A text bind with no data binds an empty string, not NULL. SQLITE_STATIC means SQLite
        // does not copy the bytes, so every bound buffer must stay alive until the statement is
        // finished.
        rc = sqlite3_bind_text64(stmt, i, static_cast<const char *>(b.data ? b.data : ""),
                                 static_cast<sqlite3_uint64>(b.n), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Bind::kInt: rc = sqlite3_bind_int64(stmt, i, b.n); break;
      default:
        /* A zero-length blob is bound as an empty blob, not NULL. */
        rc = b.n == 0 ? sqlite3_bind_zeroblob(stmt, i, 0)
                      : sqlite3_bind_blob64(stmt, i, b.data, static_cast<sqlite3_uint64>(b.n), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) {
      LOG_LOG(LOG_ERROR, "sqlite3_bind_blob static at %dth column error: %s", i, _dbErrMsg(rc));
      return false;
    }
  }
  return true;
}

/* What a statement does, in a few words for the log: its first keyword and
 * the table it names ("create table application", "update file", "select
 * from sysparam", "begin"). A statement's text is never logged, not even a
 * fixed one: the application table's definition holds the default PIN. */
class Purpose {
 public:
  // Example: "INSERT INTO file (app_id, ...)" gives verb "insert", then the words are scanned to
  // "into" and the next word is taken, logging "insert into file"; "UPDATE application SET ..."
  // takes the word after the verb, "update application"; "BEGIN IMMEDIATE" logs just "begin".
  explicit Purpose(const char *sql) {
    std::string_view s(sql);
    size_t pos = 0;
    std::string_view verb = word(s, &pos);
    for (const Form &f : kForms) {
      if (!sameWord(verb, f.verb)) continue;
      std::string_view table;
      if (f.before == nullptr) {
        table = word(s, &pos);
      } else if (f.before[0] != '\0') {
        // When the keyword never appears, this loop consumes every word and the table stays empty,
        // so only the label is logged.
        for (std::string_view w = word(s, &pos); !w.empty(); w = word(s, &pos))
          if (sameWord(w, f.before)) {
            table = word(s, &pos);
            break;
          }
      }
      // A table word longer than 32 characters is dropped so that label, space and table always
      // fit the 64-byte text.
      if (table.size() > kTableMax) table = {};
      std::snprintf(text_, sizeof text_, "%s%s%.*s", f.label, table.empty() ? "" : " ", static_cast<int>(table.size()),
                    table.data());
      return;
    }
    // A statement whose first word is in no form is logged only as "statement".
    std::snprintf(text_, sizeof text_, "statement");
  }
  const char *text() const { return text_; }

 private:
  /* A statement's keyword; the word the table follows (null: the next
   * word; empty: no table); the words logged. */
  struct Form {
    const char *verb;
    const char *before;
    const char *label;
  };
  static constexpr Form kForms[] = {
      {"create", "table", "create table"},
      {"insert", "into", "insert into"},
      {"delete", "from", "delete from"},
      {"select", "from", "select from"},
      {"update", nullptr, "update"},
      {"pragma", nullptr, "pragma"},
      {"begin", "", "begin"},
      {"commit", "", "commit"},
      {"rollback", "", "rollback"},
  };
  static constexpr size_t kTableMax = 32;

  static bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
  /* The next run of letters, digits and '_' from *pos on. */
  static std::string_view word(std::string_view s, size_t *pos) {
    // Skips any run of other characters first; at the end of the text it returns an empty view,
    // which ends the keyword scan.
    size_t i = *pos;
    while (i < s.size() && !wordChar(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && wordChar(s[i])) ++i;
    *pos = i;
    return s.substr(start, i - start);
  }
  static bool sameWord(std::string_view w, const char *lower) {
    // `lower` must be lowercase: only the statement's word is folded, so "Insert" matches "insert"
    // but never the reverse.
    size_t n = std::strlen(lower);
    if (w.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(w[i])) != lower[i]) return false;
    return true;
  }

  char text_[64] = {};
};

/* SQLite's message on a failed statement, unless it quotes the statement's
 * own text (a syntax error names the token it stopped at). */
const char *errorOf(sqlite3 *db) {
  const char *msg = sqlite3_errmsg(db);
  // Syntax errors begin with "near " or "unrecognized token" and quote a piece of the statement,
  // which could hold the default PIN; for them the generic message of the error code is logged
  // instead.
  if (std::strncmp(msg, "near ", 5) == 0 || std::strncmp(msg, "unrecognized token", 18) == 0)
    return _dbErrMsg(sqlite3_errcode(db));
  return msg;
}

Db openWith(const char *path, int flags) {
  sqlite3 *raw = nullptr;
  // The connection is owned by `opened` from here on, so every early return below closes it.
  int rc = sqlite3_open_v2(path, &raw, flags, nullptr);
  /* A failed open may still give a connection, which must be closed; it is
   * closed without the record closeDb writes, as nothing was opened. */
  std::unique_ptr<sqlite3, Closer<sqlite3_close_v2>> opened(raw);
  if (rc != SQLITE_OK) {
    Log_log(LOG_ERROR, __FILE__, __LINE__, "_openDbHandle", "open sqlite3 error: %s", _dbErrMsg(rc));
    return nullptr;
  }
  if (sqlite3_busy_timeout(opened.get(), kBusyTimeoutMs) != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "set sqlite3 busy timeout 3000 failed: %s", sqlite3_errmsg(opened.get()));
    return nullptr;
  }
  return Db(opened.release());
}

}  // namespace

bool lastCallFoundDamage() { return t_damage; }

Db openDb(const char *path, bool create) {
  // SQLITE_OPEN_FULLMUTEX gives the serialized mode that lets one Connection be shared by several
  // threads; without `create` a missing file fails the open.
  return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0));
}

Db openDbReadOnly(const char *path) { return openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX); }

// The key must be set before the first statement reads a page; a failure is logged with SQLite's
// message and reported as false.
bool setDbKey(sqlite3 *db, const char *passphrase, int length) {
  if (sqlite3_key(db, passphrase, length) != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "set db key failed: %s", sqlite3_errmsg(db));
    return false;
  }
  return true;
}

void closeDb(sqlite3 *db) {
  if (db == nullptr) return;
  LOG_LOG(LOG_DEBUG, "closing database...");
  // sqlite3_close_v2 does not fail on statements or blobs still open: it defers the close until
  // they are finalized.
  int rc = sqlite3_close_v2(db);
  LOG_ASSERT(rc == SQLITE_OK, "close db failed: %s", _dbErrMsg(rc));
}

Stmt openStmt(sqlite3 *db, const char *sql, Binds binds) {
  if (binds.size() > 0) LOG_LOG(LOG_DEBUG, "make sql: %s", sql);
  sqlite3_stmt *raw = nullptr;
  // The count is taken before preparing because preparing can read schema pages, and noted
  // compares it afterwards to tell damage from a provider failure. A failed prepare or bind
  // returns null, and `stmt` finalizes whatever was made.
  const uint64_t failures = providerFailures();
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (noted(rc, failures, db) != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "sqlite3_prepare_v2 %s failed: %s", Purpose(sql).text(), errorOf(db));
    return nullptr;
  }
  if (!bindAll(stmt.get(), binds)) return nullptr;
  return stmt;
}

int execNext(sqlite3_stmt *stmt, const char *sql) {
  const uint64_t failures = providerFailures();
  // Results: 1 a row is ready, 0 the statement is done, -1 any error, logged by its code and by
  // the statement's purpose.
  int rc = noted(sqlite3_step(stmt), failures, sqlite3_db_handle(stmt));
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  LOG_LOG(LOG_ERROR, "sqlite3_step error: %s", _dbErrMsg(rc));
  LOG_LOG(LOG_ERROR, "exec %s failed: %s", Purpose(sql).text(), errorOf(sqlite3_db_handle(stmt)));
  return -1;
}

void closeStmt(sqlite3_stmt *stmt) {
  if (stmt == nullptr) return;
  /* sqlite3_finalize repeats the last step's error; only misuse matters here. */
  int rc = sqlite3_finalize(stmt);
  LOG_ASSERT(rc != SQLITE_MISUSE, "sqlite3_finalize failed: %s", _dbErrMsg(rc));
}

bool execSql(sqlite3 *db, const char *sql, Binds binds) {
  Stmt stmt = openStmt(db, sql, binds);
  // Steps once only: enough for statements that return no rows; for a query only the first row is
  // reached.
  return stmt != nullptr && execNext(stmt.get(), sql) >= 0;
}

// Results: 1 the first column of the first row copied, 0 no row (also logged), -1 the statement
// failed or has no column, -2 the value is larger than `cap`.
int execAndGet(sqlite3 *db, const char *sql, ColumnType type, void *out, size_t cap, size_t *outLen, Binds binds) {
  Stmt stmt = openStmt(db, sql, binds);
  if (stmt == nullptr) return -1;
  int rc = execNext(stmt.get(), sql);
  if (rc == 0) {
    LOG_LOG(LOG_ERROR, "no result after exec %s", Purpose(sql).text());
    return 0;
  }
  if (rc < 0) return -1;
  if (sqlite3_column_count(stmt.get()) < 1) {
    LOG_LOG(LOG_ERROR, "no column found after exec %s", Purpose(sql).text());
    return -1;
  }
  return getColumnVal(stmt.get(), 0, type, out, cap, outLen) ? 1 : -2;
}

bool getColumnVal(sqlite3_stmt *stmt, int col, ColumnType type, void *out, size_t cap, size_t *outLen) {
  _assertColumnType(stmt, col, type);
  size_t n = 0;
  const void *src = nullptr;
  int32_t i32;
  int64_t i64;
  double f64;
  float f32;
  switch (type) {
    // Fixed-size types always produce 4 or 8 bytes, so `cap` must be at least that; SQLite
    // converts other storage classes, e.g. TEXT "abc" read as kColInt32 gives 0 after the mismatch
    // is logged.
    case kColInt32: i32 = sqlite3_column_int(stmt, col), src = &i32, n = 4; break;
    case kColInt64: i64 = sqlite3_column_int64(stmt, col), src = &i64, n = 8; break;
    case kColDouble: f64 = sqlite3_column_double(stmt, col), src = &f64, n = 8; break;
    case kColFloat: f32 = static_cast<float>(sqlite3_column_double(stmt, col)), src = &f32, n = 4; break;
    case kColString:
      // Text is copied without a terminating NUL; `outLen` is its byte count, so a caller needing
      // a C string must leave room and terminate it.
      src = sqlite3_column_text(stmt, col);
      n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      break;
    case kColUnicode:
      src = sqlite3_column_text16(stmt, col);
      n = static_cast<size_t>(sqlite3_column_bytes16(stmt, col));
      break;
    case kColBlob:
      src = sqlite3_column_blob(stmt, col);
      n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      break;
  }
  /* Every copy is bounded by the caller's buffer: a longer value is refused. */
  if (n > cap) {
    LOG_LOG(LOG_ERROR, "column %d holds %zu bytes, buffer has %zu", col, n, cap);
    return false;
  }
  // A NULL or empty column copies nothing and reports a length of 0.
  if (n > 0 && src != nullptr) std::memcpy(out, src, n);
  if (outLen != nullptr) *outLen = n;
  return true;
}

Blob openBlob(sqlite3 *db, const char *table, const char *column, int64_t row, BlobAccess access) {
  sqlite3_blob *raw = nullptr;
  const uint64_t failures = providerFailures();
  // `row` is the rowid; kWrite opens the blob read-write. Its size is fixed by the row, so writes
  // through it cannot grow the value.
  int rc = sqlite3_blob_open(db, "main", table, column, row, access == BlobAccess::kWrite ? 1 : 0, &raw);
  Blob blob(raw);
  if (noted(rc, failures, db) != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "sqlite3_blob_open db[main], table[%s], column[%s], row[%d] error: %s", table, column,
            static_cast<int>(row), sqlite3_errmsg(db));
    return nullptr;
  }
  return blob;
}

int getBlobSize(sqlite3_blob *blob) { return sqlite3_blob_bytes(blob); }

int readBlob(sqlite3_blob *blob, void *buffer, int offset, int length) {
  // A zero-length read returns before any SQLite call, so the damage flag keeps the previous
  // call's finding. sqlite3_blob_read fails when offset plus length passes the blob's size.
  if (length == 0) return 0;
  const uint64_t failures = providerFailures();
  int rc = noted(sqlite3_blob_read(blob, buffer, length, offset), failures, nullptr);
  if (rc != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "sqlite3_blob_read from offset:%d len:%d, error:%s", offset, length, _dbErrMsg(rc));
    return -1;
  }
  return length;
}

bool writeBlob(sqlite3_blob *blob, const void *data, int offset, int length) {
  // As for reading, an empty write touches nothing; a range past the blob's end fails with an
  // error instead of growing it.
  if (length == 0) return true;
  const uint64_t failures = providerFailures();
  int rc = noted(sqlite3_blob_write(blob, data, length, offset), failures, nullptr);
  if (rc != SQLITE_OK) {
    LOG_LOG(LOG_ERROR, "sqlite3_blob_write offset:%d len:%d error:%s", offset, length, _dbErrMsg(rc));
    return false;
  }
  return true;
}

void closeBlob(sqlite3_blob *blob) {
  if (blob == nullptr) return;
  // Null blobs from failed opens are ignored above; a failed close is only logged.
  int rc = sqlite3_blob_close(blob);
  LOG_ASSERT(rc == SQLITE_OK, "sqlite3_blob_close failed: %s", _dbErrMsg(rc));
}

}  // namespace skf::db
