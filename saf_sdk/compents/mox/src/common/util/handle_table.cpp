/* The handle table: ids (a HashMap from id to entry) and names (a Map from
 * String to entry) of reference-counted entries.
 *
 * Locking: every table operation runs under the table's recursive mutex, but
 * a destructor is only called after its entry has been unlinked and the
 * mutex released. A destructor may therefore close other handles, by id or
 * by name (a device closing its applications), from this or another thread,
 * and no iterator of the table is held across it. */
#include "mox/common/util/handle_table.h"

#include <cstring>

#include "mox/common/lang/thread.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"
#include "mox/common/util/str_impl.h"
#include "mox/common/util/tree_impl.h"

namespace {

constexpr uint64_t kIdMask = (UINT64_C(1) << 62) - 1;

struct HandleEntry {
  void *value;                 /* null once the entry was closed by name */
  HandleDestructor destructor;
  uint64_t count;              /* ids naming the entry */
  String *name;                /* the key inside the name map, or null */
  HandleKind kind;
};

/* A destructor call taken out of the table, made after unlocking. */
struct Pending {
  HandleDestructor destructor = nullptr;
  void *value = nullptr;

  void run() const {
    if (destructor != nullptr) destructor(value);
  }
};

}  // namespace

struct HandleTable {
  HashMap *handle_map;
  Map *name_map;
  uint64_t next_id;
  Mutex *mutex;
};

namespace {

uint64_t drawId(HandleTable *t) {
  t->next_id = (t->next_id + 1) & kIdMask;
  if (t->next_id == 0) t->next_id = 1;
  return t->next_id;
}

HandleEntry *entryAt(HashIter it) { return *static_cast<HandleEntry **>(HashIter_value(it)); }

HashIter findId(HandleTable *t, Handle handle) {
  uint64_t id = handle >> 2;
  return HashMap_find(t->handle_map, &id);
}

/* Removes a name from the name map and frees its String. */
void dropName(HandleTable *t, HandleEntry *entry) {
  TreeIter it = Map_find(t->name_map, entry->name);
  String key = *static_cast<String *>(TreeIter_key(it));
  LOG_ASSERT(Map_removeIter(t->name_map, it), "Map_remove(handle_table->name_map, &s)");
  String_destroy(&key);
  entry->name = nullptr;
}

/* Drops the id under `it`; returns the destructor call that is due when the
 * entry's last id went. */
Pending closeId(HandleTable *t, HashIter it) {
  Pending pending;
  HandleEntry *entry = entryAt(it);
  if (--entry->count == 0) {
    if (entry->value != nullptr) pending = Pending{entry->destructor, entry->value};
    if (entry->name != nullptr) dropName(t, entry);
    pfree(entry);
  }
  LOG_ASSERT(HashMap_removeAt(t->handle_map, it), "HashMap_removeAt(handle_table->handle_map, hash_it)");
  return pending;
}

/* A new id on `entry`; 0 when memory runs out (the id is spent). */
Handle addId(HandleTable *t, HandleEntry *entry) {
  uint64_t id = drawId(t);
  if (!HashIter_valid(HashMap_add(t->handle_map, &id, &entry))) return 0;
  entry->count++;
  return id << 2;
}

bool hasText(const char *name) { return name != nullptr && name[0] != '\0'; }

TreeIter findName(HandleTable *t, const char *name) {
  String key = String_from(name, -1);
  TreeIter it = Map_find(t->name_map, &key);
  String_destroy(&key);
  return it;
}

}  // namespace

HandleTable *HandleTable_new(void) {
  auto *t = static_cast<HandleTable *>(pcalloc(1, sizeof(HandleTable)));
  if (t == nullptr) return nullptr;
  /* Ids are compared for equality only: the bytes say as much as u64comp. */
  t->handle_map = HashMap_new(sizeof(uint64_t), sizeof(HandleEntry *), nullptr, nullptr);
  t->name_map = Map_new(sizeof(String), sizeof(HandleEntry *), stringcomp());
  t->mutex = Mutex_new();
  if (t->handle_map == nullptr || t->name_map == nullptr || t->mutex == nullptr) {
    HashMap_free(t->handle_map);
    Map_free(t->name_map);
    Mutex_delete(t->mutex);
    pfree(t);
    return nullptr;
  }
  return t;
}

void HandleTable_free(HandleTable *t) {
  if (t == nullptr) return;
  HandleTable_clear(t);
  HashMap_free(t->handle_map);
  Map_free(t->name_map);
  Mutex_delete(t->mutex);
  pfree(t);
}

Handle HandleTable_map(HandleTable *t, void *value, HandleDestructor destructor, const char *name, HandleKind kind) {
  if (t == nullptr || value == nullptr) return 0;
  MutexGuard lock(t->mutex);
  auto *entry = static_cast<HandleEntry *>(pcalloc(1, sizeof(HandleEntry)));
  if (entry == nullptr) return 0;
  entry->value = value;
  entry->destructor = destructor;
  entry->kind = kind;
  Handle handle = addId(t, entry);
  if (handle == 0) {
    pfree(entry);
    return 0;
  }
  if (hasText(name)) {
    String key = String_from(name, -1);
    TreeIter it = String_size(&key) > 0 ? Map_add(t->name_map, true, &key, &entry) : Map_end(t->name_map);
    if (!TreeIter_valid(it)) {
      /* A name already registered (or no memory): the id stays spent. */
      String_destroy(&key);
      uint64_t id = handle >> 2;
      LOG_ASSERT(HashMap_remove(t->handle_map, &id), "HashMap_remove(handle_table->handle_map, &handle_id)");
      pfree(entry);
      return 0;
    }
    entry->name = static_cast<String *>(TreeIter_key(it));
  }
  return handle;
}

bool HandleTable_close(HandleTable *t, Handle handle) {
  if (t == nullptr) return false;
  Pending pending;
  {
    MutexGuard lock(t->mutex);
    HashIter it = findId(t, handle);
    if (!HashIter_valid(it)) return false;
    pending = closeId(t, it);
  }
  pending.run();
  return true;
}

void *HandleTable_getAny(HandleTable *t, Handle handle, HandleKind *kind) {
  if (t == nullptr) return nullptr;
  MutexGuard lock(t->mutex);
  HashIter it = findId(t, handle);
  if (!HashIter_valid(it)) return nullptr;
  HandleEntry *entry = entryAt(it);
  if (entry->value == nullptr) {
    closeId(t, it); /* closed by name: nothing left to destroy */
    return nullptr;
  }
  if (kind != nullptr) *kind = entry->kind;
  return entry->value;
}

void *HandleTable_get(HandleTable *t, Handle handle, HandleKind kind) {
  HandleKind found;
  void *value = HandleTable_getAny(t, handle, &found);
  return value != nullptr && found == kind ? value : nullptr;
}

Handle HandleTable_clone(HandleTable *t, Handle handle) {
  if (t == nullptr) return 0;
  MutexGuard lock(t->mutex);
  HashIter it = findId(t, handle);
  if (!HashIter_valid(it)) return 0;
  HandleEntry *entry = entryAt(it);
  if (entry->value == nullptr) {
    closeId(t, it);
    return 0;
  }
  return addId(t, entry);
}

Handle HandleTable_cloneByName(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return 0;
  MutexGuard lock(t->mutex);
  TreeIter it = findName(t, name);
  if (!TreeIter_valid(it)) return 0;
  return addId(t, *static_cast<HandleEntry **>(TreeIter_value(it)));
}

bool HandleTable_contains(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return false;
  MutexGuard lock(t->mutex);
  return TreeIter_valid(findName(t, name));
}

bool HandleTable_closeByName(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return false;
  Pending pending;
  {
    MutexGuard lock(t->mutex);
    TreeIter it = findName(t, name);
    if (!TreeIter_valid(it)) return false;
    HandleEntry *entry = *static_cast<HandleEntry **>(TreeIter_value(it));
    pending = Pending{entry->destructor, entry->value};
    entry->value = nullptr;
    entry->destructor = nullptr;
    dropName(t, entry);
  }
  pending.run();
  return true;
}

void HandleTable_clear(HandleTable *t) {
  if (t == nullptr) return;
  for (;;) {
    Pending pending;
    {
      MutexGuard lock(t->mutex);
      HashIter it = HashMap_begin(t->handle_map);
      if (!HashIter_valid(it)) return;
      pending = closeId(t, it);
    }
    pending.run();
  }
}

Handle Handle_new(void *value, HandleDestructor destructor, const char *name, HandleKind kind) {
  return HandleTable_map(__mox_handle_table, value, destructor, name, kind);
}

bool Handle_close(Handle handle) { return HandleTable_close(__mox_handle_table, handle); }

void *Handle_value(Handle handle, HandleKind kind) { return HandleTable_get(__mox_handle_table, handle, kind); }

void *Handle_valueAny(Handle handle, HandleKind *kind) {
  return HandleTable_getAny(__mox_handle_table, handle, kind);
}

Handle Handle_ref(Handle handle) { return HandleTable_clone(__mox_handle_table, handle); }

Handle Handle_refName(const char *name) { return HandleTable_cloneByName(__mox_handle_table, name); }

bool Handle_hasName(const char *name) { return HandleTable_contains(__mox_handle_table, name); }

bool Handle_closeName(const char *name) { return HandleTable_closeByName(__mox_handle_table, name); }

void Handle_closeAll(void) { HandleTable_clear(__mox_handle_table); }
