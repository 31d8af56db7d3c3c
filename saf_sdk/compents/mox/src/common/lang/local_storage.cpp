/* LocalStorage: a thread's table of {data, destructor} slots. */
#include "mox/common/lang/local_storage.h"

#include <cstring>

#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"

namespace {

/* Grows the table so that `index` is inside it; nothing changes on failure. */
bool grow(LocalStorage *storage, uint64_t index) {
  // Capacity doubles until it passes index. For example, from 8 with index 20 it becomes 16, then
  // 32.
  if (index < storage->capacity) return true;
  uint64_t capacity = storage->capacity;
  while (capacity <= index) {
    // Refuses a doubling that would wrap past 64 bits, leaving the table as it was.
    if (capacity > (UINT64_MAX >> 1)) return false;
    capacity <<= 1;
  }
  uint32_t bytes;
  if (!Mem_mulSize(capacity, sizeof(LocalEntry), &bytes)) return false;
  auto *entries = static_cast<LocalEntry *>(prealloc(storage->entries, bytes));
  if (entries == nullptr) return false;
  // Only the new slots, from the old capacity up to the new one, are zeroed, so a fresh slot reads
  // as null data with no destructor. When 8 grows to 32, these are entries 8 to 31.
  memset(entries + storage->capacity, 0, (capacity - storage->capacity) * sizeof(LocalEntry));
  storage->entries = entries;
  storage->capacity = capacity;
  return true;
}

/* Runs the destructors of slots [from, to) in ascending order. The table is
 * re-read at every step: a destructor may store into (and so grow) it. */
void destroyRange(LocalStorage *storage, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to && i < storage->capacity; i++) {
    // The entry is copied and its destructor cleared before the call, so each stored destructor
    // runs at most once even if it reaches this storage again.
    LocalEntry entry = storage->entries[i];
    if (entry.destructor != nullptr) {
      storage->entries[i].destructor = nullptr;
      entry.destructor(entry.data);
    }
  }
}

}  // namespace

LocalStorage *LocalStorage_new(void) {
  auto *storage = static_cast<LocalStorage *>(palloc(sizeof(LocalStorage)));
  if (storage == nullptr) return nullptr;
  storage->locked = false;
  storage->capacity = LOCAL_INITIAL_CAPACITY;
  storage->entries = static_cast<LocalEntry *>(pcalloc(LOCAL_INITIAL_CAPACITY, sizeof(LocalEntry)));
  if (storage->entries == nullptr) {
    pfree(storage);
    return nullptr;
  }
  return storage;
}

void LocalStorage_free(void *p) {
  auto *storage = static_cast<LocalStorage *>(p);
  if (storage == nullptr) return;
  // Locking first means that a store into a user slot from inside a destructor trips the assertion
  // in LocalStorage_set.
  storage->locked = true;
  // User slots are destroyed before the reserved ones below LOCAL_RESERVED_SLOTS, so reserved
  // slots keep their values while user destructors run.
  destroyRange(storage, LOCAL_RESERVED_SLOTS, UINT64_MAX);
  destroyRange(storage, 0, LOCAL_RESERVED_SLOTS);
  pfree(storage->entries);
  pfree(storage);
}

bool LocalStorage_set(LocalStorage *storage, uint64_t index, void *data, LocalDestructor destructor) {
  // Storing beyond the table grows it first. The result is false for a null storage or failed
  // growth.
  if (storage == nullptr || !grow(storage, index)) return false;
  if (storage->locked && index >= LOCAL_RESERVED_SLOTS) {
    LOG_ASSERT(false, "local storage [%d-%d)] is locked\n", LOCAL_RESERVED_SLOTS, static_cast<int>(storage->capacity));
  }
  storage->entries[index].data = data;
  storage->entries[index].destructor = destructor;
  return true;
}

LocalEntry *LocalStorage_get(LocalStorage *storage, uint64_t index) {
  // Even a read grows the table, so any index the growth can reach yields a zeroed entry rather
  // than null.
  if (storage == nullptr || !grow(storage, index)) return nullptr;
  return &storage->entries[index];
}
