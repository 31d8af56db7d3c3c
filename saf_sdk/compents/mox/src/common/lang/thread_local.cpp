/* The calling thread's LocalStorage in this library instance, its user slots
 * and its error code. */
#include "mox/common/lang/thread_local.h"

#include "mox/common/lang/thread.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/vec.h"
#include "mox/mox.h"
#include "mox/unix/lang/os_local.h"

namespace {

/* Ids given back by Local_free (last in, first out) and the next fresh id;
 * both guarded by __mox_mutex. */
Vec *g_free_ids = nullptr;
uint32_t g_next_id = 0;

/* Where _usr_err points when the thread's storage cannot be made: every
 * inner function stores through the pointer, so it must never be null. */
thread_local int32_t t_fallback_error = 0;

}  // namespace

LocalStorage *Local_storage(void) {
  if (__mox_key == -1) Mox_init(MOX_INIT_KEY);
  LocalStorage *storage = nullptr;
  if (__mox_key != -1) {
    storage = static_cast<LocalStorage *>(osLocalGet(__mox_key));
    if (storage == nullptr) {
      storage = LocalStorage_new();
      if (storage != nullptr && !osLocalSet(__mox_key, storage)) {
        LocalStorage_free(storage);
        storage = nullptr;
      }
    }
  }
  LOG_ASSERT_P(storage != nullptr, "obj != NULL");
  return storage;
}

LocalEntry *Local_get0(uint64_t index) { return LocalStorage_get(Local_storage(), index); }

bool Local_set0(uint64_t index, void *data, LocalDestructor destructor) {
  return LocalStorage_set(Local_storage(), index, data, destructor);
}

int32_t *_usr_err(void) {
  LocalEntry *entry = Local_get0(LOCAL_SLOT_ERROR);
  if (entry == nullptr) return &t_fallback_error;
  /* The code lives in the first four bytes of the slot's own data word. */
  return reinterpret_cast<int32_t *>(&entry->data);
}

void Local_freeIdVec(void) {
  MutexGuard lock(__mox_mutex);
  Vec_free(g_free_ids);
  g_free_ids = nullptr;
}

int32_t Local_new(void) {
  MutexGuard lock(__mox_mutex);
  if (g_free_ids == nullptr) {
    g_free_ids = Vec_new(sizeof(uint32_t));
    if (g_free_ids == nullptr) return -1;
    postExit(1, Local_freeIdVec);
  }
  uint32_t id;
  if (Vec_pop(g_free_ids, &id)) return static_cast<int32_t>(id);
  if (g_next_id > INT32_MAX) return -1;
  return static_cast<int32_t>(g_next_id++);
}

void Local_free(int32_t id) {
  MutexGuard lock(__mox_mutex);
  /* An id never issued is refused: handing it out later would give it twice. */
  if (id < 0 || g_free_ids == nullptr || static_cast<uint32_t>(id) >= g_next_id) return;
  uint32_t value = static_cast<uint32_t>(id);
  Vec_push(g_free_ids, &value);
}

bool Local_set(int32_t id, void *data, LocalDestructor destructor) {
  if (id < 0) return false;
  return Local_set0(static_cast<uint64_t>(id) + LOCAL_RESERVED_SLOTS, data, destructor);
}

void *Local_get(int32_t id) {
  if (id < 0) return nullptr;
  LocalEntry *entry = Local_get0(static_cast<uint64_t>(id) + LOCAL_RESERVED_SLOTS);
  return entry ? entry->data : nullptr;
}
