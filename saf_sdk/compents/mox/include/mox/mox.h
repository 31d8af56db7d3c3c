/* The loader of the common component library: the library-wide objects of
 * this library instance, their lazy creation and the two exit-hook lists.
 * Every shared library that links mox owns a private set of these. */
#ifndef MOX_MOX_H
#define MOX_MOX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Mutex Mutex;
typedef struct Cond Cond;
typedef struct LogImpl LogImpl;
typedef struct HandleTable HandleTable;

/* Keys of Mox_init, also the order of creation at load. */
enum MoxInitKey {
  MOX_INIT_MUTEX = 0,       /* __mox_mutex */
  MOX_INIT_COND = 1,        /* __mox_cv */
  MOX_INIT_KEY = 2,         /* __mox_key */
  MOX_INIT_LOG = 3,         /* __mox_log */
  MOX_INIT_HANDLE_TABLE = 4 /* __mox_handle_table */
};

/* Number of hooks each exit list holds. */
#define MOX_EXIT_HOOKS_MAX 256

typedef void (*MoxExitHook)(void);

typedef struct MoxExitList {
  MoxExitHook early[MOX_EXIT_HOOKS_MAX];
  MoxExitHook late[MOX_EXIT_HOOKS_MAX];
  uint32_t early_count;
  uint32_t late_count;
} MoxExitList;

/* Library-wide objects of this instance (created at load, see mox.cpp). */
extern Mutex *__mox_mutex; /* recursive: free-id list, symbol caches */
extern Cond *__mox_cv;
extern int64_t __mox_key; /* thread key of LocalStorage, -1 while absent */
extern LogImpl *__mox_log;
extern HandleTable *__mox_handle_table;
extern MoxExitList __mox_exit_list;

/* Creates the object of `key` if it does not exist yet. */
void Mox_init(int key);

/* Registers an exit hook: in the late list when bit 0 of `late` is set, else
 * in the early list. False for a null hook or when either list is full. */
bool postExit(int late, MoxExitHook hook);

#ifdef __cplusplus
}
#endif

#endif
