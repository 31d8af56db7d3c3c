/*
 * The presence manager of hardware media (types 1 to 5): the context of the
 * one device in use, under a recursive mutex, its device libraries' monitors
 * (tool/dev_monitor.h), and what their insertion and removal events do to
 * the context. Functions returning bool give false with the per-thread
 * error code set.
 *
 * Callers outside work on a copy (PM_get) and write it back (PM_set), which
 * refuses the copy when an event replaced the device meanwhile. Events
 * arrive on the monitor threads (PM_onEvent); the registered regEvcb is
 * called there after the mutex is released.
 */
#ifndef KELVO_SAF_TOOL_PM_H
#define KELVO_SAF_TOOL_PM_H

#include <cstdint>

#include "tool/dev_ctx.h"

/* Creates the mutex and, for media 2 to 5, a started monitor per device
 * library. No monitor started: 0x0A000061. Medium 1 starts none. */
bool PM_init();
/* Keeps a usable current device, else connects the first device the
 * libraries list, in their order. None: 0x0A000061. */
bool PM_open();
/* The current device has a name and a handle, is present, and lists its
 * applications. */
bool PM_available();
/* A copy of the current device's context, and its write-back: refused with
 * 0x0A000062 when the device was replaced since the copy was taken. */
DevCtx PM_get();
bool PM_set(const DevCtx *copy);
/* Opens the application `name` with `pin`, its container and ka on the
 * current device (PM_open first when there is none). On failure the
 * application is closed again. */
bool PM_authApp(const char *name, const char *pin);
/* A monitor's event (1 inserted, 2 removed) for device `name` of library
 * `dl`. */
void PM_onEvent(const char *name, uint32_t event, void *dl);
/* From now on device events are ignored and not passed on. */
void PM_NotifyFinsh();
/* Frees the monitors, the mutex and the context, clears regEvcb. */
void PM_cleanup();

#endif
