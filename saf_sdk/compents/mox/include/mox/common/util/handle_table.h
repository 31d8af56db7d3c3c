/* The handle table: every object the C libraries hand out as an opaque
 * handle. A handle is an entry id shifted left by 2 (never 0, never reused,
 * the two low bits ignored on look-up); an entry holds the value, its
 * destructor, a kind tag, a reference count (ids naming it) and an optional
 * unique name. The table is guarded by its own recursive lock; destructors
 * run after the entry is unlinked and the lock released, so a destructor may
 * close other handles (by name or otherwise) without deadlock.
 *
 * A look-up returns the value without keeping it: another thread may close
 * the handle and destroy the value right after. A caller that uses the value
 * while others may close the handle takes a hold instead (HandleTable_acquire):
 * the entry's count is raised without a new id, so the value outlives every
 * close until the hold is released. */
#ifndef MOX_COMMON_UTIL_HANDLE_TABLE_H
#define MOX_COMMON_UTIL_HANDLE_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/mox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t Handle;
typedef void (*HandleDestructor)(void *value);

/* Entry kinds are chosen by the users (soft module, SAF SDK); 0 is a valid kind. */
typedef uint32_t HandleKind;

/* A hold on an entry (opaque): keeps its value alive until released. */
typedef struct HandleHold HandleHold;

HandleTable *HandleTable_new(void);
void HandleTable_free(HandleTable *table);
Handle HandleTable_map(HandleTable *table, void *value, HandleDestructor destructor, const char *name, HandleKind kind);
bool HandleTable_close(HandleTable *table, Handle handle);
void *HandleTable_get(HandleTable *table, Handle handle, HandleKind kind);
void *HandleTable_getAny(HandleTable *table, Handle handle, HandleKind *kind);
Handle HandleTable_clone(HandleTable *table, Handle handle);
Handle HandleTable_cloneByName(HandleTable *table, const char *name);
bool HandleTable_contains(HandleTable *table, const char *name);
bool HandleTable_closeByName(HandleTable *table, const char *name);
void HandleTable_clear(HandleTable *table);
HandleHold *HandleTable_acquire(HandleTable *table, Handle handle, HandleKind kind, void **value);
void HandleTable_release(HandleTable *table, HandleHold *hold);

/* The library's table, __mox_handle_table. */

/* A new handle with count 1 (and the name registered when non-empty); 0 for
 * a null value, a name already registered, or no memory (the destructor is
 * not called then). */
Handle Handle_new(void *value, HandleDestructor destructor, const char *name, HandleKind kind);
/* Drops one handle of any kind; false when it is not open. */
bool Handle_close(Handle handle);
/* The value when the handle is open and of `kind`; null otherwise. A handle
 * whose entry was closed by name is dropped by the look-up. */
void *Handle_value(Handle handle, HandleKind kind);
/* The value of a handle of any kind, its kind stored in *kind when not null. */
void *Handle_valueAny(Handle handle, HandleKind *kind);
/* A new handle on the same entry (count + 1); 0 when not open. */
Handle Handle_ref(Handle handle);
Handle Handle_refName(const char *name);
bool Handle_hasName(const char *name);
/* Destroys the named entry's value at once (at its last release when it is
 * held); older handles then yield null. */
bool Handle_closeName(const char *name);
void Handle_closeAll(void);

/* A hold on the entry of an open handle of `kind`, its value stored in
 * *value (null when there is none); null when the handle is not open, is
 * of another kind, or its entry was closed by name (the handle is then
 * dropped, as by Handle_value). The value stays valid, whoever closes the
 * handle meanwhile, until Handle_release; the handle itself may still be
 * closed and then no longer names the entry. Holds are short: one
 * operation on the value. Every hold is released before the table goes. */
HandleHold *Handle_acquire(Handle handle, HandleKind kind, void **value);
/* Ends a hold (null: nothing). When the entry's last id was closed, or the
 * entry closed by name, meanwhile, the last release runs the destructor, on
 * the releasing thread and outside the table's lock. */
void Handle_release(HandleHold *hold);

#ifdef __cplusplus
}
#endif

#endif
