/*
 * The presence manager of hardware media (types 1 to 5): device libraries,
 * the current device and its monitors. Functions returning bool give false
 * with the per-thread error code set.
 */
#ifndef KELVO_SAF_TOOL_PM_H
#define KELVO_SAF_TOOL_PM_H

#include "tool/dev_ctx.h"

bool PM_init();
bool PM_open();
/* A copy of the current device's context, and its write-back: refused with
 * 0x0A000062 when the device was replaced since the copy was taken. */
DevCtx PM_get();
bool PM_set(const DevCtx *copy);
/* Opens the application `name` with `pin`, its container and ka on the
 * current device. */
bool PM_authApp(const char *name, const char *pin);
/* From now on device events are ignored. */
void PM_NotifyFinsh();
void PM_cleanup();

#endif
