/* The presence manager. Until it is built no hardware device is found. */
#include "tool/pm.h"

#include "core/saf_error.h"

bool PM_init() { return Saf_fail(SAF_ERR_NO_DEVICE); }

bool PM_open() { return Saf_fail(SAF_ERR_NO_DEVICE); }

DevCtx PM_get() { return DevCtx{}; }

bool PM_set(const DevCtx *) { return Saf_fail(SAF_ERR_DEVICE_CHANGED); }

bool PM_authApp(const char *, const char *) { return Saf_fail(SAF_ERR_NO_DEVICE); }

void PM_NotifyFinsh() {}

void PM_cleanup() {}
