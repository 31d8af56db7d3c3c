/*
 * The module's SQLite wrapper: connections, statements with bound values,
 * the column reader and incremental blob I/O. Every statement is a fixed
 * text; every value is a bound parameter, never pasted into the text.
 *
 * Error rule of this wrapper: failures are logged and reported by the
 * results only; the per-thread code is left to its callers
 * (db/middleware.h). A failing statement is logged by what it does (its
 * keyword and table, "exec create table application failed"), never by its
 * text or a bound value: the application table's definition holds the
 * default PIN.
 */
#ifndef KELVO_SKF_DB_TOOL_H
#define KELVO_SKF_DB_TOOL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace skf::db {

/* A value bound to one parameter of a statement. */
struct Bind {
  enum Kind { kText, kInt, kBlob } kind;
  const void *data; /* text or blob bytes */
  int64_t n;        /* byte length of text/blob, or the integer */

  static Bind text(std::string_view s) { return {kText, s.data(), static_cast<int64_t>(s.size())}; }
  static Bind integer(int64_t v) { return {kInt, nullptr, v}; }
  static Bind blob(const void *p, size_t len) { return {kBlob, p, static_cast<int64_t>(len)}; }
};
using Binds = std::initializer_list<Bind>;

/* Most values one statement binds. */
constexpr size_t kMaxBinds = 16;

/* Type codes of the column reader (getColumnVal). */
enum ColumnType : int {
  kColInt32 = 0,   /* 4 bytes */
  kColInt64 = 1,   /* 8 bytes */
  kColString = 2,  /* the text's bytes, no terminator */
  kColUnicode = 3, /* UTF-16 bytes, no terminator */
  kColDouble = 4,  /* 8 bytes */
  kColFloat = 5,   /* 4 bytes */
  kColBlob = 6,    /* all the blob's bytes */
};

/* Result text of an SQLite code, for log records. */
const char *_dbErrMsg(int code);

/* Whether the last SQLite call of this wrapper on the calling thread (a
 * prepare, step, blob open, blob read or blob write) found the database
 * damaged: SQLITE_CORRUPT while the page-cipher provider failed no
 * operation (db/page_cipher.h). A page the provider could not process
 * reads as SQLITE_CORRUPT too, and is no damage. Each of those calls sets
 * it anew, so that it speaks of the call that just failed; a damaged call
 * writes one record that says so. */
bool lastCallFoundDamage();

/* ---- Owning holders ----
 * Connections, statements and blobs are held in these std::unique_ptr types
 * and released by their close function on every path; nothing of the module
 * closes one by hand. The close functions log what SQLite reports: a failed
 * close of a connection or blob, a misused statement. */
void closeDb(sqlite3 *db);
void closeStmt(sqlite3_stmt *stmt);
void closeBlob(sqlite3_blob *blob);

template <auto Close>
struct Closer {
  template <class T>
  void operator()(T *p) const noexcept {
    Close(p);
  }
};

using Db = std::unique_ptr<sqlite3, Closer<closeDb>>;
using Stmt = std::unique_ptr<sqlite3_stmt, Closer<closeStmt>>;
using Blob = std::unique_ptr<sqlite3_blob, Closer<closeBlob>>;

/* Opens with READWRITE | FULLMUTEX (| CREATE) and a 3000 ms busy time-out;
 * null on failure (logged). */
Db openDb(const char *path, bool create);
/* Opens with READONLY | FULLMUTEX and the same busy time-out, for checks
 * that must not change the file; null on failure (logged). */
Db openDbReadOnly(const char *path);
/* Keys the connection with the passphrase (never logged). */
bool setDbKey(sqlite3 *db, const char *passphrase, int length);

/* Prepares and binds; null on failure (logged). */
Stmt openStmt(sqlite3 *db, const char *sql, Binds binds = {});
/* One step: 1 a row, 0 done, -1 error (logged). */
int execNext(sqlite3_stmt *stmt, const char *sql);

/* True when the step returns SQLITE_ROW or SQLITE_DONE. */
bool execSql(sqlite3 *db, const char *sql, Binds binds = {});
/* 1 a row was found and its first column read into `out` (holding `cap`
 * bytes; a longer value is refused with -2 and nothing copied); 0 no row;
 * -1 prepare, bind or step failure, or a row without columns. */
int execAndGet(sqlite3 *db, const char *sql, ColumnType type, void *out, size_t cap, size_t *outLen, Binds binds = {});

/* Reads column `col` of the current row into `out` of `cap` bytes, the
 * length into *outLen when given; false when the value does not fit. */
bool getColumnVal(sqlite3_stmt *stmt, int col, ColumnType type, void *out, size_t cap, size_t *outLen);

/* Incremental blob on database "main", opened for reading only or for
 * reading and writing. A blob opened for writing takes the file's write
 * lock, so that a read must not ask for one. */
enum class BlobAccess { kRead, kWrite };
Blob openBlob(sqlite3 *db, const char *table, const char *column, int64_t row, BlobAccess access);
int getBlobSize(sqlite3_blob *blob);
/* Bytes read (length), or -1. A length of 0 reads nothing and succeeds. */
int readBlob(sqlite3_blob *blob, void *buffer, int offset, int length);
bool writeBlob(sqlite3_blob *blob, const void *data, int offset, int length);

}  // namespace skf::db

#endif
