// PIN verification, change and unblocking, serialised per connection and
// inside one immediate transaction each; see application_pin.h.
#include "core/application_pin.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "db/middleware.h"
#include "db/tool.h"

namespace skf {

namespace {

// Unblocking gives the user PIN this retry limit, whatever the application
// was created with.
constexpr int kUnblockedRetryLimit = 5;

int lockBit(ULONG pinType) { return pinType == kAdminPin ? 0x02 : 0x01; }

// Fixed statement texts per role; the role picks a text, never a pasted word.
struct RoleSql {
  const char *countFailure;  // count one failure, lock at the limit, in one statement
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
const char *const kUnblockSql =
    "UPDATE application SET user_pin = ?, user_pin_retry_count = ?, user_pin_error_count = 0, "
    "lock = lock & ~1 WHERE id = ?";

const RoleSql &roleSql(ULONG pinType) { return pinType == kAdminPin ? kAdminSql : kUserSql; }

// Remaining tries; a limit of 0 never locks and leaves nothing to count down.
ULONG remaining(int limit, int errors) { return limit > errors ? static_cast<ULONG>(limit - errors) : 0; }

// All handles on one device share one connection, so a transaction does not
// keep their threads apart: PIN operations take the connection's own mutex.
std::mutex &connectionMutex(sqlite3 *conn) {
  static std::mutex registryMutex;
  static std::unordered_map<sqlite3 *, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> guard(registryMutex);
  std::unique_ptr<std::mutex> &m = mutexes[conn];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// One PIN operation: the connection's mutex, then BEGIN IMMEDIATE (the write
// lock of the file, so no other process counts in between). The transaction
// holds at most single atomic UPDATEs, so it always ends with COMMIT; only a
// failed COMMIT is rolled back, leaving the connection out of a transaction.
class PinTransaction {
 public:
  explicit PinTransaction(sqlite3 *conn)
      : conn_(conn), guard_(connectionMutex(conn)), open_(db::execSql(conn, "BEGIN IMMEDIATE")) {
    if (!open_) fail(SAR_DB_ERR);
  }
  PinTransaction(const PinTransaction &) = delete;
  PinTransaction &operator=(const PinTransaction &) = delete;
  ~PinTransaction() { end(); }

  bool open() const { return open_; }

  // True when everything done inside is stored.
  bool end() {
    if (!open_) return false;
    open_ = false;
    if (db::execSql(conn_, "COMMIT")) return true;
    db::execSql(conn_, "ROLLBACK");
    return false;
  }

 private:
  sqlite3 *conn_;
  std::lock_guard<std::mutex> guard_;
  bool open_;
};

// Zeroes a PIN row read from the database when it goes out of scope.
struct PinRow {
  db::PinInfo info{};
  ~PinRow() { OPENSSL_cleanse(&info, sizeof info); }
};

bool pinEquals(const char *stored, const char *given) {
  return std::strlen(stored) == db::kPinLength && CRYPTO_memcmp(stored, given, db::kPinLength) == 0;
}

// Counts one failure and reads back the limit and the new count.
bool countFailure(sqlite3 *conn, int id, ULONG pinType, int *limit, int *errors) {
  const char *sql = roleSql(pinType).countFailure;
  sqlite3_stmt *stmt = db::openStmt(conn, sql, {db::Bind::integer(id)});
  if (stmt == nullptr) return false;
  bool ok = db::execNext(stmt, sql) == 1 &&
            db::getColumnVal(stmt, 0, db::kColInt32, limit, sizeof *limit, nullptr) &&
            db::getColumnVal(stmt, 1, db::kColInt32, errors, sizeof *errors, nullptr);
  // Run the statement to its end so that its change is complete.
  while (ok && db::execNext(stmt, sql) == 1) {
  }
  db::closeStmt(stmt);
  return ok;
}

// The verification proper, inside an open PinTransaction.
bool verifyInside(Handle db, sqlite3 *conn, int id, ULONG pinType, const char *pin, ULONG *retry) {
  PinRow row;
  if (!db::getAppPinInfo(db, id, pinType, &row.info)) return false;
  if (row.info.lock & lockBit(pinType)) {
    *retry = 0;
    fail(SAR_PIN_LOCKED);
    return false;
  }
  if (pinEquals(row.info.pin, pin)) {
    // A right PIN whose counter cannot be reset fails: the count must not
    // stay behind as if the PIN had been wrong later.
    if (row.info.errorCount != 0 &&
        !db::execSql(conn, roleSql(pinType).resetErrors, {db::Bind::integer(id)})) {
      fail(SAR_DB_ERR);
      return false;
    }
    *retry = static_cast<ULONG>(row.info.retryCount);
    return true;
  }
  int limit = 0;
  int errors = 0;
  if (!countFailure(conn, id, pinType, &limit, &errors)) {
    fail(SAR_DB_ERR);
    return false;
  }
  *retry = remaining(limit, errors);
  fail(SAR_PIN_INCORRECT);
  return false;
}

// One PIN operation: the verification, and when it succeeds `then` (a
// statement on the same row), all in one PinTransaction. A failure of
// `then` or of the commit is a database failure.
template <class Then>
bool afterVerification(Handle db, int id, ULONG pinType, const char *pin, ULONG *retry, Then then) {
  sqlite3 *conn = db::connectionOf(db);
  if (conn == nullptr) return false;
  PinTransaction txn(conn);
  if (!txn.open()) return false;
  bool ok = verifyInside(db, conn, id, pinType, pin, retry);
  if (ok && !then(conn)) {
    fail(SAR_DB_ERR);
    ok = false;
  }
  if (!txn.end()) {
    fail(SAR_DB_ERR);
    return false;
  }
  return ok;
}

}  // namespace

ULONG checkAppName(const char *name) {
  if (name == nullptr) return SAR_INVALIDPARAMERR;
  size_t len = strnlen(name, kAppNameMax + 1);
  if (len == 0 || len > kAppNameMax) return SAR_NAMELENERR;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return SAR_APPLICATION_NAME_INVALID;
  }
  return SAR_OK;
}

ULONG checkAppPin(const char *pin) {
  if (pin == nullptr) return SAR_INVALIDPARAMERR;
  if (strnlen(pin, db::kPinLength + 1) != db::kPinLength) return SAR_PIN_LEN_RANGE;
  for (size_t i = 0; i < db::kPinLength; ++i)
    if (pin[i] < '0' || pin[i] > '9') return SAR_PIN_INVALID;
  return SAR_OK;
}

bool verifyAppPin(Handle db, int id, ULONG pinType, const char *pin, ULONG *retry) {
  return afterVerification(db, id, pinType, pin, retry, [](sqlite3 *) { return true; });
}

bool changeAppPin(Handle db, int id, ULONG pinType, const char *oldPin, const char *newPin, ULONG *retry) {
  return afterVerification(db, id, pinType, oldPin, retry, [&](sqlite3 *conn) {
    return db::execSql(conn, roleSql(pinType).setPin,
                       {db::Bind::text(std::string_view(newPin, db::kPinLength)), db::Bind::integer(id)});
  });
}

bool unblockAppPin(Handle db, int id, const char *adminPin, const char *newUserPin, ULONG *retry) {
  bool ok = afterVerification(db, id, kAdminPin, adminPin, retry, [&](sqlite3 *conn) {
    return db::execSql(conn, kUnblockSql,
                       {db::Bind::text(std::string_view(newUserPin, db::kPinLength)),
                        db::Bind::integer(kUnblockedRetryLimit), db::Bind::integer(id)});
  });
  if (ok) *retry = kUnblockedRetryLimit;
  return ok;
}

}  // namespace skf
