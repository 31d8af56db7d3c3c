/*
 * Telling a damaged device database (SKF_ConnectDev's SAR_DB_DAMAGED) apart
 * from one that this build cannot read or that fails for a passing cause.
 *
 * Every connect reads the schema once (firstRead). For a good
 * device that costs nothing more than before: the read derives the page key
 * that the first statement would otherwise derive. Only when that read
 * fails as a damaged file fails, or the file is shorter than one page, is
 * the file checked (checkDevice): with no other connection of this process
 * open on it, two
 * fresh read-only connections must each find one of
 *   - a file shorter than one page;
 *   - SQLITE_NOTADB on the first read, while PRAGMA cipher_integrity_check
 *     verifies at least one page other than page 1;
 *   - SQLITE_CORRUPT on the first read, or a failing PRAGMA quick_check,
 *     while the page-cipher provider failed no operation (db/page_cipher.h).
 * SQLCipher cannot tell a damaged page 1 from a wrong key: both are
 * SQLITE_NOTADB. A page that verifies proves the key and the cipher
 * settings are this build's; a file of another key or cipher build verifies
 * none and is never called damaged, unless it is shorter than one page of
 * this module: the module never writes such a file, so it counts as damaged
 * whatever it holds (another key's database of smaller pages included).
 * Busy, locked, I/O, permission,
 * read-only, memory and full-disk results never count. The check issues no
 * setting (the format stays the default) and only reads: it never writes,
 * renames or removes the file.
 */
#ifndef KELVO_SKF_DB_DEVICE_CHECK_H
#define KELVO_SKF_DB_DEVICE_CHECK_H

#include <string>

struct sqlite3;

namespace skf::db {

/* Counts a connection of this process on the device file at `path` for as
 * long as it lives: the connection behind a database handle, and the one
 * that creates a device. The check refuses to judge a file that one of them
 * holds open or opens meanwhile. */
class OpenMark {
 public:
  explicit OpenMark(const char *path);
  ~OpenMark();
  OpenMark(const OpenMark &) = delete;
  OpenMark &operator=(const OpenMark &) = delete;

 private:
  std::string path_;
};

/* The read every connect makes: the schema, through page 1, and the file's
 * size; SQLite's result code of the read in *code. */
enum class FirstRead {
  kRead,    /* read, and the file holds at least one page */
  kSuspect, /* shorter than one page, SQLITE_NOTADB or SQLITE_CORRUPT: check it */
  kFailed,  /* any other failure (busy, I/O, ...): never damage */
};
FirstRead firstRead(sqlite3 *db, int *code);

enum class DeviceState {
  kDamaged,    /* both fresh connections found it damaged */
  kUnreadable, /* no page verifies: another key or another cipher build */
  kReadable,   /* it reads and passes quick_check: the failure has passed */
  kUndecided,  /* another connection of this process, or a passing cause */
};

/* Checks the device database at `path`, keyed with the passphrase, once the
 * caller's own connection to it is closed; logs the outcome in one record. */
DeviceState checkDevice(const char *path, const char *passphrase, int length);

}  // namespace skf::db

#endif
