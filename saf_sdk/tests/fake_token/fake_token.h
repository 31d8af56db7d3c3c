/*
 * Control interface of the fake hardware-token libraries (fake_skf.cpp,
 * built as libKelvoUKey.so, libKelvoSkfUkey.so, libKelvoSkfKey.so,
 * libKelvoSkfTF.so and libKelvoSimKey.so, each with its own state). A test
 * opens the same file the SDK loads (dlopen of the path beside the test
 * program gives the SDK's instance) and resolves these by name.
 *
 * Counters and modes belong to the library; devices, applications, files
 * and containers come from FakeTok_provision.
 */
#ifndef KELVO_SAF_TESTS_FAKE_TOKEN_H
#define KELVO_SAF_TESTS_FAKE_TOKEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How SKF_WaitForDevEvent answers (FakeTok_setWaitMode). */
enum FakeWaitMode {
  FAKE_WAIT_NORMAL = 0,        /* the next queued event; a cancel ends the wait */
  FAKE_WAIT_IGNORE_CANCEL = 1, /* a cancel ends the wait only `ms` after the first one */
  FAKE_WAIT_STUCK = 2,         /* nothing ends the wait but FakeTok_release */
  FAKE_WAIT_ERROR = 3,         /* every wait fails at once */
  FAKE_WAIT_EVENT3 = 4,        /* the next wait answers event 3 for the first device, once */
  FAKE_WAIT_EMPTY_NAME = 5,    /* the next wait answers success with an empty name, once */
  FAKE_WAIT_NO_NUL = 6         /* the next wait answers event 1 with FAKE_LONG_NAME, 32 bytes and no NUL, once */
};

/* What a wait ended by a cancel (or by FakeTok_release) returns. */
#define FAKE_WAIT_CANCELLED 0x0A000001u

/* The 32 characters of FAKE_WAIT_NO_NUL's name. */
#define FAKE_LONG_NAME "0123456789ABCDEFGHIJKLMNOPQRSTUV"

/* Back to the state at load: no device, no handle, no event, no fault,
 * counters 0, normal wait, no enumeration delay, nothing released. */
void FakeTok_reset(void);
/* Adds or replaces (by name) one device, absent unless "present" is true:
 *   {"name" (optional, else the serial), "serial", "present",
 *    "applications": [{"name", "pin", "retries" (optional, 10),
 *      "files": {"<file name>": "<base64>"},
 *      "containers": [{"name", "encryptionKey": {"private": "<64 hex>",
 *                                                 "public": "<128 hex>"}}]}]}
 * 0, or -1 with the reason on standard error. */
int FakeTok_provision(const char *json);
/* Presence changes: each queues its event (1 inserted, 2 removed) and wakes
 * a waiting SKF_WaitForDevEvent; an unplug makes the device's handles stale
 * (0x0A000023). -1 for a device that was never provisioned. */
int FakeTok_plug(const char *name);
int FakeTok_unplug(const char *name);
/* The next `times` calls (-1: every call) of `func` ("SKF_ReadFile")
 * return `code` and do nothing else. */
void FakeTok_setFault(const char *func, uint32_t code, int32_t times);
/* Calls made of `func` ("SKF_EnumDev") since the reset, faulted ones too. */
int32_t FakeTok_calls(const char *func);
/* Threads inside SKF_WaitForDevEvent now. */
int32_t FakeTok_waiters(void);
/* Answers SKF_WaitForDevEvent gave with success since the reset. */
int32_t FakeTok_delivered(void);
void FakeTok_setWaitMode(int32_t mode, uint32_t ms);
/* Ends every wait, now and until the reset, with FAKE_WAIT_CANCELLED. */
void FakeTok_release(void);
/* SKF_EnumDev answers only after `ms` (cut short by FakeTok_release). */
void FakeTok_setEnumDelay(uint32_t ms);
/* Stores a dynamic-information value as is, of any length. */
void FakeTok_setDynamicInfo(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t dataLen);

#ifdef __cplusplus
}
#endif

#endif
