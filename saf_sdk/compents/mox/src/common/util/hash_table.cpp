/* HashTable: chained hash table over one singly linked list of nodes.
 *
 * Invariants: the nodes of one bucket are contiguous in the list; a bucket
 * holds the node before its first node (the header for the list's first
 * node) or null when empty. Every insertion puts the new node at the front
 * of its bucket's run, or at the front of the whole list for an empty
 * bucket, so both invariants survive every operation below. */
#include "mox/common/util/hash_table.h"

#include <cstring>

#include "common/util/hash_table_hashed.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"

namespace {

// Bucket counts must stay powers of two, since bucketOf masks the hash with bucket_count - 1;
// rehash only ever doubles this value, which keeps that true.
constexpr uint32_t kInitialBuckets = 8;

/* The end iterator's node: empty, followed by nothing. */
HashNode g_end_node = {nullptr, 0};

// A node's item bytes follow its header directly, because allocNode sizes every node as
// sizeof(HashNode) plus item_size.
void *itemOf(const HashNode *node) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(node) + sizeof(HashNode));
}

// Without a key function, the key is the item's leading bytes, as in a HashMap item laid out as
// key then value.
const void *keyOf(const HashTable *t, const HashNode *node) {
  const void *item = itemOf(node);
  return t->key_function ? t->key_function(item) : item;
}

// Evaluated at compile time, wrapping modulo 2^64 like the runtime multiplications it replaces.
constexpr uint64_t fnvPrimePower(int n) { return n == 0 ? 1 : FNV64_PRIME * fnvPrimePower(n - 1); }

/* FNV-1a 64 over an 8-byte key, as Fnv1a_hash(key, 8) gives it. A zero byte
 * only multiplies the state by the prime, so the zero bytes that end a
 * small number (ids, counters: their high bytes, last in memory here) are
 * folded into one multiplication by that power of the prime. */
uint64_t fnv1a8(const void *key) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
  // Entry n is the prime to the n-th power, so index 8 - bytes stands for the trailing zero bytes
  // the loop skips.
  static constexpr uint64_t kPowers[9] = {fnvPrimePower(0), fnvPrimePower(1), fnvPrimePower(2),
                                          fnvPrimePower(3), fnvPrimePower(4), fnvPrimePower(5),
                                          fnvPrimePower(6), fnvPrimePower(7), fnvPrimePower(8)};
  uint64_t v;
  memcpy(&v, key, sizeof v);
  // Example: v = 0x1234 has 51 leading zero bits, 51 / 8 = 6, so bytes = 2. The loop hashes 0x34
  // and then 0x12, and the result is multiplied by the prime to the sixth power. A zero v is
  // handled apart because __builtin_clzll(0) is undefined; it yields the basis times the prime to
  // the eighth, as eight zero bytes would.
  int bytes = v == 0 ? 0 : 8 - __builtin_clzll(v) / 8; /* up to the last non-zero byte */
  uint64_t h = FNV64_OFFSET_BASIS;
  // Low byte first matches memory order on little-endian, which is what Fnv1a_hash would read.
  for (int i = 0; i < bytes; i++, v >>= 8) {
    h ^= v & 0xff;
    h *= FNV64_PRIME;
  }
  return h * kPowers[8 - bytes];
#else
  return Fnv1a_hash(key, 8);
#endif
}

// A custom hasher takes precedence; the byte hashes otherwise cover exactly key_size bytes of the
// key.
uint64_t hashKey(const HashTable *t, const void *key) {
  if (t->hasher) return t->hasher->vt->hash(t->hasher, key);
  /* 8-byte keys (ids, handles) are the common case. */
  return t->key_size == 8 ? fnv1a8(key) : Fnv1a_hash(key, t->key_size);
}

// The comparator signals equality by returning 0; the memcmp fallback must agree with the byte
// hashing in hashKey.
bool keysEqual(const HashTable *t, const void *a, const void *b) {
  if (t->comparator) return t->comparator->vt->compare(t->comparator, a, b) == 0;
  return t->key_size == 8 ? memcmp(a, b, 8) == 0 : memcmp(a, b, t->key_size) == 0;
}

// Only the low bits of the hash pick the bucket. Example: a hash ending in 0x2B with 8 buckets
// lands in bucket 3.
uint32_t bucketOf(uint64_t h, uint32_t bucket_count) { return static_cast<uint32_t>(h) & (bucket_count - 1); }

// The size check keeps sizeof(HashNode) + item_size within 32 bits. The node's hash is left for
// the linking code to set.
HashNode *allocNode(uint32_t item_size) {
  if (item_size > UINT32_MAX - sizeof(HashNode)) return nullptr;
  auto *node = static_cast<HashNode *>(palloc(static_cast<uint32_t>(sizeof(HashNode) + item_size)));
  if (node) node->next = nullptr;
  return node;
}

/* Links `node` (its hash set) into the list by the rule above. */
void link(HashNode **buckets, uint32_t bucket_count, HashNode *header, HashNode *node) {
  // A non-empty bucket already points at its run's predecessor, so the node goes right after it
  // and the pointer stays valid. An empty bucket's node goes first in the whole list, behind the
  // header. The node that was first there now has this node as its predecessor, so its bucket is
  // repointed at it; without that, that bucket would still name the header and look-ups would scan
  // the wrong run.
  uint32_t b = bucketOf(node->hash, bucket_count);
  if (buckets[b] != nullptr) {
    node->next = buckets[b]->next;
    buckets[b]->next = node;
    return;
  }
  node->next = header->next;
  header->next = node;
  buckets[b] = header;
  if (node->next) buckets[bucketOf(node->next->hash, bucket_count)] = node;
}

// Zeroed so every bucket starts empty; a failed size product yields null.
HashNode **allocBuckets(uint32_t count) {
  uint32_t bytes;
  if (!Mem_mulSize(count, sizeof(HashNode *), &bytes)) return nullptr;
  auto **buckets = static_cast<HashNode **>(palloc(bytes));
  if (buckets) memset(buckets, 0, bytes);
  return buckets;
}

/* Doubles the buckets and relinks every node in list order; the table is
 * left as it was when memory runs out. */
void rehash(HashTable *t) {
  // Doubling past 2^31 buckets would overflow the 32-bit count, so the table simply stops growing.
  if (t->bucket_count > (UINT32_MAX >> 1)) return;
  struct {
    HashNode **buckets;
    uint32_t cap;
  } new_table = {nullptr, t->bucket_count * 2};
  // The list is detached only after the new array exists, so a failed allocation leaves buckets
  // and nodes untouched.
  if (!LOG_ASSERT_P((new_table.buckets = allocBuckets(new_table.cap)) != nullptr,
                    "(new_table.buckets = palloc(new_table.cap * sizeof(void*)))"))
    return;
  // Each node is relinked with its stored hash, so no key is hashed again. next is saved first
  // because link overwrites node->next.
  HashNode *node = t->header->next;
  t->header->next = nullptr;
  while (node) {
    HashNode *next = node->next;
    link(new_table.buckets, new_table.cap, t->header, node);
    node = next;
  }
  // The old array goes only after every node is in the new one.
  pfree(t->buckets);
  t->buckets = new_table.buckets;
  t->bucket_count = new_table.cap;
}

}  // namespace

// The header is a dummy node that serves as the predecessor of the list's first run. If its
// allocation fails, the buckets are freed and nulled, so nothing leaks.
bool HashTable_init(HashTable *t, uint32_t key_size, uint32_t item_size, const Hasher *hasher,
                    const Comparator *comparator, KeyFunction key_function) {
  memset(t, 0, sizeof *t);
  t->hasher = hasher;
  t->comparator = comparator;
  t->item_size = item_size;
  t->key_size = key_size;
  t->key_function = key_function;
  t->bucket_count = kInitialBuckets;
  if (!LOG_ASSERT_P((t->buckets = allocBuckets(kInitialBuckets)) != nullptr,
                    "(hash_table->buckets = palloc(sizeof(void*) * initial_hash_table_cap))"))
    return false;
  if (!LOG_ASSERT_P((t->header = allocNode(item_size)) != nullptr,
                    "(hash_table->header = HashEntry_alloc(item_size))")) {
    pfree(t->buckets);
    t->buckets = nullptr;
    return false;
  }
  return true;
}

HashTable *HashTable_new(uint32_t key_size, uint32_t item_size, const Hasher *hasher, const Comparator *comparator,
                         KeyFunction key_function) {
  auto *t = static_cast<HashTable *>(palloc(sizeof(HashTable)));
  if (t == nullptr) return nullptr;
  if (!HashTable_init(t, key_size, item_size, hasher, comparator, key_function)) {
    pfree(t);
    return nullptr;
  }
  return t;
}

/* Look-up with the key's hash already computed. */
static HashIter findHashed(HashTable *t, const void *key, uint64_t h) {
  // Buckets and iterators hold the predecessor of a node, not the node itself. The walk stays
  // inside the bucket's contiguous run and stops at the first node of another bucket, and the
  // match is returned as its predecessor.
  uint32_t b = bucketOf(h, t->bucket_count);
  HashNode *prev = t->buckets[b];
  if (prev != nullptr) {
    for (; prev->next && bucketOf(prev->next->hash, t->bucket_count) == b; prev = prev->next)
      if (keysEqual(t, key, keyOf(t, prev->next))) return HashIter{t, prev};
  }
  return HashTable_end(t);
}

HashIter HashTable_find(HashTable *t, const void *key) { return findHashed(t, key, hashKey(t, key)); }

// Computed apart so that callers can hash outside their own lock and pass the value to findHashed
// or linkNode.
uint64_t HashTable_hashOf(const HashTable *t, const void *key) { return hashKey(t, key); }

HashIter HashTable_findHashed(HashTable *t, const void *key, uint64_t hash) { return findHashed(t, key, hash); }

HashNode *HashTable_newNode(const HashTable *t) { return allocNode(t->item_size); }

void *HashNode_item(HashNode *node) { return itemOf(node); }

// On a duplicate under unique, nothing is touched, and the node stays the caller's.
HashIter HashTable_linkNode(HashTable *t, HashNode *node, const void *key, uint64_t hash, bool unique) {
  if (unique && HashIter_valid(findHashed(t, key, hash))) return HashTable_end(t);
  // Load limit of three quarters. With 8 buckets, the table doubles when a 7th node arrives with
  // size already 6.
  if (t->size >= (t->bucket_count / 4) * 3) rehash(t);
  node->hash = hash;
  link(t->buckets, t->bucket_count, t->header, node);
  t->size++;
  // The new node is first in its run, so the bucket pointer is exactly its predecessor, which is
  // the form an iterator takes.
  return HashIter{t, t->buckets[bucketOf(hash, t->bucket_count)]};
}

// The item is left unwritten for the caller to fill. linkNode gets unique = false because the
// duplicate check is already done here.
HashIter HashTable_reserve(HashTable *t, const void *key, bool unique) {
  uint64_t h = hashKey(t, key);
  if (unique && HashIter_valid(findHashed(t, key, h))) return HashTable_end(t);
  if (t->size >= (t->bucket_count / 4) * 3) rehash(t);
  HashNode *node = allocNode(t->item_size);
  if (node == nullptr) return HashTable_end(t);
  return HashTable_linkNode(t, node, key, h, false);
}

// The key is read from the caller's item, before the item is copied into the new node
// (it.node->next).
static HashIter addItem(HashTable *t, const void *item, bool unique) {
  const void *key = t->key_function ? t->key_function(item) : item;
  HashIter it = HashTable_reserve(t, key, unique);
  if (HashIter_valid(it)) memcpy(itemOf(it.node->next), item, t->item_size);
  return it;
}

HashIter HashTable_add(HashTable *t, const void *item) { return addItem(t, item, false); }

HashIter HashTable_addUnique(HashTable *t, const void *item) { return addItem(t, item, true); }

// A foreign or end iterator yields null and leaves the table unchanged.
HashNode *HashTable_unlinkAt(HashTable *t, HashIter it) {
  if (it.table != t || !HashIter_valid(it)) return nullptr;
  HashNode *prev = it.node;
  HashNode *node = prev->next;
  HashNode *next = node->next;
  uint32_t b = bucketOf(node->hash, t->bucket_count);
  // The node is first in its run when its predecessor is the header or belongs to another bucket.
  bool first_in_bucket = prev == t->header || bucketOf(prev->hash, t->bucket_count) != b;
  bool last_in_bucket = next == nullptr || bucketOf(next->hash, t->bucket_count) != b;
  // The node was the only one in its run, so the bucket becomes empty. If the node is first but
  // not last, buckets[b] already holds prev, which stays correct.
  if (first_in_bucket && last_in_bucket) t->buckets[b] = nullptr;
  // If the next node starts another bucket's run, that bucket pointed at the removed node and must
  // now point at prev. Example: header, A in bucket 1, B in bucket 3; removing A empties bucket 1
  // and points bucket 3 at the header.
  if (next != nullptr && bucketOf(next->hash, t->bucket_count) != b)
    t->buckets[bucketOf(next->hash, t->bucket_count)] = prev;
  prev->next = next;
  t->size--;
  return node;
}

bool HashTable_removeAt(HashTable *t, HashIter it) {
  HashNode *node = HashTable_unlinkAt(t, it);
  if (node == nullptr) return false;
  pfree(node);
  return true;
}

bool HashTable_remove(HashTable *t, const void *key) { return HashTable_removeAt(t, HashTable_find(t, key)); }

// Begin is valid only if the list has a node after the header.
HashIter HashTable_begin(HashTable *t) { return HashIter{t, t->header}; }

// The shared end node has no successor, so every end iterator is invalid.
HashIter HashTable_end(HashTable *t) { return HashIter{t, &g_end_node}; }

// A null header (after destroy or a failed init) means there is nothing to free. The bucket array
// and bucket count are kept for reuse.
void HashTable_clear(HashTable *t) {
  if (t->header == nullptr) return;
  HashNode *node = t->header->next;
  while (node) {
    HashNode *next = node->next;
    pfree(node);
    node = next;
  }
  t->header->next = nullptr;
  memset(t->buckets, 0, static_cast<uint64_t>(t->bucket_count) * sizeof(HashNode *));
  t->size = 0;
}

// Zeroing leaves the header null, so a later clear returns at once.
void HashTable_destroy(HashTable *t) {
  HashTable_clear(t);
  pfree(t->header);
  pfree(t->buckets);
  memset(t, 0, sizeof *t);
}

void HashTable_free(HashTable *t) {
  if (t == nullptr) return;
  HashTable_destroy(t);
  pfree(t);
}

// Each item is the key followed by the value; the check keeps their sum within 32 bits.
HashMap *HashMap_new(uint32_t key_size, uint32_t value_size, const Hasher *hasher, const Comparator *comparator) {
  if (key_size > UINT32_MAX - value_size) return nullptr;
  return HashTable_new(key_size, key_size + value_size, hasher, comparator, nullptr);
}

// Inserts only when the key is absent; end means a duplicate or no memory.
HashIter HashMap_add(HashMap *m, const void *key, const void *value) {
  HashIter it = HashTable_reserve(m, key, true);
  if (HashIter_valid(it)) {
    auto *item = static_cast<uint8_t *>(itemOf(it.node->next));
    memcpy(item, key, m->key_size);
    memcpy(item + m->key_size, value, m->item_size - m->key_size);
  }
  return it;
}

HashIter HashMap_find(HashMap *m, const void *key) { return HashTable_find(m, key); }
bool HashMap_remove(HashMap *m, const void *key) { return HashTable_remove(m, key); }
bool HashMap_removeAt(HashMap *m, HashIter it) { return HashTable_removeAt(m, it); }
HashIter HashMap_begin(HashMap *m) { return HashTable_begin(m); }
HashIter HashMap_end(HashMap *m) { return HashTable_end(m); }
void HashMap_clear(HashMap *m) { HashTable_clear(m); }
void HashMap_free(HashMap *m) { HashTable_free(m); }
uint32_t HashMap_size(const HashMap *m) { return m->size; }
bool HashMap_empty(const HashMap *m) { return m->size == 0 && m->header->next == nullptr; }

void *HashIter_key(HashIter it) { return HashIter_valid(it) ? itemOf(it.node->next) : nullptr; }

// When item_size equals key_size (no value bytes), the item itself is returned.
void *HashIter_value(HashIter it) {
  if (!HashIter_valid(it)) return nullptr;
  auto *item = static_cast<uint8_t *>(itemOf(it.node->next));
  return it.table->item_size == it.table->key_size ? item : item + it.table->key_size;
}

// At the end, the same iterator comes back rather than running off the list.
HashIter HashIter_next(HashIter it) {
  if (it.node == nullptr || it.node->next == nullptr) return it;
  return HashIter{it.table, it.node->next};
}

// A valid iterator needs a following node, because it designates its successor.
bool HashIter_valid(HashIter it) { return it.table != nullptr && it.node != nullptr && it.node->next != nullptr; }

// Compares the nodes designated, not the stored predecessors; any two end iterators of one table
// compare equal.
bool HashIter_equal(HashIter a, HashIter b) {
  if (a.table != b.table) return false;
  if (a.node == nullptr || b.node == nullptr) return a.node == b.node;
  return a.node->next == b.node->next;
}
