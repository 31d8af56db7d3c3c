/* The loader of the common component library.
 *
 * Layout. Public headers live in include/mox/ under the module's path and are
 * included as "mox/<module>.h"; the sources mirror them under src/:
 *   mox                          this loader: library-wide objects, Mox_init,
 *                                the exit-hook lists (postExit)
 *   common/lang/local_storage    LocalStorage, one thread's table of slots
 *   common/lang/thread_local     the calling thread's slots, _usr_err
 *   common/lang/thread           threads, mutexes, conditions, clocks, ids
 *                                (POSIX code in unix/lang/os_thread)
 *   unix/lang/os_local           thread-specific data over POSIX
 *   common/util/memory           palloc and friends, Pool
 *   common/util/str_impl         String
 *   common/util/bytes            base64, hex, bits, byte order, rounding
 *   common/util/algo             hashers and comparators
 *   common/util/vec, heap, hash_table, tree_impl   containers
 *   common/util/handle_table     the handle table
 *   common/util/json             JSON helpers over Jansson
 *   common/util/log_manager      the logger (LogImpl, Log_*)
 *   common/util/log_file_writer, common/io/path, unix/io/os_path,
 *   common/util/dl               log files, paths, library loading
 *
 * Start-up. Every library that links mox holds a private copy of these
 * objects (the static library is linked whole-archive and nothing of it is
 * exported). The static object _mox_loader is constructed before any other
 * static object of the library (init_priority 101) and builds, in this
 * order, through Mox_init(0..4):
 *   0 __mox_mutex         recursive Mutex
 *   1 __mox_cv            Cond
 *   2 __mox_key           thread key of LocalStorage (LocalStorage_free is
 *                         its destructor)
 *   3 __mox_log           LogImpl_new() of common/util/log_manager, not yet
 *                         configured
 *   4 __mox_handle_table  HandleTable_new()
 * Operations that need an object before the loader ran call Mox_init(key)
 * themselves. Each creation is retried a bounded number of times; an object
 * that cannot be made stays null and the operations that need it fail.
 *
 * Exit hooks. A module registers a hook (void (*)(void)) with
 * postExit(late, hook): bit 0 of `late` set puts it in the late list, else
 * in the early list, 256 hooks each. At unload (destructor of _mox_loader):
 *   1 the unloading thread's LocalStorage is freed and its key value cleared
 *   2 early hooks, then late hooks, each in registration order
 *   3 HandleTable_free: every handle still open is closed
 *   4 LogImpl_destroy(__mox_log): the logger outlives hooks and destructors
 *   5 the thread key is deleted (a storage remade during 2-4 is freed first)
 *   6 the condition, then the mutex, are destroyed
 */
#include "mox/mox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mox/common/lang/local_storage.h"
#include "mox/common/lang/thread.h"
#include "mox/common/util/handle_table.h"
#include "mox/common/util/log_manager.h"
#include "mox/unix/lang/os_local.h"

Mutex *__mox_mutex = nullptr;
Cond *__mox_cv = nullptr;
int64_t __mox_key = -1;
LogImpl *__mox_log = nullptr;
HandleTable *__mox_handle_table = nullptr;
MoxExitList __mox_exit_list = {};

namespace {

/* How often the creation of one library-wide object is tried. */
constexpr int kCreateAttempts = 16;

/* Set once tear-down began: nothing is created again after that. */
bool g_unloading = false;

bool exists(int key) {
  switch (key) {
    case MOX_INIT_MUTEX: return __mox_mutex != nullptr;
    case MOX_INIT_COND: return __mox_cv != nullptr;
    case MOX_INIT_KEY: return __mox_key != -1;
    case MOX_INIT_LOG: return __mox_log != nullptr;
    case MOX_INIT_HANDLE_TABLE: return __mox_handle_table != nullptr;
    default: return true;
  }
}

void create(int key) {
  switch (key) {
    case MOX_INIT_MUTEX: __mox_mutex = Mutex_new(); break;
    case MOX_INIT_COND: __mox_cv = Cond_new(); break;
    case MOX_INIT_KEY: __mox_key = allocLocalKey(); break;
    case MOX_INIT_LOG: __mox_log = LogImpl_new(); break;
    case MOX_INIT_HANDLE_TABLE: __mox_handle_table = HandleTable_new(); break;
    default: break;
  }
}

const char *const kObjectNames[] = {"mutex", "condition", "thread key", "logger", "handle table"};
bool g_reported[MOX_INIT_HANDLE_TABLE + 1] = {};

void freeOwnStorage() {
  if (__mox_key == -1) return;
  void *storage = osLocalGet(__mox_key);
  if (storage != nullptr) {
    osLocalSet(__mox_key, nullptr);
    LocalStorage_free(storage);
  }
}

void runHooks(MoxExitHook *hooks, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) hooks[i]();
}

class MoxLoader {
 public:
  MoxLoader() {
    for (int key = MOX_INIT_MUTEX; key <= MOX_INIT_HANDLE_TABLE; key++) Mox_init(key);
  }

  ~MoxLoader() {
    g_unloading = true;
    freeOwnStorage();
    runHooks(__mox_exit_list.early, __mox_exit_list.early_count);
    runHooks(__mox_exit_list.late, __mox_exit_list.late_count);
    __mox_exit_list.early_count = 0;
    __mox_exit_list.late_count = 0;
    if (__mox_handle_table != nullptr) {
      /* The table stays reachable while its handles are closed: a destructor
       * closes its children through it by name (a device its applications)
       * before the children's own destructors can outlive their parent. */
      HandleTable_clear(__mox_handle_table);
      HandleTable *table = __mox_handle_table;
      __mox_handle_table = nullptr;
      HandleTable_free(table);
    }
    if (__mox_log != nullptr) {
      LogImpl *log = __mox_log;
      __mox_log = nullptr;
      LogImpl_destroy(log);
    }
    freeOwnStorage();
    if (__mox_key != -1) {
      destroyLocalKey(__mox_key);
      __mox_key = -1;
    }
    if (__mox_cv != nullptr) {
      Cond_delete(__mox_cv);
      __mox_cv = nullptr;
    }
    if (__mox_mutex != nullptr) {
      Mutex_delete(__mox_mutex);
      __mox_mutex = nullptr;
    }
  }

  MoxLoader(const MoxLoader &) = delete;
  MoxLoader &operator=(const MoxLoader &) = delete;
};

}  // namespace

void Mox_init(int key) {
  if (key < MOX_INIT_MUTEX || key > MOX_INIT_HANDLE_TABLE) {
    printf("invalid mox init key %d, should not happened", key);
    fflush(stdout);
    return;
  }
  if (g_unloading) return;
  for (int attempt = 0; attempt < kCreateAttempts && !exists(key); attempt++) create(key);
  if (!exists(key) && !g_reported[key]) {
    /* Reported once per object; the logger may be the object that failed,
     * so the report goes to the console directly. */
    g_reported[key] = true;
    fprintf(stderr, "mox: cannot create the library's %s (%s)\n", kObjectNames[key], strerror(errno));
  }
}

bool postExit(int late, MoxExitHook hook) {
  if (hook == nullptr) return false;
  if (__mox_exit_list.early_count >= MOX_EXIT_HOOKS_MAX || __mox_exit_list.late_count >= MOX_EXIT_HOOKS_MAX)
    return false;
  if (late & 1)
    __mox_exit_list.late[__mox_exit_list.late_count++] = hook;
  else
    __mox_exit_list.early[__mox_exit_list.early_count++] = hook;
  return true;
}

/* Built before every other static object of the library that contains it. */
static MoxLoader _mox_loader __attribute__((init_priority(101)));
