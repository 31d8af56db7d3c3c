/* The check of a device database whose first read failed
 * (db/device_check.h). */
#include "db/device_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "db/page_cipher.h"
#include "db/tool.h"
#include "mox/common/util/log_manager.h"
#include "sqlite3.h"

namespace skf::db {

namespace {

/* The page size of every device database (SQLCipher's default). */
constexpr sqlite3_int64 kPageSize = 4096;
/* The page holding the lock bytes at 1 GiB: never used, never checked. */
constexpr sqlite3_int64 kLockBytePage = 0x40000000 / kPageSize + 1;

/* ---- This process's connections, by file ---- */

struct FileUse {
  int open = 0;        /* connections open now */
  uint64_t events = 0; /* opens and closes so far */
};

struct Registry {
  std::mutex mutex;
  /* Entries stay: their event counts must not start again from 0. */
  std::map<std::string, FileUse> files;
};

Registry &registry() {
  /* Never destroyed: at unload the handle table closes the connections
   * still open after the module's own static objects are gone. */
  static Registry *const r = std::make_unique<Registry>().release();
  return *r;
}

/* The file's count of opens and closes, when no connection is open on it. */
std::optional<uint64_t> quietStamp(const std::string &path) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.files.find(path);
  if (it == r.files.end()) return uint64_t{0};
  if (it->second.open > 0) return std::nullopt;
  return it->second.events;
}

/* ---- Statements of the check ---- */

/* Runs a fixed statement and gives the text of each row's first column to
 * `row`, which returns false to stop early. SQLite's result code, SQLITE_OK
 * once the rows are read. */
template <class Row>
int eachRow(sqlite3 *db, const char *sql, Row row) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
    if (!row(text != nullptr ? reinterpret_cast<const char *>(text) : "")) return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* The size of the connection's main database file. */
bool fileSize(sqlite3 *db, sqlite3_int64 *size) {
  sqlite3_file *file = nullptr;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
         file->pMethods != nullptr && file->pMethods->xFileSize(file, size) == SQLITE_OK;
}

int readSchema(sqlite3 *db) {
  return eachRow(db, "SELECT count(*) FROM sqlite_master", [](const char *) { return true; });
}

/* Pages other than page 1 that pass their HMAC check, by SQLCipher's
 * integrity check of every page; -1 when the check fails or reports
 * anything but failed HMAC checks and a short last page ("HMAC operation
 * failed" is the provider's own failure). The texts are SQLCipher 4.6.1's:
 * a text not known here gives -1, never damage. */
int64_t otherPagesVerified(sqlite3 *db, sqlite3_int64 size) {
  std::set<unsigned long> failed;
  bool known = true;
  int rc = eachRow(db, "PRAGMA cipher_integrity_check", [&](const char *row) {
    unsigned long page = 0;
    int end = 0;
    if (std::sscanf(row, "HMAC verification failed for page %lu%n", &page, &end) == 1 && row[end] == '\0') {
      failed.insert(page);
      return true;
    }
    if (std::strncmp(row, "page ", 5) == 0 && std::strstr(row, " has an invalid size of ") != nullptr) return true;
    known = false;
    return false;
  });
  if (rc != SQLITE_OK || !known) return -1;
  int64_t pages = size / kPageSize;
  int64_t others = pages - 1 - (pages >= kLockBytePage ? 1 : 0);
  for (unsigned long page : failed)
    if (page != 1) --others;
  return others > 0 ? others : 0;
}

/* PRAGMA quick_check up to its first finding: SQLITE_OK when it answers
 * "ok", SQLITE_CORRUPT when it reports a fault, else its result code. */
int quickCheck(sqlite3 *db) {
  bool seen = false, ok = false;
  int rc = eachRow(db, "PRAGMA quick_check(1)", [&](const char *row) {
    seen = true;
    ok = std::strcmp(row, "ok") == 0;
    return false;
  });
  if (rc != SQLITE_OK) return rc;
  if (!seen) return SQLITE_ERROR;
  return ok ? SQLITE_OK : SQLITE_CORRUPT;
}

/* What one fresh connection finds. The first four are damage. */
enum class Finding {
  kShort,        /* the file is shorter than one page */
  kPageOneFails, /* not a database, while other pages verify */
  kMalformed,    /* SQLITE_CORRUPT on the first read */
  kCheckFails,   /* the first read passes, quick_check does not */
  kSound,        /* the first read and quick_check pass */
  kNoPageVerifies,
  kProviderFailed,
  kPassing, /* any other result: `code` */
};

struct Probe {
  Finding finding = Finding::kPassing;
  int code = SQLITE_OK;
  int64_t verified = 0; /* other pages verified, for kPageOneFails */
};

bool isDamage(Finding f) { return f <= Finding::kCheckFails; }

Probe probe(const char *path, const char *passphrase, int length) {
  Probe p;
  Db db = openDbReadOnly(path);
  if (db == nullptr) {
    p.code = SQLITE_CANTOPEN;
    return p;
  }
  sqlite3_int64 size = 0;
  if (!setDbKey(db.get(), passphrase, length) || !fileSize(db.get(), &size)) {
    p.code = SQLITE_ERROR;
    return p;
  }
  if (size < kPageSize) {
    p.finding = Finding::kShort;
    return p;
  }
  const uint64_t failuresBefore = providerFailures();
  p.code = readSchema(db.get());
  if (p.code == SQLITE_OK) {
    p.code = quickCheck(db.get());
    p.finding = p.code == SQLITE_OK        ? Finding::kSound
                : p.code == SQLITE_CORRUPT ? Finding::kCheckFails
                                           : Finding::kPassing;
  } else if (p.code == SQLITE_NOTADB) {
    p.verified = otherPagesVerified(db.get(), size);
    p.finding = p.verified < 0 ? Finding::kPassing : p.verified > 0 ? Finding::kPageOneFails : Finding::kNoPageVerifies;
  } else if (p.code == SQLITE_CORRUPT) {
    p.finding = Finding::kMalformed;
  }
  /* A page the provider could not process reads like a damaged one. */
  if (p.finding != Finding::kSound && providerFailures() != failuresBefore) p.finding = Finding::kProviderFailed;
  return p;
}

/* A damage finding in words, for the record. */
void describe(const Probe &p, char *out, size_t size) {
  switch (p.finding) {
    case Finding::kShort: std::snprintf(out, size, "shorter than one page"); break;
    case Finding::kPageOneFails:
      std::snprintf(out, size, "page 1 fails its check while %lld other pages verify",
                    static_cast<long long>(p.verified));
      break;
    case Finding::kMalformed: std::snprintf(out, size, "malformed"); break;
    default: std::snprintf(out, size, "quick_check fails"); break;
  }
}

}  // namespace

OpenMark::OpenMark(const char *path) : path_(path) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  FileUse &use = r.files[path_];
  ++use.open;
  ++use.events;
}

OpenMark::~OpenMark() {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  FileUse &use = r.files[path_];
  --use.open;
  ++use.events;
}

FirstRead firstRead(sqlite3 *db, int *code) {
  *code = readSchema(db);
  if (*code == SQLITE_NOTADB || *code == SQLITE_CORRUPT) return FirstRead::kSuspect;
  if (*code != SQLITE_OK) return FirstRead::kFailed;
  sqlite3_int64 size = 0;
  if (!fileSize(db, &size)) {
    *code = SQLITE_IOERR;
    return FirstRead::kFailed;
  }
  return size >= kPageSize ? FirstRead::kRead : FirstRead::kSuspect;
}

DeviceState checkDevice(const char *path, const char *passphrase, int length) {
  const std::optional<uint64_t> stamp = quietStamp(path);
  if (!stamp) {
    LOG_LOG(LOG_WARNING, "device database %s not checked: another connection of this process is open on it", path);
    return DeviceState::kUndecided;
  }
  Probe first = probe(path, passphrase, length);
  Probe second;
  if (isDamage(first.finding)) second = probe(path, passphrase, length);
  if (!isDamage(second.finding)) {
    const Probe &p = isDamage(first.finding) ? second : first;
    switch (p.finding) {
      case Finding::kSound:
        LOG_LOG(LOG_INFO, "device database %s reads and passes quick_check on a fresh connection", path);
        return DeviceState::kReadable;
      case Finding::kNoPageVerifies:
        LOG_LOG(LOG_ERROR,
                "device database %s is not readable by this build: no page verifies with its key. It stays where "
                "it is; moving it away starts a new device",
                path);
        return DeviceState::kUnreadable;
      case Finding::kProviderFailed:
        LOG_LOG(LOG_ERROR, "device database %s not judged: the page cipher failed while checking it", path);
        return DeviceState::kUndecided;
      default:
        LOG_LOG(LOG_ERROR, "device database %s not judged: %s", path, _dbErrMsg(p.code));
        return DeviceState::kUndecided;
    }
  }
  if (quietStamp(path) != stamp) {
    LOG_LOG(LOG_WARNING, "device database %s not judged: a connection of this process opened it meanwhile", path);
    return DeviceState::kUndecided;
  }
  char a[96], b[96];
  describe(first, a, sizeof a);
  describe(second, b, sizeof b);
  LOG_LOG(LOG_ERROR, "device database %s is damaged: %s; on a second connection: %s", path, a, b);
  return DeviceState::kDamaged;
}

}  // namespace skf::db
