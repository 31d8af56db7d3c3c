/* LocalStorage: one thread's table of slots, reached through the library's
 * thread key. Slots 0 to 7 are reserved for the library, user slot `id`
 * lives at index id + 8. The table only grows (doubling from 64). */
#ifndef MOX_COMMON_LANG_LOCAL_STORAGE_H
#define MOX_COMMON_LANG_LOCAL_STORAGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*LocalDestructor)(void *data);

typedef struct LocalEntry {
  void *data;
  LocalDestructor destructor;
} LocalEntry;

typedef struct LocalStorage {
  bool locked;         /* set while the table is being torn down */
  uint64_t capacity;   /* number of entries: 64 at creation, only doubled */
  LocalEntry *entries; /* zero-filled when created or grown */
} LocalStorage;

#define LOCAL_RESERVED_SLOTS 8
#define LOCAL_INITIAL_CAPACITY 64

/* Reserved slots in use. */
#define LOCAL_SLOT_ERROR 1 /* the thread's error code, in the data word itself */
#define LOCAL_SLOT_PATH 3  /* the thread's 4096-byte path buffer */

LocalStorage *LocalStorage_new(void);
/* Runs the destructors (user slots, then reserved, each ascending) and frees
 * the table; also the destructor of the thread key. */
void LocalStorage_free(void *storage);
bool LocalStorage_set(LocalStorage *storage, uint64_t index, void *data, LocalDestructor destructor);
/* Pointer to entry `index`, growing the table as needed; null when growth fails. */
LocalEntry *LocalStorage_get(LocalStorage *storage, uint64_t index);

#ifdef __cplusplus
}
#endif

#endif
