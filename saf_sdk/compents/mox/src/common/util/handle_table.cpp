/* The handle table: ids (a HashMap from id to entry) and names (a Map from
 * String to entry) of reference-counted entries.
 *
 * Locking: every look-up and change of the two maps runs under the table's
 * recursive mutex, but a destructor is only called after its entry has been
 * unlinked and the mutex released. A destructor may therefore close other
 * handles, by id or by name (a device closing its applications), from this
 * or another thread, and no iterator of the table is held across it.
 *
 * The lock is held as briefly as the maps allow: a given handle's hash is
 * computed, and entries and id nodes are allocated, before taking it, and
 * what an operation unlinked is freed after releasing it.
 *
 * Holds: a hold raises an entry's count like an id but has no id, so
 * closing the entry's last id (or the whole table) leaves a held value in
 * place; the last of the entry's ids and holds to go destroys it. Closing
 * by name while the entry is held makes its ids stale at once and leaves
 * the destruction to the last release. */
#include "mox/common/util/handle_table.h"

#include <cstring>

#include "common/util/hash_table_hashed.h"
#include "mox/common/lang/thread.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"
#include "mox/common/util/str_impl.h"
#include "mox/common/util/tree_impl.h"

namespace {

constexpr uint64_t kIdMask = (UINT64_C(1) << 62) - 1;

struct HandleEntry {
  void *value; /* null once destroyed */
  HandleDestructor destructor;
  uint64_t count; /* ids naming the entry, plus its holds */
  uint64_t holds; /* holds among them */
  String *name;   /* the key inside the name map, or null */
  HandleKind kind;
  bool closed; /* closed by name: its ids yield nothing */
};

/* The id map's item: id, then entry pointer. */
constexpr uint32_t kIdItemSize = sizeof(uint64_t) + sizeof(HandleEntry *);

/* An entry and the node of its first id in one allocation, as most entries
 * only ever have that one id. The block is freed with the entry, when its
 * last id goes; the first id's node, should it go earlier, stays in the
 * block unused. The nodes of further ids are allocated on their own. */
struct EntryBlock {
  HandleEntry entry; /* first: the block's address is the entry's */
  alignas(HashNode) unsigned char first_node[sizeof(HashNode) + kIdItemSize];
};

HashNode *firstNodeOf(HandleEntry *entry) {
  return reinterpret_cast<HashNode *>(reinterpret_cast<EntryBlock *>(entry)->first_node);
}

/* What an operation leaves for after unlocking: the memory it unlinked and
 * the destructor call that fell due. */
struct Deferred {
  HashNode *node = nullptr;
  HandleEntry *entry = nullptr; /* its block */
  HandleDestructor destructor = nullptr;
  void *value = nullptr;

  void run() const {
    if (node != nullptr) pfree(node);
    if (entry != nullptr) pfree(entry);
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

/* Under the lock: the counter plus one in its low 62 bits, skipping 0. */
uint64_t drawId(HandleTable *t) {
  t->next_id = (t->next_id + 1) & kIdMask;
  if (t->next_id == 0) t->next_id = 1;
  return t->next_id;
}

HandleEntry *entryAt(HashIter it) { return *static_cast<HandleEntry **>(HashIter_value(it)); }

/* An id and its hash in the id map, computed before locking. */
struct IdKey {
  uint64_t id;
  uint64_t hash;
};

IdKey idKey(const HandleTable *t, uint64_t id) { return IdKey{id, HashTable_hashOf(t->handle_map, &id)}; }

HashIter findId(HandleTable *t, const IdKey &key) { return HashTable_findHashed(t->handle_map, &key.id, key.hash); }

/* Removes a name from the name map and frees its String. */
void dropName(HandleTable *t, HandleEntry *entry) {
  TreeIter it = Map_find(t->name_map, entry->name);
  String key = *static_cast<String *>(TreeIter_key(it));
  LOG_ASSERT(Map_removeIter(t->name_map, it), "Map_remove(handle_table->name_map, &s)");
  String_destroy(&key);
  entry->name = nullptr;
}

/* Moves the entry's value and destructor into `deferred`: the value is
 * destroyed once the lock is released, and nothing of the table names it. */
void takeValue(HandleEntry *entry, Deferred *deferred) {
  deferred->destructor = entry->destructor;
  deferred->value = entry->value;
  entry->value = nullptr;
  entry->destructor = nullptr;
}

/* Lowers the entry's count for one id or hold that goes; at 0 the value
 * (when not destroyed yet), the name and the entry itself go. */
void dropCount(HandleTable *t, HandleEntry *entry, Deferred *deferred) {
  if (--entry->count != 0) return;
  if (entry->value != nullptr) takeValue(entry, deferred);
  if (entry->name != nullptr) dropName(t, entry);
  deferred->entry = entry;
}

/* Drops the id under `it`; what is left to free, and the destructor call
 * that is due when the entry's last id went, are returned for after
 * unlocking. */
Deferred closeId(HandleTable *t, HashIter it) {
  Deferred deferred;
  HandleEntry *entry = entryAt(it);
  dropCount(t, entry, &deferred);
  HashNode *node = HashTable_unlinkAt(t->handle_map, it);
  LOG_ASSERT(node != nullptr, "HashMap_removeAt(handle_table->handle_map, hash_it)");
  if (node != firstNodeOf(entry)) deferred.node = node;
  return deferred;
}

/* Writes id -> entry into a node of the id map. */
void fillIdNode(HashNode *node, uint64_t id, HandleEntry *entry) {
  auto *item = static_cast<uint8_t *>(HashNode_item(node));
  memcpy(item, &id, sizeof id);
  memcpy(item + sizeof id, &entry, sizeof entry);
}

/* Under the lock: a new id on `entry` in `node`, allocated by the caller
 * beforehand (null: no memory). 0 when the id cannot be entered; the id is
 * spent all the same, and the node stays the caller's. */
Handle addId(HandleTable *t, HandleEntry *entry, HashNode *node) {
  uint64_t id = drawId(t);
  if (node == nullptr) return 0;
  fillIdNode(node, id, entry);
  if (!HashIter_valid(HashTable_linkNode(t->handle_map, node, &id, HashTable_hashOf(t->handle_map, &id), true)))
    return 0;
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
  t->handle_map = HashMap_new(sizeof(uint64_t), kIdItemSize - sizeof(uint64_t), nullptr, nullptr);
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
  /* Empty now: the id map never frees a node itself, some live in entries. */
  HashMap_free(t->handle_map);
  Map_free(t->name_map);
  Mutex_delete(t->mutex);
  pfree(t);
}

Handle HandleTable_map(HandleTable *t, void *value, HandleDestructor destructor, const char *name, HandleKind kind) {
  if (t == nullptr || value == nullptr) return 0;
  /* Every field written here: malloc's per-thread cache serves palloc, not
   * pcalloc. The count is raised by addId. */
  auto *block = static_cast<EntryBlock *>(palloc(sizeof(EntryBlock)));
  if (block == nullptr) return 0;
  HandleEntry *entry = &block->entry;
  *entry = HandleEntry{value, destructor, 0, 0, nullptr, kind, false};
  HashNode *node = firstNodeOf(entry);
  bool named = hasText(name);
  String name_key = named ? String_from(name, -1) : String{};
  Handle handle;
  {
    MutexGuard lock(t->mutex);
    handle = addId(t, entry, node);
    if (handle != 0 && named) {
      TreeIter it = String_size(&name_key) > 0 ? Map_add(t->name_map, true, &name_key, &entry) : Map_end(t->name_map);
      if (TreeIter_valid(it)) {
        entry->name = static_cast<String *>(TreeIter_key(it));
      } else {
        /* A name already registered (or no memory): the id stays spent. */
        uint64_t id = handle >> 2;
        LOG_ASSERT(HashTable_unlinkAt(t->handle_map, findId(t, idKey(t, id))) == node,
                   "HashMap_remove(handle_table->handle_map, &handle_id)");
        handle = 0;
      }
    }
  }
  if (handle != 0) return handle;
  /* Nothing of the new entry stays in the table. */
  if (named) String_destroy(&name_key);
  pfree(block);
  return 0;
}

bool HandleTable_close(HandleTable *t, Handle handle) {
  if (t == nullptr) return false;
  IdKey key = idKey(t, handle >> 2);
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    HashIter it = findId(t, key);
    if (!HashIter_valid(it)) return false;
    deferred = closeId(t, it);
  }
  deferred.run();
  return true;
}

void *HandleTable_getAny(HandleTable *t, Handle handle, HandleKind *kind) {
  if (t == nullptr) return nullptr;
  IdKey key = idKey(t, handle >> 2);
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    HashIter it = findId(t, key);
    if (!HashIter_valid(it)) return nullptr;
    HandleEntry *entry = entryAt(it);
    if (!entry->closed) {
      if (kind != nullptr) *kind = entry->kind;
      return entry->value;
    }
    deferred = closeId(t, it); /* closed by name: nothing left to destroy */
  }
  deferred.run();
  return nullptr;
}

void *HandleTable_get(HandleTable *t, Handle handle, HandleKind kind) {
  HandleKind found;
  void *value = HandleTable_getAny(t, handle, &found);
  return value != nullptr && found == kind ? value : nullptr;
}

Handle HandleTable_clone(HandleTable *t, Handle handle) {
  if (t == nullptr) return 0;
  IdKey key = idKey(t, handle >> 2);
  /* Allocated ahead, freed unused when the handle is not open; the new id
   * is drawn only once the handle was found. */
  HashNode *spare = HashTable_newNode(t->handle_map);
  Handle cloned = 0;
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    HashIter it = findId(t, key);
    if (HashIter_valid(it)) {
      HandleEntry *entry = entryAt(it);
      if (entry->closed)
        deferred = closeId(t, it);
      else
        cloned = addId(t, entry, spare);
    }
  }
  if (cloned == 0 && spare != nullptr) pfree(spare);
  deferred.run();
  return cloned;
}

Handle HandleTable_cloneByName(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return 0;
  HashNode *spare = HashTable_newNode(t->handle_map);
  Handle cloned = 0;
  {
    MutexGuard lock(t->mutex);
    TreeIter it = findName(t, name);
    if (TreeIter_valid(it)) cloned = addId(t, *static_cast<HandleEntry **>(TreeIter_value(it)), spare);
  }
  if (cloned == 0 && spare != nullptr) pfree(spare);
  return cloned;
}

bool HandleTable_contains(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return false;
  MutexGuard lock(t->mutex);
  return TreeIter_valid(findName(t, name));
}

bool HandleTable_closeByName(HandleTable *t, const char *name) {
  if (t == nullptr || !hasText(name)) return false;
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    TreeIter it = findName(t, name);
    if (!TreeIter_valid(it)) return false;
    HandleEntry *entry = *static_cast<HandleEntry **>(TreeIter_value(it));
    entry->closed = true;
    /* A held value stays until its last release. */
    if (entry->holds == 0) takeValue(entry, &deferred);
    dropName(t, entry);
  }
  deferred.run();
  return true;
}

HandleHold *HandleTable_acquire(HandleTable *t, Handle handle, HandleKind kind, void **value) {
  if (value != nullptr) *value = nullptr;
  if (t == nullptr) return nullptr;
  IdKey key = idKey(t, handle >> 2);
  HandleEntry *held = nullptr;
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    HashIter it = findId(t, key);
    if (!HashIter_valid(it)) return nullptr;
    HandleEntry *entry = entryAt(it);
    if (entry->closed) {
      deferred = closeId(t, it); /* closed by name: the look-up drops it */
    } else if (entry->kind == kind) {
      entry->count++;
      entry->holds++;
      if (value != nullptr) *value = entry->value;
      held = entry;
    }
  }
  deferred.run();
  return reinterpret_cast<HandleHold *>(held);
}

void HandleTable_release(HandleTable *t, HandleHold *hold) {
  if (t == nullptr || hold == nullptr) return;
  auto *entry = reinterpret_cast<HandleEntry *>(hold);
  Deferred deferred;
  {
    MutexGuard lock(t->mutex);
    /* The last hold of an entry closed by name meanwhile destroys the value;
     * ids still naming it free the entry later. */
    if (--entry->holds == 0 && entry->closed && entry->value != nullptr) takeValue(entry, &deferred);
    dropCount(t, entry, &deferred);
  }
  deferred.run();
}

void HandleTable_clear(HandleTable *t) {
  if (t == nullptr) return;
  for (;;) {
    Deferred deferred;
    {
      MutexGuard lock(t->mutex);
      HashIter it = HashMap_begin(t->handle_map);
      if (!HashIter_valid(it)) return;
      deferred = closeId(t, it);
    }
    deferred.run();
  }
}

Handle Handle_new(void *value, HandleDestructor destructor, const char *name, HandleKind kind) {
  return HandleTable_map(__mox_handle_table, value, destructor, name, kind);
}

bool Handle_close(Handle handle) { return HandleTable_close(__mox_handle_table, handle); }

void *Handle_value(Handle handle, HandleKind kind) { return HandleTable_get(__mox_handle_table, handle, kind); }

void *Handle_valueAny(Handle handle, HandleKind *kind) { return HandleTable_getAny(__mox_handle_table, handle, kind); }

Handle Handle_ref(Handle handle) { return HandleTable_clone(__mox_handle_table, handle); }

Handle Handle_refName(const char *name) { return HandleTable_cloneByName(__mox_handle_table, name); }

bool Handle_hasName(const char *name) { return HandleTable_contains(__mox_handle_table, name); }

bool Handle_closeName(const char *name) { return HandleTable_closeByName(__mox_handle_table, name); }

HandleHold *Handle_acquire(Handle handle, HandleKind kind, void **value) {
  return HandleTable_acquire(__mox_handle_table, handle, kind, value);
}

void Handle_release(HandleHold *hold) { HandleTable_release(__mox_handle_table, hold); }

void Handle_closeAll(void) { HandleTable_clear(__mox_handle_table); }
