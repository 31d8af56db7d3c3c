/* The calling thread's slots and its error code. Every function acts on the
 * calling thread's own LocalStorage of this library instance. */
#ifndef MOX_COMMON_LANG_THREAD_LOCAL_H
#define MOX_COMMON_LANG_THREAD_LOCAL_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/common/lang/local_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's error code (reserved slot 1). Never null: when the
 * thread's storage cannot be created it points to a per-thread fallback.
 * Use it at once; a later growth of the table moves the entries. */
int32_t *_usr_err(void);

LocalStorage *Local_storage(void);
LocalEntry *Local_get0(uint64_t index);
bool Local_set0(uint64_t index, void *data, LocalDestructor destructor);

/* A new user slot id, -1 on failure; freed ids are reused last in, first out. */
int32_t Local_new(void);
bool Local_set(int32_t id, void *data, LocalDestructor destructor);
void *Local_get(int32_t id);
void Local_free(int32_t id);
/* Late exit hook that frees the free-id list. */
void Local_freeIdVec(void);

#ifdef __cplusplus
}
#endif

#endif
