/*
 * The module's object model: every object an SKF function hands out is an
 * entry of the module's handle table (its private mox instance), tagged with
 * its kind so that a handle of one kind is never taken for another.
 *
 * Error rule of this layer (core/): an SKF function, the entry point, stores
 * its result code as the calling thread's error code when it fails and
 * returns that code (success returns SAR_OK and leaves the code alone). The
 * inner functions of core/ set the code and return false, 0 or null; the
 * entry point then returns lastError(). Nobody reads the code to decide
 * what happened: a look-up that may find nothing says so in its result.
 *
 * Objects and their handle names:
 *   db::Connection   the open device database                (no name)
 *   SkfDev           device                                 "<dev>"
 *   SkfApp           application opened through a device    "<dev>_<app>"
 *   SkfCon           container opened through an app        "<dev>_<app>_<con>"
 *   session key, hash, MAC                                  (no name)
 *
 * Opening an object that is open already gives a new handle on the same
 * object (reference count + 1), so its state (an application's login) is
 * shared. A device or application records the bare names of the children
 * opened through it; its destructor closes each of them by full name, so
 * closing the last handle of a device closes its applications and, through
 * them, their containers. Handles left on an object closed by name yield
 * SAR_INVALIDHANDLEERR from then on.
 */
#ifndef KELVO_SKF_CORE_OBJECT_H
#define KELVO_SKF_CORE_OBJECT_H

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/skf_base.h"

namespace skf {

struct Sm4Ctx;

/* Room for the longest full name: 31 + 1 + 16 + 1 + 64 characters and a NUL. */
constexpr size_t kHandleNameSize = 128;
constexpr size_t kDevNameMax = 31;
constexpr size_t kAppNameMax = 16;
constexpr size_t kConNameMax = 64;

/* Login states of an application (SkfLoginState). */
enum SkfLoginState : int { kLoginNobody = 0, kLoginUser = 1, kLoginAdmin = 2 };

/* Access rights, compared as numbers with the level a login state reaches:
 * allowed when rights >= level. */
constexpr ULONG kRightsAdmin = 0x01;
constexpr ULONG kRightsUser = 0x10;
constexpr ULONG kRightsAnyone = 0xFF;
ULONG loginLevel(int loginState);

struct SkfDev {
  Handle db = 0; /* the device's database handle */
  /* One more reference on `db` for each further SKF_ConnectDev that shares
   * this object; a disconnect drops the latest, and `db` itself goes with
   * the last connection, so the connection outlives every other handle.
   * References left by handles closed with SKF_CloseHandle go when the last
   * device handle does (freeDev). */
  std::vector<Handle> dbRefs;
  std::set<std::string> apps; /* bare names of applications opened through it */
  char name[kDevNameMax + 1] = {};
};

struct SkfApp {
  int id = 0;    /* application row id */
  Handle db = 0; /* its device's database handle */
  /* SkfLoginState, shared by every handle on the object: atomic, since
   * threads holding handles on one application log in and read it at once. */
  std::atomic<int> login{kLoginNobody};
  SkfDev *dev = nullptr;
  std::set<std::string> cons; /* bare names of containers opened through it */
  char name[24] = {};
};

struct SkfCon {
  int id = 0; /* container row id */
  Handle db = 0;
  SkfApp *app = nullptr;
  char name[72] = {};
};

struct SkfMac {
  Handle key = 0;      /* the session key it runs on; stays open */
  BYTE block[16] = {}; /* receives the CBC output */
};

/* The object behind a handle of that kind; null for an unknown handle or
 * another kind. */
void *objectOf(HANDLE h, SkfHandleKind kind);
inline SkfDev *devOf(HANDLE h) { return static_cast<SkfDev *>(objectOf(h, kKindDevice)); }
inline SkfApp *appOf(HANDLE h) { return static_cast<SkfApp *>(objectOf(h, kKindApplication)); }
inline SkfCon *conOf(HANDLE h) { return static_cast<SkfCon *>(objectOf(h, kKindContainer)); }
inline SkfMac *macOf(HANDLE h) { return static_cast<SkfMac *>(objectOf(h, kKindMac)); }

/* Session keys (core/session_key.cpp): SM4 contexts behind handles. The
 * context of a session-key handle, null for any other; a new key handle for
 * `alg` and the 16 key bytes, 0 with the code set on failure
 * (SAR_INVALIDPARAMERR, SAR_MEMORYERR, SAR_FAIL). */
Sm4Ctx *sessionKeyOf(Handle key);
Handle sessionKeyNew(uint32_t alg, const uint8_t *key);

/* Enters an object; the handle, or 0 with SAR_MEMORYERR set (the destructor
 * is not called then: the caller still owns the object). */
Handle enterObject(void *value, HandleDestructor destructor, const char *name, SkfHandleKind kind);

/* Closes any of the module's handles except a database handle (one
 * reference dropped): SAR_OK, or SAR_INVALIDHANDLEERR. */
ULONG closeAnyHandle(HANDLE h);

/* Full names: "<dev>_<app>" and "<dev>_<app>_<con>"; false when they do not fit. */
bool appFullName(const SkfDev &dev, const char *app, char out[kHandleNameSize]);
bool conFullName(const SkfApp &app, const char *con, char out[kHandleNameSize]);

/* Applications and containers: `*Ref` gives a new handle on the open object
 * of that name (0 when none is open); `*New` builds the object for row `id`,
 * enters it under its full name and records its name in the parent (0 with
 * the per-thread code set on failure, nothing left behind); `*CloseByName`
 * destroys the open object of that name, if any, at once. */
Handle appRef(const SkfDev &dev, const char *app);
Handle appNew(SkfDev &dev, int id, const char *app);
void appCloseByName(SkfDev &dev, const char *app);
Handle conRef(const SkfApp &app, const char *con);
Handle conNew(SkfApp &app, int id, const char *con);
void conCloseByName(SkfApp &app, const char *con);

/* Destructors of the object kinds. freeDev also drops the database
 * references its device still holds, so the connection never outlives the
 * last device handle. */
void freeDev(void *dev);
void freeApp(void *app);
void freeCon(void *con);

}  // namespace skf

#endif
