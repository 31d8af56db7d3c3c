// PIN verification, change and unblocking: the policy (compare, count,
// lock, what unblocking restores). Their statements and the transaction
// that serialises them are the database layer's (db/middleware.h).
#include "core/application_pin.h"

#include <openssl/crypto.h>

#include <cstring>

#include "db/middleware.h"

namespace skf {

namespace {

// Unblocking gives the user PIN this retry limit, whatever the application
// was created with.
constexpr int kUnblockedRetryLimit = 5;

// Remaining tries; a limit of 0 never locks and leaves nothing to count down.
ULONG remaining(int limit, int errors) { return limit > errors ? static_cast<ULONG>(limit - errors) : 0; }

// Zeroes a PIN row read from the database when it goes out of scope.
struct PinRow {
  db::PinInfo info{};
  ~PinRow() { OPENSSL_cleanse(&info, sizeof info); }
};

bool pinEquals(const char *stored, const char *given) {
  return std::strlen(stored) == db::kPinLength && CRYPTO_memcmp(stored, given, db::kPinLength) == 0;
}

// The verification proper, inside an open PinTransaction: a locked role
// fails, a right PIN clears the failures counted so far, a wrong one is
// counted (and locks the role at its limit).
bool verifyInside(Handle db, int id, ULONG pinType, const char *pin, ULONG *retry) {
  PinRow row;
  if (!db::getAppPinInfo(db, id, pinType, &row.info)) return false;
  if (row.info.lock & db::pinLockBit(pinType)) {
    *retry = 0;
    fail(SAR_PIN_LOCKED);
    return false;
  }
  if (pinEquals(row.info.pin, pin)) {
    // A right PIN whose counter cannot be reset fails: the count must not
    // stay behind as if the PIN had been wrong later.
    if (row.info.errorCount != 0 && !db::resetPinErrors(db, id, pinType)) return false;
    *retry = static_cast<ULONG>(row.info.retryCount);
    return true;
  }
  int limit = 0;
  int errors = 0;
  if (!db::countPinFailure(db, id, pinType, &limit, &errors)) return false;
  *retry = remaining(limit, errors);
  fail(SAR_PIN_INCORRECT);
  return false;
}

// One PIN operation: the verification, and when it succeeds `then` (a
// statement on the same row), all in one PinTransaction. A failed commit is
// a database failure, whatever the verification gave.
template <class Then>
bool afterVerification(Handle db, int id, ULONG pinType, const char *pin, ULONG *retry, Then then) {
  db::PinTransaction txn(db);
  if (!txn.open()) return false;
  bool ok = verifyInside(db, id, pinType, pin, retry) && then();
  if (!txn.commit()) return false;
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
  return afterVerification(db, id, pinType, pin, retry, [] { return true; });
}

bool changeAppPin(Handle db, int id, ULONG pinType, const char *oldPin, const char *newPin, ULONG *retry) {
  return afterVerification(db, id, pinType, oldPin, retry, [&] { return db::setPin(db, id, pinType, newPin); });
}

bool unblockAppPin(Handle db, int id, const char *adminPin, const char *newUserPin, ULONG *retry) {
  bool ok = afterVerification(db, id, kAdminPin, adminPin, retry,
                              [&] { return db::unblockUserPin(db, id, newUserPin, kUnblockedRetryLimit); });
  if (ok) *retry = kUnblockedRetryLimit;
  return ok;
}

}  // namespace skf
