/*
 * The binding of the soft module (medium 6): its one device context, the
 * start of the filling context, the opening of the first device,
 * application and container, the login's opening of the application and of
 * ka, the low-fill check, the filling's event handlers and the clean-up at
 * SAF_Finalize. Functions returning bool give false with the per-thread
 * error code set. Within a process the client API serialises the calls that
 * touch the device; Scm_open and the filling's entries hold the fill lock
 * (tool/fill_lock.h) against the other processes of the data directory.
 *
 * The context goes: empty (load, SAF_Finalize) -> device connected
 * (Scm_open or a completed fill) -> application and container open -> ka
 * open (Scm_authApp at login, or a completed fill) -> cleaned (a failed fill,
 * Scm_cleanup). A fill closes ka first and, on completion, reopens
 * everything on the new device.
 */
#ifndef KELVO_SAF_TOOL_SCM_H
#define KELVO_SAF_TOOL_SCM_H

#include <cstdint>

#include "tool/dev_ctx.h"

/* Starts the filling context with the library's configuration (key-address
 * URL, application name and PIN, an existing data directory; else
 * 0x0A000006). Its result is not decisive: a first run has no device;
 * but 0x0A00005B (the fill lock stayed held for its whole wait) ends the
 * start, which then waits no more. */
bool Scm_init();
/* Connects the first device (no device: 0x0A000061), opens the
 * application with the configured PIN and the container, and reads the
 * key-service address from "config" when the context has none. ka is not
 * opened here. Under the fill lock. A device just connected that the module
 * finds damaged is set aside, and one never filled (a fill cut short,
 * ScmFill_judgeDevice) is left as it is; both answer 0x0A000061, so that
 * the next SAF_PullKey fills a device. */
bool Scm_open();
/* Scm_damagedAnswer (declared in tool/skf_binding.h, where every SKF call
 * passes): a soft-module call on an open device that answers SAR_DB_DAMAGED
 * has the device set aside before the call's answer is returned
 * (ScmFill_setAsideOpenDevice), and then answers that function's code,
 * 0x0A000061 once it is aside; the failing step returns it as it returns
 * any SKF code, and the next fill makes a new device. The connect's
 * answer and other libraries' codes pass unchanged. */
/* Cleans the context and destroys the filling context. */
void Scm_cleanup();

/* The soft module's one device context. */
DevCtx *Scm_ctx();
/* The soft module's library, loaded once into the context. */
void *Scm_dl();

/* The login's opening: `name` and `pin` must be the configured ones (else
 * "scm auth app info not match", 0x0A000006); then application, container,
 * the fill-key counters and ka. */
bool Scm_authApp(const char *name, const char *pin);
/* Imports ka from the head of "fillkey.bin" (open already: true). */
bool Scm_exportKa();
/* Runs the filling machine with fill_passes passes (it fills a device
 * that is missing, not intact or used up): the filling's code when it
 * fails; 0x0A000062 when a fill replaced the device (its serial changed),
 * so that the caller's operation fails and the next one uses the new
 * device. Callers run it when the fill key has 1024 bytes or less left. */
bool Scm_checkFk();
/* The empty check of the filling: key_remainder of the pair's store at
 * 1024 or less. */
bool Scm_emptyFk(const char *serial, const char *app);

/* The filling's event handlers, in the order of its table. */
void Scm_onChargingStart();
void Scm_onFetchKey(uint64_t received, uint32_t fillLength);
void Scm_onChargingComplete();
void Scm_onChargingFailed();
void Scm_onDeviceReplaced();

#endif
