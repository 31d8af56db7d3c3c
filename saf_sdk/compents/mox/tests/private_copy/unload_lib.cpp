/* A library that is loaded and unloaded by a test to watch its tear-down:
 * the unloading thread's slots, the early and late exit hooks, then the
 * handle table. */
#include "mox/common/lang/thread_local.h"
#include "mox/common/util/handle_table.h"
#include "mox/mox.h"

namespace {

void (*g_record)(const char *) = nullptr;

void early1() { g_record("early1"); }
void early2() { g_record("early2"); }
void late1() { g_record("late1"); }
void late2() { g_record("late2"); }
void noop() {}
void slotDestroyed(void *) { g_record("slot"); }
void handleDestroyed(void *) { g_record("handle"); }
void childDestroyed(void *) { g_record("child"); }
/* A parent closes its child by name, as a device closes its applications:
 * at unload the child must still be reachable through the table. */
void parentDestroyed(void *) { g_record(Handle_closeName("child") ? "parent closed child" : "parent found no child"); }

}  // namespace

/* Registers the hooks (interleaving the two lists), a slot, a handle and a
 * parent and child handle that report through `record`, then fills the late
 * list. Returns 1 when postExit
 * refused an early hook once the late list was full, as it must. */
extern "C" __attribute__((visibility("default"))) int MoxUnload_arm(void (*record)(const char *)) {
  g_record = record;
  static int value;
  int32_t id = Local_new();
  if (id < 0 || !Local_set(id, &value, slotDestroyed)) return 0;
  if (Handle_new(&value, handleDestroyed, "unload", 0) == 0) return 0;
  if (Handle_new(&value, childDestroyed, "child", 0) == 0 || Handle_new(&value, parentDestroyed, "parent", 0) == 0)
    return 0;
  /* Local_new registered one late hook of its own. */
  if (!postExit(1, late1) || !postExit(0, early1) || !postExit(3, late2) || !postExit(2, early2)) return 0;
  while (postExit(1, noop)) {
  }
  return postExit(0, early1) ? 0 : 1;
}
