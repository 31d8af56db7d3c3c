/*
 * PIN verification, change and unblocking of an application row.
 *
 * Counting is serialised twice over (db::PinTransaction): the connection's
 * PIN mutex keeps the threads that share a device's connection apart (a transaction alone
 * would not, since they share it), and each operation runs inside
 * BEGIN IMMEDIATE with the count-and-lock as one UPDATE, so that another
 * process on the same file cannot slip between the read and the write.
 * Whenever a counter cannot be read or written the operation fails.
 *
 * pinType: kAdminPin (0) or kUserPin (1). On failure the per-thread code is
 * set and false returned.
 */
#ifndef KELVO_SKF_CORE_APPLICATION_PIN_H
#define KELVO_SKF_CORE_APPLICATION_PIN_H

#include "core/object.h"

namespace skf {

/* Name rule of applications: 1 to 16 ASCII letters. */
ULONG checkAppName(const char *name);
/* PIN rule: exactly 8 decimal digits. */
ULONG checkAppPin(const char *pin);

/* Compares `pin` with the role's stored PIN and counts a failure (locking at
 * the retry limit; a limit of 0 never locks). *retry = remaining tries:
 * the limit on success, 0 when locked. SAR_PIN_INCORRECT, SAR_PIN_LOCKED,
 * or a database code. */
bool verifyAppPin(Handle db, int id, ULONG pinType, const char *pin, ULONG *retry);

/* Verifies `oldPin` as above, then sets the role's PIN to `newPin`, its
 * error count to 0 and clears its lock bit (retry limit unchanged). */
bool changeAppPin(Handle db, int id, ULONG pinType, const char *oldPin, const char *newPin, ULONG *retry);

/* Verifies the administrator PIN, then gives the user PIN `newUserPin`,
 * retry limit 5, error count 0 and clears the user lock bit; *retry = 5. */
bool unblockAppPin(Handle db, int id, const char *adminPin, const char *newUserPin, ULONG *retry);

}  // namespace skf

#endif
