/* HashTable: a chained hash table of fixed-size items whose nodes form one
 * singly linked list after a header node; the nodes of one bucket are
 * contiguous in it and a bucket holds the node *before* its first node (or
 * null when empty). Default hash: FNV-1a 64 over the key's bytes; default
 * equality: memcmp. HashMap is the key/value facade (item = key, value). */
#ifndef MOX_COMMON_UTIL_HASH_TABLE_H
#define MOX_COMMON_UTIL_HASH_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/common/util/algo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HashNode {
  struct HashNode *next;
  uint64_t hash;
  /* followed by the item */
} HashNode;

typedef const void *(*KeyFunction)(const void *item);

typedef struct HashTable {
  const Hasher *hasher;         /* null: FNV-1a 64 over key_size bytes */
  const Comparator *comparator; /* null: memcmp over key_size bytes */
  HashNode **buckets;
  uint32_t size;
  uint32_t bucket_count; /* a power of two, 8 at creation */
  HashNode *header;
  uint32_t item_size;
  uint32_t key_size;
  KeyFunction key_function; /* null: the key is the item's first bytes */
} HashTable;
typedef HashTable HashMap;

/* {table, node before the entry}; the end iterator's node is one shared
 * empty node. */
typedef struct HashIter {
  HashTable *table;
  HashNode *node;
} HashIter;

HashTable *HashTable_new(uint32_t key_size, uint32_t item_size, const Hasher *hasher, const Comparator *comparator,
                         KeyFunction key_function);
bool HashTable_init(HashTable *t, uint32_t key_size, uint32_t item_size, const Hasher *hasher,
                    const Comparator *comparator, KeyFunction key_function);
HashIter HashTable_add(HashTable *t, const void *item);
HashIter HashTable_addUnique(HashTable *t, const void *item);
/* Links a new node (refusing a present key when `unique`), leaving the caller
 * to copy the item in; the iterator at the new node, or the end. */
HashIter HashTable_reserve(HashTable *t, const void *key, bool unique);
HashIter HashTable_find(HashTable *t, const void *key);
bool HashTable_remove(HashTable *t, const void *key);
bool HashTable_removeAt(HashTable *t, HashIter it);
HashIter HashTable_begin(HashTable *t);
HashIter HashTable_end(HashTable *t);
void HashTable_clear(HashTable *t);
void HashTable_destroy(HashTable *t);
void HashTable_free(HashTable *t);

HashMap *HashMap_new(uint32_t key_size, uint32_t value_size, const Hasher *hasher, const Comparator *comparator);
/* A present key is left unchanged and the end iterator returned. */
HashIter HashMap_add(HashMap *m, const void *key, const void *value);
HashIter HashMap_find(HashMap *m, const void *key);
bool HashMap_remove(HashMap *m, const void *key);
bool HashMap_removeAt(HashMap *m, HashIter it);
HashIter HashMap_begin(HashMap *m);
HashIter HashMap_end(HashMap *m);
void HashMap_clear(HashMap *m);
void HashMap_free(HashMap *m);
uint32_t HashMap_size(const HashMap *m);
bool HashMap_empty(const HashMap *m);

void *HashIter_key(HashIter it);
void *HashIter_value(HashIter it);
HashIter HashIter_next(HashIter it);
bool HashIter_valid(HashIter it);
bool HashIter_equal(HashIter a, HashIter b);

#ifdef __cplusplus
}
#endif

#endif
