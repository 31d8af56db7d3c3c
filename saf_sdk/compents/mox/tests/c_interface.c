/* The library's headers compile as C and its interface is callable from C. */
#include <string.h>

#include "mox/common/io/path.h"
#include "mox/common/lang/local_storage.h"
#include "mox/common/lang/thread.h"
#include "mox/common/lang/thread_local.h"
#include "mox/common/util/algo.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/dl.h"
#include "mox/common/util/handle_table.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/heap.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_file_writer.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"
#include "mox/common/util/str_impl.h"
#include "mox/common/util/tree_impl.h"
#include "mox/common/util/vec.h"
#include "mox/mox.h"
#include "mox/unix/io/os_path.h"

int mox_c_interface_works(void);

/* Each check is folded into ok with &=, so the result is 1 only when every check holds. */
int mox_c_interface_works(void) {
  int ok = 1;
  *_usr_err() = 5;
  ok &= *_usr_err() == 5;
  *_usr_err() = 0;

  /* A length of -1 takes the whole terminated text, as the strcmp shows. */
  String s = String_from("from C", -1);
  ok &= strcmp(String_str(&s), "from C") == 0;
  String_destroy(&s);

  uint64_t key = 3, value = 4;
  /* Keys and values are 8 bytes each, matching the uint64_t variables passed by address. */
  HashMap *m = HashMap_new(8, 8, NULL, NULL);
  ok &= m != NULL && HashIter_valid(HashMap_add(m, &key, &value));
  ok &= *(uint64_t *)HashIter_value(HashMap_find(m, &key)) == 4;
  HashMap_free(m);

  static int object;
  Handle h = Handle_new(&object, NULL, NULL, 0);
  ok &= Handle_value(h, 0) == &object;
  void *held = NULL;
  HandleHold *hold = Handle_acquire(h, 0, &held);
  ok &= hold != NULL && held == &object;
  /* Close succeeds while a hold is outstanding, and the hold is released after it. */
  ok &= Handle_close(h);
  Handle_release(hold);

  json_t *j = json_object();
  /* The key is added as "Code" and read back as "code", so this lookup must match regardless of
     case. */
  ok &= Json_addInt(j, "Code", -1) == 0 && Json_getInt(j, "code", 0) == -1;
  json_decref(j);

  /* Retention held in place, as a C caller would embed it. */
  LogManager manager;
  /* Zeroed first because the manager is embedded in place rather than allocated. Destroy must
     leave files NULL. */
  memset(&manager, 0, sizeof manager);
  LogManagerConfig config = {1000, 2, -1, -1, NULL, NULL};
  ok &= LogManager_init(&manager, &config) && LogManager_currWriteLimit(&manager) == 1000;
  LogManager_destroy(&manager);
  ok &= manager.files == NULL;

  char path[16];
  /* The variadic list ends with a null cast to const char *, since varargs need a pointer-typed
     terminator. The joined path gains a leading slash. */
  ok &= Path_join(path, sizeof path, "a", "b", (const char *)NULL) != NULL && strcmp(path, "/a/b") == 0;

  Mutex *mutex = Mutex_new();
  ok &= Mutex_lock(mutex) && Mutex_unlock(mutex) && Mutex_delete(mutex);
  return ok;
}
